// Namespaces of a user: built from NAMESPACE_<n> settings (or one default namespace
// from MAIL / MAILDIR), checked for a consistent configuration, and looked up by
// mailbox name. Configuration and storage errors are logged and give -1, leaving the
// user without namespaces.
#include "lib.h"
#include "str.h"
#include "mail-user.h"
#include "mail-storage-private.h"
#include "mail-namespace.h"

#include <strings.h>

// Run with the first namespace by mail_namespaces_init() and its default path, inside a data stack
// frame, so t_ allocations made by the hook are gone when it returns. NULL means no hook;
// mail_namespaces_init_empty() does not call it.
void (*hook_mail_namespaces_created)(struct mail_namespace *namespaces) = NULL;

// Joins number and suffix into the variable's name: 2 and "_SEP" read NAMESPACE_2_SEP, and an
// empty key reads NAMESPACE_2 itself. The result is NULL only when the variable is unset; a set
// but empty one gives "".
static const char *ns_env(unsigned int num, const char *key)
{
	return getenv(t_strdup_printf("NAMESPACE_%u%s", num, key));
}

// An unset or empty type counts as private. Otherwise only the leading word is compared, with
// case, so "public" and "public-x" both give NAMESPACE_PUBLIC while "Public" is refused. On false
// *type_r is not written.
static bool ns_parse_type(const char *type, enum namespace_type *type_r)
{
	static const struct {
		const char *word;
		enum namespace_type type;
	} types[] = {
		{ "private", NAMESPACE_PRIVATE },
		{ "shared", NAMESPACE_SHARED },
		{ "public", NAMESPACE_PUBLIC },
	};

	if (type == NULL || *type == '\0') {
		*type_r = NAMESPACE_PRIVATE;
		return true;
	}
	for (const auto &t : types) {
		if (strncmp(type, t.word, strlen(t.word)) == 0) {
			*type_r = t.type;
			return true;
		}
	}
	return false;
}

// The struct comes from the user's pool, so the failure paths return NULL without freeing it. The
// caller links a namespace only after success, which keeps a failed one out of the chain it then
// destroys.
static struct mail_namespace *
namespace_add_env(struct mail_user *user, unsigned int num, const char *data,
		  enum mail_storage_flags flags, enum file_lock_method lock_method)
{
	static const struct {
		const char *key;
		enum namespace_flags flag;
	} flag_keys[] = {
		{ "_INBOX", NAMESPACE_FLAG_INBOX },
		{ "_HIDDEN", NAMESPACE_FLAG_HIDDEN },
		{ "_LIST", NAMESPACE_FLAG_LIST },
		{ "_SUBSCRIPTIONS", NAMESPACE_FLAG_SUBSCRIPTIONS },
	};
	struct mail_namespace *ns;
	const char *sep, *type, *prefix, *driver = NULL, *error;

	ns = p_new(user->pool, struct mail_namespace, 1);
	ns->user = user;
	sep = ns_env(num, "_SEP");
	type = ns_env(num, "_TYPE");
	prefix = ns_env(num, "_PREFIX");
	// Presence alone counts and the value is not read, so a flag stays off only while its variable
	// is unset.
	for (const auto &f : flag_keys) {
		if (ns_env(num, f.key) != NULL)
			ns->flags |= f.flag;
	}

	if (!ns_parse_type(type, &ns->type)) {
		i_error("Unknown namespace type: %s", type);
		return NULL;
	}

	if ((flags & MAIL_STORAGE_FLAG_DEBUG) != 0) {
		i_info("Namespace: type=%s, prefix=%s, sep=%s, "
		       "inbox=%s, hidden=%s, list=%s, subscriptions=%s",
		       type == NULL ? "" : type, prefix == NULL ? "" : prefix,
		       sep == NULL ? "" : sep,
		       (ns->flags & NAMESPACE_FLAG_INBOX) != 0 ? "yes" : "no",
		       (ns->flags & NAMESPACE_FLAG_HIDDEN) != 0 ? "yes" : "no",
		       (ns->flags & NAMESPACE_FLAG_LIST) != 0 ? "yes" : "no",
		       (ns->flags & NAMESPACE_FLAG_SUBSCRIPTIONS) != 0 ? "yes" : "no");
	}

	// Separator and prefix have to be in place before mail_namespace_init_storage() runs for this
	// namespace: it measures the prefix and replaces a '\0' separator, which is what an unset _SEP
	// leaves here, with the storage's own.
	if (sep != NULL)
		ns->sep = *sep;
	ns->prefix = p_strdup(user->pool, prefix == NULL ? "" : prefix);

	if (ns->type == NAMESPACE_SHARED && strchr(ns->prefix, '%') != NULL)
		driver = "shared";
	if (mail_storage_create(ns, driver, data, flags, lock_method, &error) < 0) {
		i_error("Namespace '%s': %s", ns->prefix, error);
		return NULL;
	}
	return ns;
}

// Walks the chain once, collecting counts and stopping at the first error, then judges the totals.
// It can also change the chain: a missing INBOX flag may be filled in at the end.
static bool namespaces_check(struct mail_namespace *namespaces)
{
	struct mail_namespace *ns, *inbox_ns = NULL, *private_ns = NULL;
	unsigned int private_ns_count = 0, list_ns_count = 0, subscriptions_count = 0;
	char ns_sep, list_sep = '\0';

	for (ns = namespaces; ns != NULL; ns = ns->next) {
		if ((ns->flags & NAMESPACE_FLAG_INBOX) != 0) {
			if (inbox_ns != NULL) {
				i_error("namespace configuration error: "
					"There can be only one namespace with inbox=yes");
				return false;
			}
			inbox_ns = ns;
		}
		if (ns->type == NAMESPACE_PRIVATE) {
			private_ns = ns;
			private_ns_count++;
		}
		if ((ns->flags & NAMESPACE_FLAG_SUBSCRIPTIONS) != 0)
			subscriptions_count++;
		if ((ns->flags & NAMESPACE_FLAG_LIST) != 0)
			list_ns_count++;

		// Without LIST, a namespace with a prefix skips the separator rules. With LIST the prefix
		// must end in the namespace's own separator: "mail/" passes with '/', "mail" does not.
		if (*ns->prefix != '\0') {
			if ((ns->flags & NAMESPACE_FLAG_LIST) == 0)
				continue;
			ns_sep = ns->prefix[strlen(ns->prefix) - 1];
			if (ns_sep != ns->sep) {
				i_error("namespace configuration error: "
					"list=yes requires prefix=%s "
					"to end with separator", ns->prefix);
				return false;
			}
		} else {
			if ((ns->flags & NAMESPACE_FLAG_LIST) == 0) {
				i_error("namespace configuration error: "
					"Empty prefix requires list=yes");
				return false;
			}
			ns_sep = ns->sep;
		}
		// '\0' means no separator has been recorded yet, so the first namespace to get here sets
		// it and the later ones must agree. mail_namespace_get_root_sep() depends on this when it
		// answers from the first listed namespace.
		if (list_sep != '\0' && list_sep != ns_sep) {
			i_error("namespace configuration error: "
				"All list=yes namespaces must use the same separator");
			return false;
		}
		list_sep = ns_sep;
	}

	// A sole private namespace takes the INBOX role by itself. With none, private_ns is still
	// NULL, and with several the choice would be ambiguous, so both cases are refused before the
	// pointer is used.
	if (inbox_ns == NULL) {
		if (private_ns_count != 1) {
			i_error("namespace configuration error: "
				"inbox=yes namespace missing");
			return false;
		}
		private_ns->flags |= NAMESPACE_FLAG_INBOX;
	}
	if (list_ns_count == 0) {
		i_error("namespace configuration error: no list=yes namespaces");
		return false;
	}
	if (subscriptions_count == 0) {
		i_error("namespace configuration error: "
			"no subscriptions=yes namespaces");
		return false;
	}
	return true;
}

static int mail_namespaces_init_default(struct mail_user *user,
					enum mail_storage_flags flags,
					enum file_lock_method lock_method)
{
	struct mail_namespace *ns;
	const char *mail, *error;

	// MAIL wins over MAILDIR and is passed on as it stands. MAILDIR is a bare path and gets its
	// driver name here: /home/u/Maildir becomes "maildir:/home/u/Maildir". With neither set, mail
	// stays NULL.
	mail = getenv("MAIL");
	if (mail == NULL) {
		mail = getenv("MAILDIR");
		if (mail != NULL)
			mail = t_strconcat("maildir:", mail, NULL);
	}

	ns = p_new(user->pool, struct mail_namespace, 1);
	ns->type = NAMESPACE_PRIVATE;
	ns->flags = NAMESPACE_FLAG_INBOX | NAMESPACE_FLAG_LIST |
		NAMESPACE_FLAG_SUBSCRIPTIONS;
	ns->prefix = "";
	ns->user = user;

	if (mail_storage_create(ns, NULL, mail, flags, lock_method, &error) < 0) {
		if (mail != NULL && *mail != '\0')
			i_error("mail_location: %s", error);
		else
			i_error("mail_location not set and autodetection failed: %s", error);
		return -1;
	}
	// Assigned only after the storage was created, so a -1 return leaves user->namespaces as it
	// was.
	user->namespaces = ns;
	if (hook_mail_namespaces_created != NULL) T_BEGIN {
		hook_mail_namespaces_created(ns);
	} T_END;
	return 0;
}

int mail_namespaces_init(struct mail_user *user)
{
	// ns_p points at the link to fill next, which keeps the chain in the order of the setting
	// numbers without walking it again.
	struct mail_namespace *namespaces = NULL, *ns, **ns_p = &namespaces;
	enum mail_storage_flags flags;
	enum file_lock_method lock_method;
	const char *data;
	unsigned int num;

	mail_storage_parse_env(&flags, &lock_method);
	// Numbering starts at 1 and ends at the first unset number: with 1, 2 and 4 set, 4 is not
	// read. If 1 is unset, the default namespace is used.
	for (num = 1; (data = ns_env(num, "")) != NULL; num++) {
		ns = namespace_add_env(user, num, data, flags, lock_method);
		if (ns == NULL) {
			mail_namespaces_deinit(&namespaces);
			return -1;
		}
		*ns_p = ns;
		ns_p = &ns->next;
	}
	if (namespaces == NULL)
		return mail_namespaces_init_default(user, flags, lock_method);

	if (!namespaces_check(namespaces)) {
		mail_namespaces_deinit(&namespaces);
		return -1;
	}
	ns = namespaces;
	mail_user_add_namespace(user, namespaces);
	if (hook_mail_namespaces_created != NULL) T_BEGIN {
		hook_mail_namespaces_created(ns);
	} T_END;
	return 0;
}

// p_new() zeroes the rest: both separators are '\0' and equal, so mail_namespace_fix_sep() returns
// names unchanged, and the NULL storage is skipped by mail_namespaces_deinit().
struct mail_namespace *mail_namespaces_init_empty(struct mail_user *user)
{
	struct mail_namespace *ns;

	ns = p_new(user->pool, struct mail_namespace, 1);
	ns->user = user;
	ns->prefix = "";
	ns->flags = NAMESPACE_FLAG_INBOX | NAMESPACE_FLAG_LIST |
		NAMESPACE_FLAG_SUBSCRIPTIONS;
	ns->type = NAMESPACE_PRIVATE;
	user->namespaces = ns;
	return ns;
}

// Clears the caller's pointer and destroys the storages only. The structs belong to the user's
// pool, which must still exist while the chain is walked.
void mail_namespaces_deinit(struct mail_namespace **_namespaces)
{
	struct mail_namespace *ns = *_namespaces;

	*_namespaces = NULL;
	for (; ns != NULL; ns = ns->next) {
		if (ns->storage != NULL)
			mail_storage_destroy(&ns->storage);
	}
}

// Needs ns->storage and ns->prefix to be set. Prefix lookups compare prefix_len characters, so a
// prefix changed later needs its length recomputed.
void mail_namespace_init_storage(struct mail_namespace *ns)
{
	ns->list = mail_storage_get_list(ns->storage);
	ns->prefix_len = strlen(ns->prefix);
	ns->real_sep = mail_storage_get_hierarchy_sep(ns->storage);
	if (ns->sep == '\0')
		ns->sep = ns->real_sep;

	// These two characters need a backslash inside an IMAP quoted string, so '"' is stored as \"
	// and '/' as a plain /. The escaped form with its terminator fills all three bytes of sep_str.
	if (ns->sep == '"' || ns->sep == '\\') {
		ns->sep_str[0] = '\\';
		ns->sep_str[1] = ns->sep;
		ns->sep_str[2] = '\0';
	} else {
		ns->sep_str[0] = ns->sep;
		ns->sep_str[1] = '\0';
	}
}

// Only the bits in mask are compared. A zero mask with zero wanted accepts every namespace, while
// a wanted bit outside the mask can never match.
static bool ns_qualifies(const struct mail_namespace *ns,
			 enum namespace_flags wanted, enum namespace_flags mask)
{
	return (ns->flags & mask) == wanted;
}

// Picks the qualifying namespace with the longest prefix that starts the name, then strips that
// prefix and converts the separators. INBOX alone is settled first, by flag instead of prefix.
struct mail_namespace *
mail_namespace_find_mask(struct mail_namespace *namespaces, const char **mailbox,
			 enum namespace_flags wanted, enum namespace_flags mask)
{
	struct mail_namespace *ns, *best = NULL;
	const char *name = *mailbox;
	size_t best_len = 0;
	bool inbox;

	// INBOX is case-insensitive in IMAP. For exactly that name *mailbox becomes "INBOX" before the
	// search, so it is rewritten even if the result is NULL.
	inbox = strncasecmp(name, "INBOX", 5) == 0;
	if (inbox && name[5] == '\0') {
		*mailbox = "INBOX";
		for (ns = namespaces; ns != NULL; ns = ns->next) {
			if ((ns->flags & NAMESPACE_FLAG_INBOX) != 0 &&
			    ns_qualifies(ns, wanted, mask))
				return ns;
		}
		// With no qualifying INBOX namespace, the last one with an empty prefix is taken, by
		// prefix alone.
		for (ns = namespaces; ns != NULL; ns = ns->next) {
			if (*ns->prefix == '\0')
				best = ns;
		}
		return best;
	}

	for (ns = namespaces; ns != NULL; ns = ns->next) {
		// Shorter prefixes than the best so far cannot win. Equal lengths go on, so the later of
		// two equal prefixes is chosen.
		if (ns->prefix_len < best_len)
			continue;
		// The second test lets "inbox/work" match the prefix "INBOX/": the first five characters
		// are compared without case and the rest exactly. Subtracting 5 cannot wrap, as the prefix
		// is known to start with INBOX.
		if (strncmp(ns->prefix, name, ns->prefix_len) == 0 ||
		    (inbox && strncmp(ns->prefix, "INBOX", 5) == 0 &&
		     strncmp(ns->prefix + 5, name + 5, ns->prefix_len - 5) == 0)) {
			if (ns_qualifies(ns, wanted, mask)) {
				best = ns;
				best_len = ns->prefix_len;
			}
		}
	}
	if (best == NULL)
		return NULL;

	// With prefix "INBOX/", "inbox/work" becomes "work". With an empty prefix and '/' as separator
	// it becomes "INBOX/work", and then "INBOX.work" if the storage uses '.'.
	if (best_len > 0)
		name += best_len;
	else if (inbox && (name[5] == best->sep || name[5] == '\0'))
		name = t_strconcat("INBOX", name + 5, NULL);
	*mailbox = mail_namespace_fix_sep(best, name);
	return best;
}

struct mail_namespace *
mail_namespace_find(struct mail_namespace *namespaces, const char **name)
{
	return mail_namespace_find_mask(namespaces, name, (enum namespace_flags)0,
					(enum namespace_flags)0);
}

struct mail_namespace *
mail_namespace_find_visible(struct mail_namespace *namespaces, const char **name)
{
	return mail_namespace_find_mask(namespaces, name, (enum namespace_flags)0,
					NAMESPACE_FLAG_HIDDEN);
}

struct mail_namespace *
mail_namespace_find_subscribable(struct mail_namespace *namespaces, const char **name)
{
	return mail_namespace_find_mask(namespaces, name, NAMESPACE_FLAG_SUBSCRIPTIONS,
					NAMESPACE_FLAG_SUBSCRIPTIONS);
}

struct mail_namespace *
mail_namespace_find_unsubscribable(struct mail_namespace *namespaces, const char **name)
{
	return mail_namespace_find_mask(namespaces, name, (enum namespace_flags)0,
					NAMESPACE_FLAG_SUBSCRIPTIONS);
}

// Searches a stack copy cut off from its chain, so no sibling with a longer prefix can take the
// name. Only a bool is returned, because the pointer found refers to that local copy.
bool mail_namespace_update_name(const struct mail_namespace *ns, const char **name)
{
	struct mail_namespace alone = *ns;

	alone.next = NULL;
	return mail_namespace_find_mask(&alone, name, (enum namespace_flags)0,
					(enum namespace_flags)0) != NULL;
}

// When the separators are equal the caller's own string comes back; otherwise the result lasts
// only as long as the current data stack frame.
const char *mail_namespace_fix_sep(const struct mail_namespace *ns, const char *name)
{
	char *ret, *p;

	if (ns->sep == ns->real_sep)
		return name;
	ret = t_strdup_noconst(name);
	for (p = ret; *p != '\0'; p++) {
		if (*p == ns->sep)
			*p = ns->real_sep;
	}
	return ret;
}

const char *mail_namespace_get_vname(const struct mail_namespace *ns, string_t *dest,
				     const char *name)
{
	str_truncate(dest, 0);
	if ((ns->flags & NAMESPACE_FLAG_INBOX) == 0 || strcasecmp(name, "INBOX") != 0)
		str_append(dest, ns->prefix);
	for (; *name != '\0'; name++)
		str_append_c(dest, *name == ns->real_sep ? ns->sep : *name);
	return str_c(dest);
}

struct mail_namespace *
mail_namespace_find_prefix(struct mail_namespace *namespaces, const char *prefix)
{
	for (; namespaces != NULL; namespaces = namespaces->next) {
		if (strcmp(namespaces->prefix, prefix) == 0)
			return namespaces;
	}
	return NULL;
}

// "mail" finds the prefix "mail/" when '/' is that namespace's separator. The length test comes
// first, so prefix[len] is its last character.
struct mail_namespace *
mail_namespace_find_prefix_nosep(struct mail_namespace *namespaces, const char *prefix)
{
	size_t len = strlen(prefix);

	for (; namespaces != NULL; namespaces = namespaces->next) {
		if (namespaces->prefix_len == len + 1 &&
		    strncmp(namespaces->prefix, prefix, len) == 0 &&
		    namespaces->prefix[len] == namespaces->sep)
			return namespaces;
	}
	return NULL;
}

struct mail_namespace *mail_namespace_find_inbox(struct mail_namespace *namespaces)
{
	while (namespaces != NULL && (namespaces->flags & NAMESPACE_FLAG_INBOX) == 0)
		namespaces = namespaces->next;
	return namespaces;
}

// Needs a non-empty chain with at least one LIST namespace, as namespaces_check() ensures for
// configured ones; running off the end trips the assertion.
char mail_namespace_get_root_sep(const struct mail_namespace *namespaces)
{
	while ((namespaces->flags & NAMESPACE_FLAG_LIST) == 0) {
		namespaces = namespaces->next;
		i_assert(namespaces != NULL);
	}
	return namespaces->sep;
}
