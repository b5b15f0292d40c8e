// The shared storage class: checking the shared namespace's prefix and location, finding
// or making the hidden namespace of the user a mailbox name names, and opening and
// creating mailboxes there. The user name comes from a mailbox name, which a filter may
// build from a message: a name that is empty, holds '/', "..", ':', '=', '%' or a control
// character, or is ".", is no user. Errors of the other storage are copied back.
#include "lib.h"
#include "str.h"
#include "var-expand.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "shared-storage.h"

// The configured prefix is split at its first '%': the fixed part becomes the namespace prefix,
// the rest a pattern for matching names. A mailbox name is matched against the pattern, the values
// found are expanded into the prefix of the user's own namespace, and that prefix is the key for
// finding it. If it is missing, the same values are expanded into the stored location to create
// its storage. Opening and creating a mailbox then continue in that storage with the rest of the
// name.
#define SHARED_NAMESPACE_FLAGS \
	(NAMESPACE_FLAG_AUTOCREATED | NAMESPACE_FLAG_HIDDEN | NAMESPACE_FLAG_LIST)

static struct mail_storage *shared_alloc(void)
{
	pool_t pool = pool_alloconly_create("shared storage", 256);
	struct shared_storage *storage = p_new(pool, struct shared_storage, 1);

	storage->storage = shared_storage;
	// Set after the class copy, which would otherwise overwrite it.
	storage->storage.pool = pool;
	return &storage->storage;
}

static int shared_create(struct mail_storage *_storage, const char *data,
			 const char **error_r)
{
	struct shared_storage *storage = (struct shared_storage *)_storage;
	struct mail_namespace *ns = _storage->ns;
	struct mailbox_list_settings list_set;
	const char *p, *driver;
	bool have_user = false;

	p = strchr(data, ':');
	if (p == NULL) {
		*error_r = "Shared mailbox location not prefixed with driver";
		return -1;
	}
	driver = t_strdup_until(data, p);
	// Kept whole, driver included, and with its variables unexpanded: it is the template from
	// which each user's location is made.
	storage->location = p_strdup(_storage->pool, data);
	storage->storage_class = mail_storage_find_class(driver);
	if (storage->storage_class == NULL) {
		*error_r = t_strconcat("Unknown shared storage driver: ", driver, NULL);
		return -1;
	}
	_storage->mailbox_is_file = storage->storage_class->mailbox_is_file;

	p = strchr(ns->prefix, '%');
	if (p == NULL) {
		*error_r = "Shared namespace prefix doesn't contain %";
		return -1;
	}
	// Remembers where the fixed part ends, since the loop below reuses p. For "shared/%u/" the
	// prefix becomes "shared/" and the pattern "%u/".
	const char *prefix_end = p;
	storage->ns_prefix_pattern = p_strdup(_storage->pool, p);

	for (p = storage->ns_prefix_pattern; *p != '\0'; p++) {
		if (*p != '%')
			continue;
		if (*++p == '\0')
			break;
		// Only single-letter variables pass, so "%Lu" is refused at the 'L'. shared_parse_name
		// relies on this check. A domain alone would name no user, hence %u or %n is required.
		if (*p == 'u' || *p == 'n')
			have_user = true;
		else if (*p != 'd') {
			*error_r = "Shared namespace prefix contains unknown variables";
			return -1;
		}
	}
	if (!have_user) {
		*error_r = "Shared namespace prefix doesn't contain %u or %n";
		return -1;
	}

	if (mailbox_list_alloc(SHARED_STORAGE_NAME, &_storage->list, error_r) < 0)
		return -1;
	// Shortened only after the pattern was copied and the list allocated, so the failures above
	// leave the configured prefix as it was.
	ns->prefix = p_strdup_until(ns->user->pool, ns->prefix, prefix_end);
	// Needed before the list is used, because its lookups go through the storage.
	shared_list_attach_storage(_storage->list, storage);
	memset(&list_set, 0, sizeof(list_set));
	// These are pointers into the storage, so the list sees its current flags and lock method.
	list_set.mail_storage_flags = &_storage->flags;
	list_set.lock_method = &_storage->lock_method;
	// names inside the namespace keep the separator users see
	_storage->list->hierarchy_sep = ns->sep != '\0' ? ns->sep : '/';
	mailbox_list_init(_storage->list, ns, &list_set,
			  mail_storage_get_list_flags(_storage->flags));
	return 0;
}

// A user name taken from a mailbox name that is safe to put into a location.
static bool shared_user_name_is_valid(const char *name)
{
	// NULL is a value that was not given, such as the domain of "bob".
	if (name == NULL)
		return true;
	// ".." is refused anywhere, even in "a..b", as it could lead out of the directory in the
	// location; a single dot is refused only as the whole name, so "a.b" passes.
	if (*name == '\0' || strcmp(name, ".") == 0 || strstr(name, "..") != NULL)
		return false;
	for (const char *p = name; *p != '\0'; p++) {
		// Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not taken for control
		// characters.
		unsigned char c = (unsigned char)*p;

		// '/' would add a directory level, and ':' and '=' separate the parts of a location.
		if (c < 0x20 || c == 0x7f || c == '/' || c == ':' || c == '=' || c == '%')
			return false;
	}
	return true;
}

// The user values the pattern takes from name: *rest_r is what follows them. FALSE when
// the name does not fit the pattern or names no acceptable user.
static bool shared_parse_name(struct shared_storage *storage, const char *name,
			      const char **user_r, const char **user_n_r,
			      const char **domain_r, const char **rest_r)
{
	char sep = storage->storage.ns->sep != '\0' ? storage->storage.ns->sep :
		storage->storage.list->hierarchy_sep;
	const char *p = storage->ns_prefix_pattern, *end;
	const char *user = NULL, *user_n = NULL, *domain = NULL;

	while (*p != '\0') {
		if (*p != '%') {
			// If name ends first, its terminating null differs from the pattern's character, so
			// the walk stops before reading past the end.
			if (*p++ != *name++)
				return false;
			continue;
		}
		char var = p[1];
		if (var == '\0')
			break;
		p += 2;
		// A value runs up to the pattern character after the variable, or up to the separator when
		// the variable ends the pattern. With "%u/", "bob/INBOX" gives "bob" and leaves "INBOX",
		// while a bare "bob" has no '/' and does not fit.
		end = strchr(name, *p != '\0' ? *p : sep);
		if (end == NULL)
			return false;
		const char *value = t_strdup_until(name, end);
		// Stays on the ending character, which the next literal in the pattern then consumes.
		name = end;
		switch (var) {
		case 'u':
			user = value;
			break;
		case 'n':
			user_n = value;
			break;
		case 'd':
			domain = value;
			break;
		default:
			i_unreached();
		}
	}

	// Fills in the forms the pattern did not give: "bob@site" from %u yields "bob" and "site",
	// while %n and %d are joined to "bob@site".
	if (user != NULL) {
		const char *at = strchr(user, '@');
		if (at == NULL) {
			user_n = user;
		} else {
			user_n = t_strdup_until(user, at);
			domain = at + 1;
		}
	} else {
		// Holds because shared_create refuses a pattern with neither %u nor %n.
		i_assert(user_n != NULL);
		user = domain == NULL ? user_n : t_strconcat(user_n, "@", domain, NULL);
	}
	// Each of the three may be expanded into the location, so each is checked: "bob@" fails on its
	// empty domain, "@site" on its empty user part.
	if (!shared_user_name_is_valid(user) || !shared_user_name_is_valid(user_n) ||
	    !shared_user_name_is_valid(domain))
		return false;
	*user_r = user;
	*user_n_r = user_n;
	*domain_r = domain;
	*rest_r = name;
	return true;
}

// Returns -1 for a name that does not fit or a storage that cannot be created. A result of 0 has a
// NULL *ns_r only when create is false, and *name is changed only when a namespace is returned.
int shared_storage_get_namespace(struct mail_storage *_storage, const char **name,
				 bool create, struct mail_namespace **ns_r)
{
	struct shared_storage *storage = (struct shared_storage *)_storage;
	struct mail_namespace *shared_ns = _storage->ns, *ns;
	struct mail_user *user = shared_ns->user;
	const char *username, *user_n, *domain, *rest, *error;
	string_t *prefix, *location;

	if (!shared_parse_name(storage, *name, &username, &user_n, &domain, &rest))
		return -1;
	const struct var_expand_table *table =
		var_expand_table_build('u', username, 'n', user_n, 'd', domain, '\0');

	prefix = t_str_new(128);
	str_append(prefix, shared_ns->prefix);
	var_expand(prefix, storage->ns_prefix_pattern, table);
	// The expanded prefix, such as "shared/bob/", identifies the user's namespace, so repeated
	// lookups share one namespace and storage.
	ns = mail_namespace_find_prefix(user->namespaces, str_c(prefix));
	if (ns == NULL && !create) {
		*ns_r = NULL;
		return 0;
	}
	if (ns == NULL) {
		// Taken from the user's pool, as the namespace has to last beyond this call.
		ns = p_new(user->pool, struct mail_namespace, 1);
		ns->type = NAMESPACE_SHARED;
		ns->user = user;
		ns->prefix = p_strdup(user->pool, str_c(prefix));
		ns->flags = (enum namespace_flags)SHARED_NAMESPACE_FLAGS;
		ns->sep = shared_ns->sep;

		location = t_str_new(256);
		var_expand(location, storage->location, table);
		if (mail_storage_create(ns, NULL, str_c(location), _storage->flags,
					_storage->lock_method, &error) < 0) {
			// The cause goes only to the log; callers report the mailbox as not existing. The
			// namespace has not been added to the user, so the next call tries again.
			i_error("Namespace '%s': %s", ns->prefix, error);
			return -1;
		}
		// Done only once the storage exists, so a later lookup does not find a half-made
		// namespace.
		mail_user_add_namespace(user, ns);
	}
	*name = mail_namespace_fix_sep(ns, rest);
	*ns_r = ns;
	return 0;
}

static void shared_copy_error(struct mail_storage *dest, struct mail_storage *src)
{
	enum mail_error error;
	const char *text = mail_storage_get_last_error(src, &error);

	mail_storage_set_error(dest, error, text);
}

static void shared_set_not_found(struct mail_storage *storage, const char *name)
{
	mail_storage_set_error(storage, MAIL_ERROR_NOTFOUND,
			       t_strdup_printf("Mailbox doesn't exist: %s", name));
}

static struct mailbox *shared_mailbox_open(struct mail_storage *storage, const char *name,
					   struct istream *input, enum mailbox_open_flags flags)
{
	struct mail_namespace *ns;
	struct mailbox *box;
	const char *orig_name = name;

	if (input != NULL) {
		mail_storage_set_critical(storage,
					  "Shared storage doesn't support streamed mailboxes");
		return NULL;
	}
	if (shared_storage_get_namespace(storage, &name, true, &ns) < 0) {
		shared_set_not_found(storage, orig_name);
		return NULL;
	}
	// the check the framework made was the shared list's, not the other user's
	if (!mailbox_list_is_valid_existing_name(ns->list, name)) {
		mail_storage_set_error(storage, MAIL_ERROR_PARAMS, "Invalid mailbox name");
		return NULL;
	}
	// The open operation is called directly below, so an old error is cleared here; otherwise a
	// failure that sets none would copy a stale one.
	mail_storage_clear_error(ns->storage);
	// The mailbox comes from the other user's storage, and the name passed is the one without the
	// user part.
	box = ns->storage->v.mailbox_open(ns->storage, name, NULL, flags);
	if (box == NULL)
		shared_copy_error(storage, ns->storage);
	return box;
}

static int shared_mailbox_create(struct mail_storage *storage, const char *name,
				 bool directory)
{
	struct mail_namespace *ns;
	const char *orig_name = name;

	if (shared_storage_get_namespace(storage, &name, true, &ns) < 0) {
		shared_set_not_found(storage, orig_name);
		return -1;
	}
	// The name has lost its user part here too; directory is passed on unchanged.
	if (mail_storage_mailbox_create(ns->storage, name, directory) < 0) {
		shared_copy_error(storage, ns->storage);
		return -1;
	}
	return 0;
}

// shared_alloc copies this object into each new storage. mailbox_is_file is left to shared_create,
// which takes it from the class the location names.
constinit struct mail_storage shared_storage = [] {
	struct mail_storage storage = index_storage_class_template;

	storage.name = SHARED_STORAGE_NAME;
	storage.v.alloc = shared_alloc;
	storage.v.create = shared_create;
	storage.v.mailbox_open = shared_mailbox_open;
	storage.v.mailbox_create = shared_mailbox_create;
	return storage;
}();
