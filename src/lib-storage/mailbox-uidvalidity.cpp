// UID validity values from a file P holding the last value as eight hex digits and a marker
// file P.<value>. Renaming the marker decides which process gets a value; when there is no
// usable state the clock decides. Every failure is logged and a next step taken.
#include "lib.h"
#include "ioloop.h"
#include "read-full.h"
#include "write-full.h"
#include "mailbox-uidvalidity.h"

#include <dirent.h>

#define RETRY_COUNT 10

static uint32_t last_fallback_uid_validity = 0;

static uint32_t mailbox_uidvalidity_next_fallback(void)
{
	if (last_fallback_uid_validity < (uint32_t)ioloop_time)
		last_fallback_uid_validity = (uint32_t)ioloop_time;
	else
		last_fallback_uid_validity++;
	if (last_fallback_uid_validity == 0)
		last_fallback_uid_validity = 1;
	return last_fallback_uid_validity;
}

static void mailbox_uidvalidity_write(const char *path, uint32_t uid_validity)
{
	char buf[8 + 1];
	int fd;

	fd = open(path, O_RDWR | O_CREAT, 0666);
	if (fd == -1) {
		i_error("open(%s) failed: %m", path);
		return;
	}
	i_snprintf(buf, sizeof(buf), "%08x", uid_validity);
	if (pwrite_full(fd, buf, strlen(buf), 0) < 0)
		i_error("write(%s) failed: %m", path);
	if (close(fd) < 0)
		i_error("close(%s) failed: %m", path);
}

// Moves the marker of *uid_validity to the next value, which *uid_validity
// then holds. A value after ffffffff would be 0: the clock gives it instead.
static int mailbox_uidvalidity_rename(const char *path, uint32_t *uid_validity)
{
	const char *src = NULL, *dest = NULL;
	uint32_t next = 0;
	unsigned int i;
	int ret = -1;

	for (i = 0; i < RETRY_COUNT; i++) {
		next = *uid_validity + 1;
		if (next == 0)
			next = mailbox_uidvalidity_next_fallback();
		src = t_strdup_printf("%s.%08x", path, *uid_validity);
		dest = t_strdup_printf("%s.%08x", path, next);
		if ((ret = rename(src, dest)) == 0 || errno != ENOENT)
			break;
		// someone else took this value; try the next one
		*uid_validity = next;
	}
	if (ret < 0) {
		i_error("rename(%s, %s) failed: %m", src, dest);
		return -1;
	}
	*uid_validity = next;
	return 0;
}

// Lower case only, as the values are written: a marker under another spelling
// could never be renamed.
static bool parse_hex_name(const char *str, uint32_t *value_r)
{
	uint64_t value = 0;

	if (*str == '\0')
		return false;
	for (; *str != '\0'; str++) {
		int digit;

		if (*str >= '0' && *str <= '9')
			digit = *str - '0';
		else if (*str >= 'a' && *str <= 'f')
			digit = *str - 'a' + 10;
		else
			return false;
		value = value * 16 + (unsigned int)digit;
		if (value > 0xffffffffU)
			return false;
	}
	*value_r = (uint32_t)value;
	return true;
}

// The lowest and highest marker values in dir; -1 when it cannot be read.
static int mailbox_uidvalidity_scan(const char *dir, const char *fname, uint32_t *min_r,
				    uint32_t *max_r)
{
	size_t fname_len = strlen(fname);
	struct dirent *dp;
	uint32_t value;
	bool found = false;
	DIR *d;

	*min_r = *max_r = 0;
	d = opendir(dir);
	if (d == NULL) {
		i_error("opendir(%s) failed: %m", dir);
		return -1;
	}
	while ((dp = readdir(d)) != NULL) {
		if (strncmp(dp->d_name, fname, fname_len) != 0 ||
		    dp->d_name[fname_len] != '.' ||
		    !parse_hex_name(dp->d_name + fname_len + 1, &value))
			continue;
		if (!found || value < *min_r)
			*min_r = value;
		if (!found || value > *max_r)
			*max_r = value;
		found = true;
	}
	if (closedir(d) < 0)
		i_error("closedir(%s) failed: %m", dir);
	return 0;
}

static uint32_t mailbox_uidvalidity_next_rescan(const char *path)
{
	const char *fname, *dir, *tmp;
	uint32_t value, min_value, max_value;
	unsigned int i, attempt;
	int fd;

	tmp = strrchr(path, '/');
	if (tmp == NULL) {
		dir = ".";
		fname = path;
	} else {
		dir = t_strdup_until(path, tmp);
		fname = tmp + 1;
	}

	// other processes may move the marker on while we look: look again
	for (attempt = 0;; attempt++) {
		if (mailbox_uidvalidity_scan(dir, fname, &min_value, &max_value) < 0)
			return mailbox_uidvalidity_next_fallback();
		if (max_value == 0)
			break;

		if (min_value != max_value) {
			// a stray older marker: only the highest one counts
			tmp = t_strdup_printf("%s.%08x", path, min_value);
			if (unlink(tmp) < 0 && errno != ENOENT)
				i_error("unlink(%s) failed: %m", tmp);
		}
		value = max_value;
		if (mailbox_uidvalidity_rename(path, &value) == 0) {
			mailbox_uidvalidity_write(path, value);
			return value;
		}
		if (attempt + 1 == RETRY_COUNT)
			return mailbox_uidvalidity_next_fallback();
	}

	// no markers: create one from the clock
	value = 0;
	tmp = NULL;
	for (i = 0; i < RETRY_COUNT; i++) {
		value = mailbox_uidvalidity_next_fallback();
		tmp = t_strdup_printf("%s.%08x", path, value);
		fd = open(tmp, O_RDWR | O_CREAT | O_EXCL, 0666);
		if (fd != -1) {
			if (close(fd) < 0)
				i_error("close(%s) failed: %m", tmp);
			mailbox_uidvalidity_write(path, value);
			return value;
		}
		if (errno != EEXIST)
			break;
	}
	i_error("creat(%s) failed: %m", tmp);
	return value;
}

static uint32_t mailbox_uidvalidity_next_file(const char *path)
{
	char buf[8 + 1];
	uint32_t cur_value;
	int fd, ret;

	fd = open(path, O_RDWR);
	if (fd == -1) {
		if (errno != ENOENT)
			i_error("open(%s) failed: %m", path);
		return mailbox_uidvalidity_next_rescan(path);
	}
	ret = read_full(fd, buf, sizeof(buf) - 1);
	if (ret < 0)
		i_error("read(%s) failed: %m", path);
	buf[sizeof(buf) - 1] = '\0';
	if (ret <= 0 || !parse_hex_name(buf, &cur_value) ||
	    mailbox_uidvalidity_rename(path, &cur_value) < 0) {
		if (close(fd) < 0)
			i_error("close(%s) failed: %m", path);
		return mailbox_uidvalidity_next_rescan(path);
	}

	i_snprintf(buf, sizeof(buf), "%08x", cur_value);
	if (pwrite_full(fd, buf, strlen(buf), 0) < 0)
		i_error("write(%s) failed: %m", path);
	if (close(fd) < 0)
		i_error("close(%s) failed: %m", path);
	return cur_value;
}

uint32_t mailbox_uidvalidity_next(const char *path)
{
	uint32_t ret;

	T_BEGIN {
		ret = mailbox_uidvalidity_next_file(path);
	} T_END;
	return ret;
}
