// The subscriptions file: reading it line by line (reopening after stale NFS handles) and
// changing it by copying it into a dot-lock's new file that then replaces it. Failures set
// the list error and give -1; a failed change removes the lock and keeps the old file.
#include "lib.h"
#include "istream.h"
#include "ostream.h"
#include "nfs-workarounds.h"
#include "file-dotlock.h"
#include "mkdir-parents.h"
#include "mailbox-list-private.h"
#include "subscription-file.h"

#define SUBSCRIPTION_FILE_LOCK_TIMEOUT 120
#define SUBSCRIPTION_FILE_CHANGE_TIMEOUT 30
#define SUBSCRIPTION_FILE_ESTALE_RETRY_COUNT 10

struct subsfile_list_context {
	struct mailbox_list *list;
	struct istream *input;
	char *path;

	bool failed;
};

static void subsfile_set_syscall_error(struct mailbox_list *list, const char *function,
				       const char *path, const char *eacces_text)
{
	i_assert(function != NULL);

	if (errno == EACCES && (list->flags & MAILBOX_LIST_FLAG_DEBUG) == 0) {
		mailbox_list_set_error(list, MAIL_ERROR_PERM, eacces_text);
		return;
	}
	mailbox_list_set_critical(list, "%s failed with subscription file %s: %m",
				  function, path);
}

static void subswrite_set_syscall_error(struct mailbox_list *list, const char *function,
					const char *path)
{
	subsfile_set_syscall_error(list, function, path,
				   "No permission to modify subscriptions");
}

static void subsread_set_syscall_error(struct mailbox_list *list, const char *function,
				       const char *path)
{
	subsfile_set_syscall_error(list, function, path,
				   "No permission to read subscriptions");
}

static struct istream *subsfile_open_input(struct mailbox_list *list, int fd)
{
	// one byte more than a name, so that a longer line fills the buffer
	return i_stream_create_fd(fd, list->mailbox_name_max_length + 1, true);
}

// The next line, or NULL at the end or on failure (*failed_r set).
static const char *next_line(struct mailbox_list *list, const char *path,
			     struct istream *input, bool *failed_r, bool ignore_estale)
{
	const unsigned char *data;
	const char *line;
	size_t size;
	ssize_t ret;

	*failed_r = false;
	while ((line = i_stream_next_line(input)) == NULL) {
		ret = i_stream_read(input);
		if (ret > 0)
			continue;
		if (ret == -2) {
			mailbox_list_set_critical(list,
				"Subscription file %s contains lines longer than %u characters",
				path, (unsigned int)list->mailbox_name_max_length);
			*failed_r = true;
			return NULL;
		}
		if (input->stream_errno != 0 &&
		    (input->stream_errno != ESTALE || !ignore_estale)) {
			errno = input->stream_errno;
			subswrite_set_syscall_error(list, "read()", path);
			*failed_r = true;
			return NULL;
		}
		if (input->stream_errno == 0) {
			// a last line without its line end still counts
			data = i_stream_get_data(input, &size);
			if (size > 0) {
				line = t_strndup(data, size);
				i_stream_skip(input, size);
				return line;
			}
		}
		return NULL;
	}
	return line;
}

static int subsfile_open_dotlock(struct mailbox_list *list, const char *path,
				 const struct dotlock_settings *set, struct dotlock **dotlock_r)
{
	mode_t mode, dir_mode;
	gid_t gid, dir_gid;
	const char *p, *dir;
	int fd;

	mailbox_list_get_permissions(list, &mode, &gid);
	mailbox_list_get_dir_permissions(list, &dir_mode, &dir_gid);

	fd = file_dotlock_open_mode(set, path, (enum dotlock_create_flags)0, mode,
				    (uid_t)-1, gid, dotlock_r);
	if (fd == -1 && errno == ENOENT && (p = strrchr(path, '/')) != NULL) {
		// the directory does not exist yet
		dir = t_strdup_until(path, p);
		if (mkdir_parents_chown(dir, dir_mode, (uid_t)-1, dir_gid) < 0 &&
		    errno != EEXIST) {
			subswrite_set_syscall_error(list, "mkdir()", dir);
			return -1;
		}
		fd = file_dotlock_open_mode(set, path, (enum dotlock_create_flags)0, mode,
					    (uid_t)-1, gid, dotlock_r);
	}
	if (fd == -1) {
		if (errno == EAGAIN) {
			mailbox_list_set_error(list, MAIL_ERROR_TEMP,
				"Timeout waiting for subscription file lock");
		} else {
			subswrite_set_syscall_error(list, "file_dotlock_open()", path);
		}
	}
	return fd;
}

// Copies the current file into output, leaving out or adding name.
// 1 when the file changes, 0 when it stays as it is, -1 on failure.
static int subsfile_copy(struct mailbox_list *list, const char *path, int fd_in,
			 struct ostream *output, const char *name, bool set)
{
	struct istream *input;
	const char *line;
	bool found = false, failed = false;

	if (fd_in != -1) {
		input = subsfile_open_input(list, fd_in);
		while ((line = next_line(list, path, input, &failed, false)) != NULL) {
			if (strcmp(line, name) == 0) {
				found = true;
				if (!set)
					continue;
			}
			(void)o_stream_send_str(output, line);
			(void)o_stream_send(output, "\n", 1);
		}
		i_stream_destroy(&input);
		if (failed)
			return -1;
	}

	if (set && !found) {
		(void)o_stream_send_str(output, name);
		(void)o_stream_send(output, "\n", 1);
	}
	if (o_stream_flush(output) < 0) {
		errno = output->stream_errno;
		subswrite_set_syscall_error(list, "write()", path);
		return -1;
	}
	return found == set ? 0 : 1;
}

int subsfile_set_subscribed(struct mailbox_list *list, const char *path,
			    const char *temp_prefix, const char *name, bool set)
{
	struct dotlock_settings dotlock_set;
	struct dotlock *dotlock;
	struct ostream *output;
	int fd, fd_in, ret;

	// a line end would split the name into bogus lines, and a line longer
	// than a name would make the whole file unreadable
	if (strpbrk(name, "\r\n") != NULL || strlen(name) > list->mailbox_name_max_length) {
		mailbox_list_set_error(list, MAIL_ERROR_PARAMS, "Invalid mailbox name");
		return -1;
	}
	if (strcasecmp(name, "INBOX") == 0)
		name = "INBOX";

	memset(&dotlock_set, 0, sizeof(dotlock_set));
	dotlock_set.use_excl_lock = (list->flags & MAILBOX_LIST_FLAG_DOTLOCK_USE_EXCL) != 0;
	dotlock_set.nfs_flush = (list->flags & MAILBOX_LIST_FLAG_NFS_FLUSH) != 0;
	dotlock_set.temp_prefix = temp_prefix;
	dotlock_set.timeout = SUBSCRIPTION_FILE_LOCK_TIMEOUT;
	dotlock_set.stale_timeout = SUBSCRIPTION_FILE_CHANGE_TIMEOUT;

	fd = subsfile_open_dotlock(list, path, &dotlock_set, &dotlock);
	if (fd == -1)
		return -1;

	fd_in = nfs_safe_open(path, O_RDONLY);
	if (fd_in == -1 && errno != ENOENT) {
		subswrite_set_syscall_error(list, "open()", path);
		(void)file_dotlock_delete(&dotlock);
		return -1;
	}

	output = o_stream_create_fd_file(fd, 0, false);
	ret = subsfile_copy(list, path, fd_in, output, name, set);
	o_stream_destroy(&output);
	if (ret > 0 && fsync(fd) < 0) {
		subswrite_set_syscall_error(list, "fsync()", path);
		ret = -1;
	}

	if (ret <= 0) {
		if (file_dotlock_delete(&dotlock) < 0) {
			subswrite_set_syscall_error(list, "file_dotlock_delete()", path);
			ret = -1;
		}
	} else if (file_dotlock_replace(&dotlock, DOTLOCK_REPLACE_FLAG_VERIFY_OWNER) <= 0) {
		subswrite_set_syscall_error(list, "file_dotlock_replace()", path);
		ret = -1;
	}
	return ret < 0 ? -1 : 0;
}

struct subsfile_list_context *subsfile_list_init(struct mailbox_list *list, const char *path)
{
	struct subsfile_list_context *ctx;
	int fd;

	ctx = i_new(struct subsfile_list_context, 1);
	ctx->list = list;
	ctx->path = i_strdup(path);

	fd = nfs_safe_open(path, O_RDONLY);
	if (fd == -1) {
		if (errno != ENOENT) {
			subsread_set_syscall_error(list, "open()", path);
			ctx->failed = true;
		}
	} else {
		ctx->input = subsfile_open_input(list, fd);
	}
	return ctx;
}

int subsfile_list_deinit(struct subsfile_list_context *ctx)
{
	int ret = ctx->failed ? -1 : 0;

	if (ctx->input != NULL)
		i_stream_destroy(&ctx->input);
	i_free(ctx->path);
	i_free(ctx);
	return ret;
}

const char *subsfile_list_next(struct subsfile_list_context *ctx)
{
	const char *line;
	unsigned int i;
	int fd;

	if (ctx->failed || ctx->input == NULL)
		return NULL;

	for (i = 0;; i++) {
		line = next_line(ctx->list, ctx->path, ctx->input, &ctx->failed,
				 i < SUBSCRIPTION_FILE_ESTALE_RETRY_COUNT);
		if (ctx->input->stream_errno != ESTALE ||
		    i == SUBSCRIPTION_FILE_ESTALE_RETRY_COUNT)
			break;

		// the file was replaced under us: read the new one from its start
		i_stream_destroy(&ctx->input);
		fd = nfs_safe_open(ctx->path, O_RDONLY);
		if (fd == -1) {
			if (errno != ENOENT) {
				subsread_set_syscall_error(ctx->list, "open()", ctx->path);
				ctx->failed = true;
			}
			return NULL;
		}
		ctx->input = subsfile_open_input(ctx->list, fd);
	}
	return line;
}
