// The shared namespace's mailbox list: every operation on a name is passed to the list of
// the other user's namespace, with that list's error copied back. Name checks and paths
// look only at namespaces already made; operations on a mailbox make the namespace when
// needed. Nothing is listed under the shared namespace itself.
#include "lib.h"
#include "hostpid.h"
#include "mail-namespace.h"
#include "shared-storage.h"

// A name arrives with the user part in front, such as "bob/INBOX". The shared storage parses that
// part, finds or makes the user's namespace and moves the name pointer on to the remainder, with
// which the same operation is then called on the other list. Callers look for errors on this list
// only, so a failure there is copied over before returning. The storage has to be attached to the
// list before any lookup, as every lookup goes through it.
struct shared_list_iterate_context {
	struct mailbox_list_iterate_context ctx;
};

MODULE_CONTEXT_DEFINE(shared_mailbox_list_module, &mailbox_list_module_register);
static MODULE_CONTEXT_DEFINE_INIT(shared_mailbox_list_module, &mailbox_list_module_register);

// shared_create calls this before it initialises the list.
void shared_list_attach_storage(struct mailbox_list *list, struct shared_storage *storage)
{
	MODULE_CONTEXT_SET_SELF(list, shared_mailbox_list_module,
				(union mailbox_list_module_context *)storage);
}

struct shared_storage *shared_list_get_storage(struct mailbox_list *list)
{
	return (struct shared_storage *)MODULE_CONTEXT(list, shared_mailbox_list_module);
}

static struct mailbox_list *shared_list_alloc(void)
{
	pool_t pool = pool_alloconly_create("shared list", 256);
	struct mailbox_list *list = p_new(pool, struct mailbox_list, 1);

	*list = shared_mailbox_list;
	// Set after the structure copy, which overwrote the field with the template's NULL.
	list->pool = pool;
	return list;
}

static void shared_list_deinit(struct mailbox_list *list)
{
	// The list itself lives in this pool, so it must not be touched after this call.
	pool_unref(&list->pool);
}

// On success with a namespace, *name points to the part after the user. Without create, a user
// whose namespace is not made yet gives 0, a NULL *ns_r and an unchanged name, so callers have to
// test both.
static int shared_list_find(struct mailbox_list *list, const char **name, bool create,
			    struct mail_namespace **ns_r)
{
	return shared_storage_get_namespace(&shared_list_get_storage(list)->storage, name,
					    create, ns_r);
}

// The other list's namespace for an operation on a mailbox: NULL with the list error set.
static struct mail_namespace *shared_list_find_for_op(struct mailbox_list *list,
						      const char **name)
{
	// Kept so that the error quotes the whole name, user part included.
	const char *orig_name = *name;
	struct mail_namespace *ns;

	// With create set, a result of 0 comes with a namespace. An unacceptable user name and a
	// storage that cannot be created both end here as a mailbox that doesn't exist.
	if (shared_list_find(list, name, true, &ns) < 0) {
		mailbox_list_set_error(list, MAIL_ERROR_NOTFOUND,
			t_strdup_printf("Mailbox doesn't exist: %s", orig_name));
		return NULL;
	}
	return ns;
}

static void shared_list_copy_error(struct mailbox_list *dest, struct mailbox_list *src)
{
	enum mail_error error;
	// Has to be read right after the failed call, before another operation on src replaces its
	// last error.
	const char *text = mailbox_list_get_last_error(src, &error);

	mailbox_list_set_error(dest, error, text);
}

// A name check: FALSE for a name of no acceptable user; a user whose namespace is not made
// yet is asked when the mailbox is opened or created.
static bool shared_list_check_name(struct mailbox_list *list, const char *name,
				   bool (*check)(struct mailbox_list *, const char *))
{
	struct mail_namespace *ns;

	// Moves only the local copy of the pointer, so the check below sees the name without its user
	// part.
	if (shared_list_find(list, &name, false, &ns) < 0)
		return false;
	return ns == NULL || check(ns->list, name);
}

static bool shared_is_valid_pattern(struct mailbox_list *list, const char *pattern)
{
	return shared_list_check_name(list, pattern, mailbox_list_is_valid_pattern);
}

static bool shared_is_valid_existing_name(struct mailbox_list *list, const char *name)
{
	return shared_list_check_name(list, name, mailbox_list_is_valid_existing_name);
}

static bool shared_is_valid_create_name(struct mailbox_list *list, const char *name)
{
	return shared_list_check_name(list, name, mailbox_list_is_valid_create_name);
}

static const char *shared_list_get_path(struct mailbox_list *list, const char *name,
					enum mailbox_list_path_type type)
{
	struct mail_namespace *ns;

	// Without a storage on the namespace no lookup is tried, and an empty name asks for a root the
	// shared namespace doesn't have. Asking for a path does not create a namespace.
	if (list->ns->storage != NULL && name != NULL && *name != '\0' &&
	    shared_list_find(list, &name, false, &ns) == 0 && ns != NULL)
		return mailbox_list_get_path(ns->list, name, type);
	// Callers have to be ready for NULL, except for the index path, which is the empty string
	// here.
	return type == MAILBOX_LIST_PATH_TYPE_INDEX ? "" : NULL;
}

static int shared_list_get_mailbox_name_status(struct mailbox_list *list, const char *name,
					       enum mailbox_name_status *status_r)
{
	// Also moves name past the user part, so the call below passes the other list's own name.
	struct mail_namespace *ns = shared_list_find_for_op(list, &name);

	if (ns == NULL)
		return -1;
	if (mailbox_list_get_mailbox_name_status(ns->list, name, status_r) < 0) {
		shared_list_copy_error(list, ns->list);
		return -1;
	}
	return 0;
}

// No mailbox of the shared namespace itself has files: a temporary file of it has no
// place, and no caller asks for one.
static const char *shared_list_get_temp_prefix(struct mailbox_list *list, bool global)
{
	i_error("shared mailbox list: Can't return a temp prefix for '%s'", list->ns->prefix);
	// The non-global form is unique to the process, for example ".temp.host1.1234." for process
	// 1234 on host1.
	return global ? ".temp." : t_strconcat(".temp.", my_hostname, ".", my_pid, ".", NULL);
}

static const char *shared_list_join_refpattern(struct mailbox_list *list, const char *ref,
					       const char *pattern)
{
	struct mail_namespace *ns, *shared_ns = list->ns;
	// The user part is at the start of the joined string, so it is in ref unless ref is empty.
	const char *name = *ref != '\0' ? ref : pattern;

	if (strncmp(name, shared_ns->prefix, shared_ns->prefix_len) == 0) {
		name += shared_ns->prefix_len;
		// The lookup only picks the list: ref and pattern are passed on whole, prefix included.
		// With prefix "shared/", ref "shared/bob/" and pattern "*", bob's list joins them if his
		// namespace is already made.
		if (shared_list_find(list, &name, false, &ns) == 0 && ns != NULL)
			return mailbox_list_join_refpattern(ns->list, ref, pattern);
	}
	// Plain joining for everything else, including users whose namespace is not made yet.
	return *ref == '\0' ? pattern : t_strconcat(ref, pattern, NULL);
}

static struct mailbox_list_iterate_context *
shared_list_iter_init(struct mailbox_list *list, const char *const *patterns ATTR_UNUSED,
		      enum mailbox_list_iter_flags flags)
{
	// Allocated on the heap and released by shared_list_iter_deinit, so each init needs its
	// deinit.
	struct shared_list_iterate_context *ctx = i_new(struct shared_list_iterate_context, 1);

	ctx->ctx.list = list;
	ctx->ctx.flags = flags;
	return &ctx->ctx;
}

static const struct mailbox_info *
shared_list_iter_next(struct mailbox_list_iterate_context *ctx ATTR_UNUSED)
{
	// Ends the listing at the first call, whatever the patterns were.
	return NULL;
}

static int shared_list_iter_deinit(struct mailbox_list_iterate_context *ctx)
{
	// The common context is the first member, so this pointer is also the start of the whole
	// allocation.
	i_free(ctx);
	return 0;
}

// The subscription is recorded by the other user's list, under the name without the user part.
static int shared_list_set_subscribed(struct mailbox_list *list, const char *name, bool set)
{
	struct mail_namespace *ns = shared_list_find_for_op(list, &name);

	if (ns == NULL)
		return -1;
	if (mailbox_list_set_subscribed(ns->list, name, set) < 0) {
		shared_list_copy_error(list, ns->list);
		return -1;
	}
	return 0;
}

static int shared_list_delete_mailbox(struct mailbox_list *list, const char *name)
{
	struct mail_namespace *ns = shared_list_find_for_op(list, &name);

	if (ns == NULL)
		return -1;
	if (mailbox_list_delete_mailbox(ns->list, name) < 0) {
		shared_list_copy_error(list, ns->list);
		return -1;
	}
	return 0;
}

// Both names in one other namespace: its list, or NULL with the list error set.
static struct mail_namespace *shared_list_rename_ns(struct mailbox_list *list,
						    const char **oldname,
						    const char **newname)
{
	struct mail_namespace *old_ns, *new_ns;

	// Both lookups may make a namespace, even when the rename is refused afterwards. They move the
	// callers' name pointers, which are those functions' own parameters.
	old_ns = shared_list_find_for_op(list, oldname);
	if (old_ns == NULL)
		return NULL;
	new_ns = shared_list_find_for_op(list, newname);
	if (new_ns == NULL)
		return NULL;
	// Comparing pointers is enough, because a second lookup of the same user finds the namespace
	// the first one found or added. Renaming "bob/a" to "alice/b" stops here.
	if (old_ns != new_ns) {
		mailbox_list_set_error(list, MAIL_ERROR_NOTPOSSIBLE,
				       "Can't rename mailboxes across storages");
		return NULL;
	}
	return old_ns;
}

static int shared_list_rename_mailbox(struct mailbox_list *list, const char *oldname,
				      const char *newname)
{
	struct mail_namespace *ns = shared_list_rename_ns(list, &oldname, &newname);

	if (ns == NULL)
		return -1;
	// Both names have lost their user part by now.
	if (mailbox_list_rename_mailbox(ns->list, oldname, newname) < 0) {
		shared_list_copy_error(list, ns->list);
		return -1;
	}
	return 0;
}

static int shared_list_rename_mailbox_pre(struct mailbox_list *list, const char *oldname,
					  const char *newname)
{
	struct mail_namespace *ns = shared_list_rename_ns(list, &oldname, &newname);

	if (ns == NULL)
		return -1;
	// The hook is optional in a list; without it the preparation counts as done.
	if (ns->list->v.rename_mailbox_pre != NULL &&
	    ns->list->v.rename_mailbox_pre(ns->list, oldname, newname) < 0) {
		shared_list_copy_error(list, ns->list);
		return -1;
	}
	return 0;
}

// The template that shared_list_alloc copies for each list. The separator is a default that
// shared_create replaces, and iter_is_mailbox can stay NULL because the iteration reads no
// directory.
struct mailbox_list shared_mailbox_list = {
	.name = SHARED_STORAGE_NAME,
	.hierarchy_sep = '/',
	.mailbox_name_max_length = 4096,

	.v = {
		.alloc = shared_list_alloc,
		.deinit = shared_list_deinit,
		.is_valid_pattern = shared_is_valid_pattern,
		.is_valid_existing_name = shared_is_valid_existing_name,
		.is_valid_create_name = shared_is_valid_create_name,
		.get_path = shared_list_get_path,
		.get_mailbox_name_status = shared_list_get_mailbox_name_status,
		.get_temp_prefix = shared_list_get_temp_prefix,
		.join_refpattern = shared_list_join_refpattern,
		.iter_init = shared_list_iter_init,
		.iter_next = shared_list_iter_next,
		.iter_deinit = shared_list_iter_deinit,
		.iter_is_mailbox = NULL,
		.set_subscribed = shared_list_set_subscribed,
		.delete_mailbox = shared_list_delete_mailbox,
		.rename_mailbox = shared_list_rename_mailbox,
		.rename_mailbox_pre = shared_list_rename_mailbox_pre,
	},

	.pool = NULL,
	.ns = NULL,
	.set = {},
	.flags = (enum mailbox_list_flags)0,
	.file_create_mode = 0,
	.file_create_gid = 0,
	.error_string = NULL,
	.error = MAIL_ERROR_NONE,
	.temporary_error = false,
	.module_contexts = {},
};
