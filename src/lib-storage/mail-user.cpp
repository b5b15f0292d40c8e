// Mail users: name, home directory and namespaces in one pool, home-directory
// expansion of "~" and "~/..." only ("~user" stays as written).
#include "lib.h"
#include "array.h"
#include "mail-namespace.h"
#include "mail-user.h"

// Creates a user inside its own pool, lets a hook extend it, and later tears it down through the
// table in v, which the hook may have changed. The user record itself lives in that pool, so
// releasing the pool ends the user too. Namespaces hang off the user as a chain sorted by prefix
// length.
struct mail_user_module_register mail_user_module_register = { 0 };
void (*hook_mail_user_created)(struct mail_user *user) = NULL;

struct mail_user *mail_user_init(const char *username, const char *home)
{
	struct mail_user *user;
	pool_t pool;

	if (username == NULL)
		i_panic("mail_user_init(): username is NULL");

	pool = pool_alloconly_create("mail user", 512);
	user = p_new(pool, struct mail_user, 1);
	user->pool = pool;
	user->username = *username == '\0' ? NULL : p_strdup(pool, username);
	user->home = p_strdup(pool, home);
	// Set before the hook runs, so that a hook can save this default and put its own deinit in
	// front.
	user->v.deinit = mail_user_deinit_base;
	array_create(&user->module_contexts, pool, 5);

	if (hook_mail_user_created != NULL)
		hook_mail_user_created(user);
	return user;
}

void mail_user_deinit_base(struct mail_user *user)
{
	// This comes first because the chain's head is stored in the pool.
	mail_namespaces_deinit(&user->namespaces);
	pool_unref(&user->pool);
}

void mail_user_deinit(struct mail_user **_user)
{
	struct mail_user *user = *_user;

	*_user = NULL;
	user->v.deinit(user);
}

void mail_user_add_namespace(struct mail_user *user, struct mail_namespace *ns)
{
	struct mail_namespace **tmp, *next;

	for (; ns != NULL; ns = next) {
		next = ns->next;

		tmp = &user->namespaces;
		// Equal lengths keep their order of arrival: adding a 0 to 0, 6 gives 0, 0, 6 with the new
		// one second.
		while (*tmp != NULL && (*tmp)->prefix_len <= ns->prefix_len)
			tmp = &(*tmp)->next;
		ns->next = *tmp;
		*tmp = ns;
	}
}

int mail_user_try_home_expand(struct mail_user *user, const char **pathp)
{
	const char *path = *pathp;

	if (path[0] != '~' || (path[1] != '\0' && path[1] != '/'))
		return 0;
	if (user->home == NULL)
		return -1;
	*pathp = t_strconcat(user->home, path + 1, NULL);
	return 0;
}

const char *mail_user_home_expand(struct mail_user *user, const char *path)
{
	(void)mail_user_try_home_expand(user, &path);
	return path;
}
