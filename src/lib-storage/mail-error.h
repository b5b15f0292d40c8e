// The error model shared by storages and mailbox lists: codes, the texts users see for
// system errors, the generic internal-error text and the permission-failure message.
// Nothing here fails; unknown errno values are reported as "not mapped".
#ifndef MAIL_ERROR_H
#define MAIL_ERROR_H

enum mail_error {
	MAIL_ERROR_NONE = 0,
	// temporary or internal failure
	MAIL_ERROR_TEMP = 1,
	MAIL_ERROR_NOTPOSSIBLE = 2,
	MAIL_ERROR_PARAMS = 3,
	MAIL_ERROR_PERM = 4,
	MAIL_ERROR_NOSPACE = 5,
	MAIL_ERROR_NOTFOUND = 6,
	MAIL_ERROR_EXPUNGED = 7
};

#define MAIL_ERRSTR_CRITICAL_MSG \
	"Internal error occurred. Refer to server log for more information."
#define MAIL_ERRSTR_CRITICAL_MSG_STAMP MAIL_ERRSTR_CRITICAL_MSG " [%Y-%m-%d %H:%M:%S]"

// Maps the current errno; false (outputs untouched) for a value users cannot act on.
bool mail_error_from_errno(enum mail_error *error_r, const char **error_string_r);

// The internal-error text stamped with the local time of ioloop_time, on the
// data stack; without the stamp when the time cannot be formatted.
const char *mail_error_critical_text(void);

// "func(path) failed: Permission denied (euid=.. egid=.." and the missing
// permission of the nearest reachable parent, then ")"; on the data stack.
const char *mail_storage_eacces_msg(const char *func, const char *path);

#endif
