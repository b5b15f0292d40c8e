// The mailbox list as the layouts and storage drivers see it: the list record, its
// operation table, the listing contexts and the helpers shared by the layouts.
// Errors are kept on the list; registry misuse and broken contracts panic.
#ifndef MAILBOX_LIST_PRIVATE_H
#define MAILBOX_LIST_PRIVATE_H

#include "array.h"
#include "mailbox-list.h"
#include "module-context.h"

struct dirent;
struct imap_match_glob;
struct mailbox_tree_context;

struct mailbox_list_vfuncs {
	struct mailbox_list *(*alloc)(void);
	void (*deinit)(struct mailbox_list *list);

	bool (*is_valid_pattern)(struct mailbox_list *list, const char *pattern);
	bool (*is_valid_existing_name)(struct mailbox_list *list, const char *name);
	bool (*is_valid_create_name)(struct mailbox_list *list, const char *name);

	const char *(*get_path)(struct mailbox_list *list, const char *name,
				enum mailbox_list_path_type type);
	int (*get_mailbox_name_status)(struct mailbox_list *list, const char *name,
				       enum mailbox_name_status *status);

	const char *(*get_temp_prefix)(struct mailbox_list *list, bool global);
	const char *(*join_refpattern)(struct mailbox_list *list, const char *ref,
				       const char *pattern);

	struct mailbox_list_iterate_context *
		(*iter_init)(struct mailbox_list *list, const char *const *patterns,
			     enum mailbox_list_iter_flags flags);
	const struct mailbox_info *
		(*iter_next)(struct mailbox_list_iterate_context *ctx);
	int (*iter_deinit)(struct mailbox_list_iterate_context *ctx);

	// Filled by the storage: 1 with *flags for a mailbox, 0 for an entry
	// that is not one, -1 on failure. fname is empty for the root itself.
	int (*iter_is_mailbox)(struct mailbox_list_iterate_context *ctx, const char *dir,
			       const char *fname, const char *mailbox_name,
			       enum mailbox_list_file_type type,
			       enum mailbox_info_flags *flags);

	int (*set_subscribed)(struct mailbox_list *list, const char *name, bool set);
	int (*delete_mailbox)(struct mailbox_list *list, const char *name);
	int (*rename_mailbox)(struct mailbox_list *list, const char *oldname,
			      const char *newname);
	// Filled by the storage, called by the layouts before they rename.
	int (*rename_mailbox_pre)(struct mailbox_list *list, const char *oldname,
				  const char *newname);
};

struct mailbox_list_module_register {
	unsigned int id;
};

union mailbox_list_module_context {
	struct mailbox_list_vfuncs super;
	struct mailbox_list_module_register *reg;
};

extern struct mailbox_list_module_register mailbox_list_module_register;

// A layout's class object is a template of this record, which its alloc copies.
struct mailbox_list {
	const char *name;
	char hierarchy_sep;
	size_t mailbox_name_max_length;

	struct mailbox_list_vfuncs v;

	pool_t pool;
	struct mail_namespace *ns;
	struct mailbox_list_settings set;
	enum mailbox_list_flags flags;

	// (mode_t)-1 until looked up; (gid_t)-1 keeps the default group
	mode_t file_create_mode;
	gid_t file_create_gid;

	char *error_string;
	enum mail_error error;
	bool temporary_error;

	ARRAY(union mailbox_list_module_context *) module_contexts;
};

// The common part of every layout's listing context.
struct mailbox_list_iterate_context {
	struct mailbox_list *list;
	enum mailbox_list_iter_flags flags;
	bool failed;
};

// How mailbox_list_iter_update() records a found name in a listing tree.
struct mailbox_list_iter_update_context {
	struct mailbox_list_iterate_context *iter_ctx;
	struct mailbox_tree_context *tree_ctx;
	struct imap_match_glob *glob;
	enum mailbox_info_flags leaf_flags, parent_flags;

	bool update_only:1;
	bool match_parents:1;
};

ARRAY_DEFINE_TYPE(mailbox_list_class, const struct mailbox_list *);
// The registered layout class objects.
extern ARRAY_TYPE(mailbox_list_class) mailbox_list_drivers;

// The path of a NULL name: the control or index directory when set, else the root.
const char *mailbox_list_get_root_path(const struct mailbox_list_settings *set,
				       enum mailbox_list_path_type type);
// The name status from a stat of the mailbox path: EXISTS when it exists (or
// inbox_exists), VALID for a valid create name that is missing, else INVALID;
// -1 with the error set when stat fails otherwise.
int mailbox_list_stat_name_status(struct mailbox_list *list, const char *name,
				  bool inbox_exists, enum mailbox_name_status *status_r);
// TRUE when one level of the name is longer than 200 characters or the name
// has more than 20 levels.
bool mailbox_list_name_is_too_large(const char *name, char sep);
// TRUE when a level between '/' is longer than max_len bytes: no directory on disk can
// have that name, so the name is refused instead of failing in the file system.
bool mailbox_list_name_level_too_long(const char *name, size_t max_len);
// With full filesystem access only: TRUE when *name is (or, with a leading
// "~" or "~user", could be expanded to) an absolute path, now in *name.
bool mailbox_list_try_get_absolute_path(struct mailbox_list *list, const char **name);
enum mailbox_list_file_type mailbox_list_get_file_type(const struct dirent *d);

// Removes the mailbox's index and control directories where they are separate.
int mailbox_list_delete_index_control(struct mailbox_list *list, const char *name);

// Records one found name in a listing tree.
void mailbox_list_iter_update(struct mailbox_list_iter_update_context *ctx,
			      const char *name);

void mailbox_list_clear_error(struct mailbox_list *list);
void mailbox_list_set_error(struct mailbox_list *list, enum mail_error error,
			    const char *string);
void mailbox_list_set_internal_error(struct mailbox_list *list);
// Logs the message at error level, then sets the internal error.
void mailbox_list_set_critical(struct mailbox_list *list, const char *fmt, ...)
	ATTR_FORMAT(2, 3);
// FALSE when errno means nothing users can act on; nothing is set then.
bool mailbox_list_set_error_from_errno(struct mailbox_list *list);

#endif
