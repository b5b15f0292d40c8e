// Fuzz target: the input is a mailbox name of a shared namespace whose prefix is "shared/%u/"
// and whose location is "nyrel:<dir>/a/b/users/%u". The name is checked, looked up and
// opened as a delivery would; whatever user name it holds, nothing may appear on disk
// outside <dir>/a/b/users, and no name of an unacceptable user may make a namespace.
#include "lib.h"
#include "ioloop.h"
#include "hostpid.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mailbox-list-fs.h"
#include "nyrel-storage.h"
#include "shared-storage.h"
#include "fuzz-common.h"

#include <dirent.h>
#include <string>

namespace {

struct fuzz_state {
	std::string dir;
	struct ioloop *ioloop;
};

struct fuzz_state *fuzz_init(void)
{
	static struct fuzz_state state;
	if (!state.dir.empty())
		return &state;

	fuzz_lib_init();
	hostpid_init();
	state.dir = fuzz_temp_dir("fuzz-shared-namespace");
	state.ioloop = io_loop_create();
	mail_storage_init();
	mailbox_list_register(&fs_mailbox_list);
	mailbox_list_register(&shared_mailbox_list);
	mail_storage_class_register(&nyrel_storage);
	mail_storage_class_register(&shared_storage);
	check(mkdir((state.dir + "/a").c_str(), 0700) == 0);
	check(mkdir((state.dir + "/a/b").c_str(), 0700) == 0);
	return &state;
}

// The one entry of a directory, "" when it has none, "*" when it has more.
std::string only_entry(const std::string &path)
{
	std::string found;
	DIR *dir = opendir(path.c_str());

	check(dir != NULL);
	while (struct dirent *d = readdir(dir)) {
		if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
			continue;
		found = found.empty() ? d->d_name : "*";
	}
	check(closedir(dir) == 0);
	return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct fuzz_state *state = fuzz_init();
	std::string name((const char *)data, strnlen((const char *)data, size));
	const std::string location = "nyrel:" + state->dir + "/a/b/users/%u";
	const char *error;

	struct mail_user *user = mail_user_init("me", state->dir.c_str());
	struct mail_namespace *ns = p_new(user->pool, struct mail_namespace, 1);
	ns->type = NAMESPACE_SHARED;
	ns->user = user;
	ns->sep = '/';
	ns->prefix = "shared/%u/";
	check(mail_storage_create(ns, "shared", location.c_str(), (enum mail_storage_flags)0,
				  FILE_LOCK_METHOD_FCNTL, &error) == 0);
	mail_user_add_namespace(user, ns);

	T_BEGIN {
		const char *vname = t_strconcat("shared/", name.c_str(), NULL);
		bool valid = mailbox_list_is_valid_existing_name(ns->list, name.c_str());
		struct mail_namespace *found = mail_namespace_find(user->namespaces, &vname);
		check(found == ns);
		struct mailbox *box = mailbox_open(ns->storage, vname, NULL,
						   MAILBOX_OPEN_FAST);
		// the checks make nothing; only an open does, and only for a name they took
		check(box == NULL || valid);
		if (box != NULL)
			(void)mailbox_close(&box);
		if (!valid)
			check(user->namespaces->next == NULL);
	} T_END;
	mail_user_deinit(&user);
	index_storage_destroy_unrefed();

	check(only_entry(state->dir) == "a");
	check(only_entry(state->dir + "/a") == "b");
	std::string users = only_entry(state->dir + "/a/b");
	check(users == "" || users == "users");
	return 0;
}
