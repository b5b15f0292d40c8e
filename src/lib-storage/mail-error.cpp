// The error model shared by storages and mailbox lists: errno mapping, the generic
// internal-error text and the permission-failure message.
#include "lib.h"
#include "str.h"
#include "ioloop.h"
#include "mail-error.h"

#include <ctime>

// Turns errno values into error codes and texts, and builds messages for failures that need more
// detail. mail_error_from_errno() returns false for an errno it has no case for and leaves both
// outputs untouched, so they may be read only after true. Both it and the permission message
// depend on system state at the time of the call.
bool mail_error_from_errno(enum mail_error *error_r, const char **error_string_r)
{
	switch (errno) {
	case EPERM:
	case EACCES:
	case EROFS:
		*error_r = MAIL_ERROR_PERM;
		*error_string_r = "Permission denied";
		return true;
	case ENOENT:
	case ENOTDIR:
		*error_r = MAIL_ERROR_NOTFOUND;
		*error_string_r = "Not found";
		return true;
	case ELOOP:
		*error_r = MAIL_ERROR_NOTFOUND;
		*error_string_r = "Directory structure is broken";
		return true;
	case ENOSPC:
	case EDQUOT:
		*error_r = MAIL_ERROR_NOSPACE;
		*error_string_r = "Not enough disk space";
		return true;
	default:
		return false;
	}
}

const char *mail_error_critical_text(void)
{
	char buf[256];
	struct tm tm;

	// If the time cannot be converted or does not fit the buffer, the text without a stamp is
	// used.
	if (localtime_r(&ioloop_time, &tm) == NULL ||
	    strftime(buf, sizeof(buf), MAIL_ERRSTR_CRITICAL_MSG_STAMP, &tm) == 0)
		return MAIL_ERRSTR_CRITICAL_MSG;
	return t_strdup(buf);
}

const char *mail_storage_eacces_msg(const char *func, const char *path)
{
	string_t *errmsg = t_str_new(256);
	const char *dir = path, *p;
	bool parent = true;
	struct stat st;

	str_printfa(errmsg, "%s(%s) failed: Permission denied (euid=%s egid=%s",
		    func, path, dec2str(geteuid()), dec2str(getegid()));
	// Climbs to the nearest directory that stat() can reach. For /a/b/c/f with no +x on /a/b,
	// stat() fails on /a/b/c and works on /a/b, which is then reported.
	while ((p = strrchr(dir, '/')) != NULL) {
		dir = t_strdup_until(dir, p);
		if (stat(dir, &st) == 0) {
			if (access(dir, X_OK) < 0 && errno == EACCES)
				str_printfa(errmsg, " missing +x perm: %s", dir);
			else if (parent && access(path, R_OK) < 0 && errno == EACCES)
				str_printfa(errmsg, " missing +r perm: %s", path);
			break;
		}
		if (errno != EACCES)
			break;
		parent = false;
	}
	str_append_c(errmsg, ')');
	return str_c(errmsg);
}
