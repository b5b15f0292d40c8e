// Mail users: a user's name, home directory and chain of namespaces, in one pool.
// Home expansion reports a missing home as -1; a NULL user name panics.
#ifndef MAIL_USER_H
#define MAIL_USER_H

#include "lib.h"
#include "array.h"
#include "module-context.h"

struct mail_user;
struct mail_namespace;

struct mail_user_vfuncs {
	void (*deinit)(struct mail_user *user);
};

struct mail_user_module_register {
	unsigned int id;
};

union mail_user_module_context {
	struct mail_user_vfuncs super;
	struct mail_user_module_register *reg;
};
ARRAY_DEFINE_TYPE(mail_user_module_context, union mail_user_module_context *);

struct mail_user {
	pool_t pool;
	struct mail_user_vfuncs v;

	// NULL when given empty
	const char *username;
	// NULL when not known
	const char *home;

	// ordered by prefix length, shorter first
	struct mail_namespace *namespaces;

	ARRAY_TYPE(mail_user_module_context) module_contexts;
};

extern struct mail_user_module_register mail_user_module_register;

// Called with each new user.
extern void (*hook_mail_user_created)(struct mail_user *user);

struct mail_user *mail_user_init(const char *username, const char *home);
void mail_user_deinit(struct mail_user **user);
// The default deinit: the namespaces, then the pool.
void mail_user_deinit_base(struct mail_user *user);

// Inserts the chain beginning at ns, keeping the order by prefix length.
void mail_user_add_namespace(struct mail_user *user, struct mail_namespace *ns);

// "~" and "~/..." become the home directory; other paths stay. 0, or -1
// without a home directory (*path unchanged).
int mail_user_try_home_expand(struct mail_user *user, const char **path);
const char *mail_user_home_expand(struct mail_user *user, const char *path);

#endif
