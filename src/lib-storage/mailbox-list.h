// Mailbox lists: how the mailbox names of one namespace map to files and directories.
// Every operation goes through a facade that clears the list error and checks names first;
// failures are -1 with the error code and text kept on the list (mailbox_list_get_last_error).
#ifndef MAILBOX_LIST_H
#define MAILBOX_LIST_H

#include "lib.h"
#include "file-lock.h"
#include "mail-error.h"
#include "mail-storage.h"

#include <sys/types.h>

struct dirent;
struct mail_namespace;
struct mailbox_list;
struct mailbox_list_iterate_context;

enum mailbox_list_flags : unsigned int {
	MAILBOX_LIST_FLAG_DEBUG = 0x01,
	MAILBOX_LIST_FLAG_FULL_FS_ACCESS = 0x04,
	MAILBOX_LIST_FLAG_DOTLOCK_USE_EXCL = 0x08,
	// mailboxes are files, not directories
	MAILBOX_LIST_FLAG_MAILBOX_FILES = 0x10,
	MAILBOX_LIST_FLAG_NFS_FLUSH = 0x20
};

enum mailbox_info_flags : unsigned int {
	MAILBOX_NOSELECT = 0x001,
	MAILBOX_NONEXISTENT = 0x002,
	MAILBOX_CHILDREN = 0x004,
	MAILBOX_NOCHILDREN = 0x008,
	MAILBOX_NOINFERIORS = 0x010,
	MAILBOX_MARKED = 0x020,
	MAILBOX_UNMARKED = 0x040,
	MAILBOX_SUBSCRIBED = 0x080,
	MAILBOX_CHILD_SUBSCRIBED = 0x100,

	// used inside listing trees only
	MAILBOX_MATCHED = 0x40000000
};

enum mailbox_name_status {
	MAILBOX_NAME_EXISTS = 0,
	MAILBOX_NAME_VALID = 1,
	MAILBOX_NAME_INVALID = 2,
	MAILBOX_NAME_NOINFERIORS = 3
};

enum mailbox_list_iter_flags : unsigned int {
	// the patterns are not relative to the namespace
	MAILBOX_LIST_ITER_RAW_LIST = 0x000001,
	// names and patterns are the names users see
	MAILBOX_LIST_ITER_VIRTUAL_NAMES = 0x000002,

	MAILBOX_LIST_ITER_SELECT_SUBSCRIBED = 0x000010,
	MAILBOX_LIST_ITER_SELECT_RECURSIVEMATCH = 0x000020,

	MAILBOX_LIST_ITER_RETURN_NO_FLAGS = 0x001000,
	MAILBOX_LIST_ITER_RETURN_SUBSCRIBED = 0x002000,
	MAILBOX_LIST_ITER_RETURN_CHILDREN = 0x004000
};

enum mailbox_list_path_type {
	// the directory that holds the mailbox
	MAILBOX_LIST_PATH_TYPE_DIR = 0,
	MAILBOX_LIST_PATH_TYPE_MAILBOX,
	MAILBOX_LIST_PATH_TYPE_CONTROL,
	MAILBOX_LIST_PATH_TYPE_INDEX
};

enum mailbox_list_file_type {
	MAILBOX_LIST_FILE_TYPE_UNKNOWN = 0,
	MAILBOX_LIST_FILE_TYPE_FILE,
	MAILBOX_LIST_FILE_TYPE_DIR,
	MAILBOX_LIST_FILE_TYPE_SYMLINK,
	MAILBOX_LIST_FILE_TYPE_OTHER
};

MAIL_STORAGE_FLAG_OPS(enum mailbox_list_flags)
MAIL_STORAGE_FLAG_OPS(enum mailbox_info_flags)
MAIL_STORAGE_FLAG_OPS(enum mailbox_list_iter_flags)

// Texts; NULL means not given.
struct mailbox_list_settings {
	// never the empty text
	const char *root_dir;
	// NULL: with the mailbox; the empty text: indexes in memory
	const char *index_dir;
	// NULL: with the mailbox
	const char *control_dir;
	// where INBOX lives when it is outside the root
	const char *inbox_path;
	// never the empty text
	const char *subscription_fname;
	// a directory appended to every mailbox directory
	const char *maildir_name;

	// The storage's flags and lock method, valid only while the list is
	// being created (the creation hook may read them).
	const enum mail_storage_flags *mail_storage_flags;
	const enum file_lock_method *lock_method;
};

// One listed mailbox; valid until the next iteration call.
struct mailbox_info {
	const char *name;
	enum mailbox_info_flags flags;
	struct mail_namespace *ns;
};

// Called with each new list at the end of its initialisation. A module that
// installs one keeps and calls the previous value.
extern void (*hook_mailbox_list_created)(struct mailbox_list *list);

void mailbox_lists_init(void);
void mailbox_lists_deinit(void);

// A duplicate or unknown driver name is fatal.
void mailbox_list_register(const struct mailbox_list *list_class);
void mailbox_list_unregister(const struct mailbox_list *list_class);

// 0, or -1 with "Unknown mailbox list driver: %s" in *error_r.
int mailbox_list_alloc(const char *driver, struct mailbox_list **list_r,
		       const char **error_r);

// Parses location data (root, then ":"-separated settings) into *set, which
// the caller has zeroed. *layout_r gets the LAYOUT setting or stays as it was;
// alt_dir_r NULL makes ALT an unknown setting. 0, or -1 with *error_r.
int mailbox_list_settings_parse(const char *data, struct mailbox_list_settings *set,
				struct mail_namespace *ns, const char **layout_r,
				const char **alt_dir_r, const char **error_r);

// Binds a new list to its namespace with its settings and flags.
void mailbox_list_init(struct mailbox_list *list, struct mail_namespace *ns,
		       const struct mailbox_list_settings *set,
		       enum mailbox_list_flags flags);
void mailbox_list_deinit(struct mailbox_list *list);

const char *mailbox_list_get_driver_name(const struct mailbox_list *list);
char mailbox_list_get_hierarchy_sep(const struct mailbox_list *list);
enum mailbox_list_flags mailbox_list_get_flags(const struct mailbox_list *list);
struct mail_namespace *mailbox_list_get_namespace(const struct mailbox_list *list);

// Mode and group for new files of the list (taken from the root directory),
// and for new directories (file mode with the execute bits that go with it).
// (gid_t)-1 keeps the default group.
void mailbox_list_get_permissions(struct mailbox_list *list, mode_t *mode_r, gid_t *gid_r);
// The mode for a new directory beside files of file_mode: each class that may
// read gets the execute bit too.
mode_t mailbox_list_dir_mode(mode_t file_mode);
void mailbox_list_get_dir_permissions(struct mailbox_list *list, mode_t *mode_r,
				      gid_t *gid_r);

bool mailbox_list_is_valid_pattern(struct mailbox_list *list, const char *pattern);
bool mailbox_list_is_valid_existing_name(struct mailbox_list *list, const char *name);
bool mailbox_list_is_valid_create_name(struct mailbox_list *list, const char *name);

// The path of a mailbox; name NULL gives the root of that type. The empty
// text for an INDEX path means indexes in memory.
const char *mailbox_list_get_path(struct mailbox_list *list, const char *name,
				  enum mailbox_list_path_type type);
// 0, or -1 with the list error set.
int mailbox_list_get_mailbox_name_status(struct mailbox_list *list, const char *name,
					 enum mailbox_name_status *status_r);
// Prefix for temporary file names: of this host and process, or common to all.
const char *mailbox_list_get_temp_prefix(struct mailbox_list *list);
const char *mailbox_list_get_global_temp_prefix(struct mailbox_list *list);
const char *mailbox_list_join_refpattern(struct mailbox_list *list, const char *ref,
					 const char *pattern);

// Listing. patterns is NULL-terminated and holds at least one pattern.
struct mailbox_list_iterate_context *
mailbox_list_iter_init(struct mailbox_list *list, const char *pattern,
		       enum mailbox_list_iter_flags flags);
struct mailbox_list_iterate_context *
mailbox_list_iter_init_multiple(struct mailbox_list *list, const char *const *patterns,
				enum mailbox_list_iter_flags flags);
// Every namespace of the chain in turn, with the same patterns and flags.
struct mailbox_list_iterate_context *
mailbox_list_iter_init_namespaces(struct mail_namespace *namespaces,
				  const char *const *patterns,
				  enum mailbox_list_iter_flags flags);
// NULL at the end or after a failure.
const struct mailbox_info *mailbox_list_iter_next(struct mailbox_list_iterate_context *ctx);
// 0, or -1 when the listing failed; clears *ctx.
int mailbox_list_iter_deinit(struct mailbox_list_iterate_context **ctx);

// 0, or -1 with the list error set.
int mailbox_list_set_subscribed(struct mailbox_list *list, const char *name, bool set);
int mailbox_list_delete_mailbox(struct mailbox_list *list, const char *name);
int mailbox_list_rename_mailbox(struct mailbox_list *list, const char *oldname,
				const char *newname);

// The last error text; *error_r may be MAIL_ERROR_NONE.
const char *mailbox_list_get_last_error(struct mailbox_list *list, enum mail_error *error_r);

#endif
