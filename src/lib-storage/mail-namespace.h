// Namespaces: where each storage's mailboxes appear in a user's mailbox name space
// (prefix, separator, flags), built from the environment, and the lookup of the
// namespace that holds a mailbox name. Configuration errors are logged and give -1.
#ifndef MAIL_NAMESPACE_H
#define MAIL_NAMESPACE_H

#include "lib.h"

#include "str.h"
struct mail_user;
struct mail_storage;
struct mailbox_list;

enum namespace_type {
	NAMESPACE_PRIVATE = 0,
	NAMESPACE_SHARED = 1,
	NAMESPACE_PUBLIC = 2
};

enum namespace_flags {
	// holds INBOX
	NAMESPACE_FLAG_INBOX = 0x01,
	NAMESPACE_FLAG_HIDDEN = 0x02,
	// shown in listings
	NAMESPACE_FLAG_LIST = 0x04,
	// keeps its own subscriptions
	NAMESPACE_FLAG_SUBSCRIPTIONS = 0x10,
	NAMESPACE_FLAG_INTERNAL = 0x1000,
	// made at run time by the shared driver
	NAMESPACE_FLAG_AUTOCREATED = 0x2000
};

constexpr enum namespace_flags operator|(enum namespace_flags a, enum namespace_flags b)
{
	return (enum namespace_flags)((unsigned int)a | (unsigned int)b);
}
constexpr enum namespace_flags operator&(enum namespace_flags a, enum namespace_flags b)
{
	return (enum namespace_flags)((unsigned int)a & (unsigned int)b);
}
constexpr enum namespace_flags &operator|=(enum namespace_flags &a, enum namespace_flags b)
{
	return a = a | b;
}

struct mail_namespace {
	struct mail_namespace *next;

	enum namespace_type type;
	// the separator users see, and the list's own
	char sep, real_sep;
	// sep as a text, backslash-escaped for '"' and '\\'
	char sep_str[3];
	enum namespace_flags flags;

	const char *prefix;
	size_t prefix_len;

	struct mail_user *user;
	struct mailbox_list *list;
	struct mail_storage *storage;
};

// Called with the first namespace after a successful initialisation.
extern void (*hook_mail_namespaces_created)(struct mail_namespace *namespaces);

// From NAMESPACE_<n> settings, else one namespace from MAIL or MAILDIR.
// 0, or -1 after logging the error.
int mail_namespaces_init(struct mail_user *user);
// One storage-less private namespace with the empty prefix, INBOX, LIST
// and SUBSCRIPTIONS, made the user's only namespace.
struct mail_namespace *mail_namespaces_init_empty(struct mail_user *user);
void mail_namespaces_deinit(struct mail_namespace **namespaces);

// Takes the list and separators of the namespace's new storage.
void mail_namespace_init_storage(struct mail_namespace *ns);

// The namespace of a mailbox name, with *name rewritten to the name inside
// it (separators included); NULL when none holds it.
struct mail_namespace *
mail_namespace_find(struct mail_namespace *namespaces, const char **name);
struct mail_namespace *
mail_namespace_find_visible(struct mail_namespace *namespaces, const char **name);
struct mail_namespace *
mail_namespace_find_subscribable(struct mail_namespace *namespaces, const char **name);
struct mail_namespace *
mail_namespace_find_unsubscribable(struct mail_namespace *namespaces, const char **name);
// A namespace qualifies when (flags & mask) == wanted.
struct mail_namespace *
mail_namespace_find_mask(struct mail_namespace *namespaces, const char **name,
			 enum namespace_flags wanted, enum namespace_flags mask);

// Whether name falls inside ns taken alone; on true *name is rewritten.
bool mail_namespace_update_name(const struct mail_namespace *ns, const char **name);
// The users' separators turned into the list's (a data-stack copy when
// they differ).
const char *mail_namespace_fix_sep(const struct mail_namespace *ns, const char *name);
// The name users see for a storage name, written into dest.
const char *mail_namespace_get_vname(const struct mail_namespace *ns, string_t *dest,
				     const char *name);

struct mail_namespace *
mail_namespace_find_prefix(struct mail_namespace *namespaces, const char *prefix);
// The namespace whose prefix is prefix followed by its separator.
struct mail_namespace *
mail_namespace_find_prefix_nosep(struct mail_namespace *namespaces, const char *prefix);
struct mail_namespace *mail_namespace_find_inbox(struct mail_namespace *namespaces);
char mail_namespace_get_root_sep(const struct mail_namespace *namespaces);

#endif
