// Mailbox lists in common: location settings, the layout registry, name size limits,
// permissions from the root, the error model, the creation hook and namespace listings.
#include "list-fixture.h"
#include "mail-user.h"
#include "mailbox-list-fs.h"

#include <gmock/gmock.h>

#include <grp.h>

namespace {

// Follows a mailbox list through its life: a location string is parsed into settings, a driver is
// allocated by name, initialised with the settings and a namespace, then queried and freed. Tables
// of cases drive parsing, name sizes and permissions, and error texts are compared literally where
// they are fixed. Several tests alter state that outlives them or their locals, such as the driver
// registry, the creation hook and the fixture's ns, and restore it before they end. The last two
// go wider, listing over two chained namespaces and reaching the list's name checks through the
// storage calls.
struct settings_case {
	const char *data;
	// "root|index|control|inbox|subscriptions|dirname|layout|alt", "-" for NULL
	const char *expected;
	const char *error;
};

// Keeps an unset value apart from an empty one: "/m:INDEX=MEMORY" sets the index directory to "",
// which shows as "/m||-" and not as "/m|-|-".
std::string field(const char *value)
{
	return value == NULL ? "-" : value;
}

TEST_F(ListTest, SettingsParse)
{
	// A trailing slash is dropped unless it is the whole path. Keys are case sensitive, so "index"
	// is unknown. Just "~" and "~/" are expanded; "~user/Mail" passes through as it stands.
	const settings_case cases[] = {
		{ "/m", "/m|-|-|-|-|-|-|-", NULL },
		{ "/m/", "/m|-|-|-|-|-|-|-", NULL },
		{ "/", "/|-|-|-|-|-|-|-", NULL },
		{ "/m:INDEX=MEMORY", "/m||-|-|-|-|-|-", NULL },
		{ "/m:INDEX", "/m||-|-|-|-|-|-", NULL },
		{ "/m:INDEX=/i/:CONTROL=/c:INBOX=/in:SUBSCRIPTIONS=subs:DIRNAME=dn:LAYOUT=fs",
		  "/m|/i|/c|/in|subs|dn|fs|-", NULL },
		{ "/m:ALT=/alt", "/m|-|-|-|-|-|-|/alt", NULL },
		{ "/m:FOO=1", NULL, "Unknown setting: FOO" },
		{ "/m:index=/i", NULL, "Unknown setting: index" },
		{ "~/Mail/", "/home/u/Mail|-|-|-|-|-|-|-", NULL },
		{ "~", "/home/u|-|-|-|-|-|-|-", NULL },
		{ "/m:CONTROL=~/c", "/m|-|/home/u/c|-|-|-|-|-", NULL },
		{ "~user/Mail", "~user/Mail|-|-|-|-|-|-|-", NULL },
	};
	// The parser finds the home directory for "~" through the user of the namespace.
	struct mail_user *user = mail_user_init("u", "/home/u");
	ns.user = user;

	for (const settings_case &c : cases) {
		struct mailbox_list_settings set;
		const char *layout = NULL, *alt = NULL, *error = NULL;

		// Cleared for each case, since a setting that the location does not mention must read as
		// NULL and not keep the value of the case before.
		memset(&set, 0, sizeof(set));
		int ret = mailbox_list_settings_parse(c.data, &set, &ns, &layout, &alt, &error);
		// Failing rows have NULL in expected, so they must not reach the string comparison below.
		if (c.error != NULL) {
			EXPECT_EQ(ret, -1) << c.data;
			EXPECT_STREQ(error, c.error);
			continue;
		}
		ASSERT_EQ(ret, 0) << c.data << ": " << error;
		EXPECT_EQ(field(set.root_dir) + "|" + field(set.index_dir) + "|" +
			  field(set.control_dir) + "|" + field(set.inbox_path) + "|" +
			  field(set.subscription_fname) + "|" + field(set.maildir_name) + "|" +
			  field(layout) + "|" + field(alt), c.expected) << c.data;
	}

	// ALT is only known to callers that ask for it
	struct mailbox_list_settings set;
	const char *layout = NULL, *error = NULL;
	memset(&set, 0, sizeof(set));
	EXPECT_EQ(mailbox_list_settings_parse("/m:ALT=/alt", &set, &ns, &layout, NULL, &error), -1);
	EXPECT_STREQ(error, "Unknown setting: ALT");
	// ns belongs to the fixture and outlives the user, so the pointer is cleared before the user
	// is freed.
	ns.user = NULL;
	mail_user_deinit(&user);
}

TEST_F(ListTest, SettingsParseWithoutHome)
{
	struct mail_user *user = mail_user_init("u", NULL);
	ns.user = user;
	struct mailbox_list_settings set;
	const char *layout = NULL, *error = NULL;

	memset(&set, 0, sizeof(set));
	// The message says which part needed the home directory, the root here and INDEX below, and
	// repeats the whole location.
	EXPECT_EQ(mailbox_list_settings_parse("~/Mail", &set, &ns, &layout, NULL, &error), -1);
	EXPECT_STREQ(error, "Home directory not set, can't expand ~/ for mail root dir in: ~/Mail");
	memset(&set, 0, sizeof(set));
	EXPECT_EQ(mailbox_list_settings_parse("/m:INDEX=~/i", &set, &ns, &layout, NULL, &error),
		  -1);
	EXPECT_STREQ(error, "Home directory not set, can't expand ~/ for INDEX in: /m:INDEX=~/i");
	ns.user = NULL;
	mail_user_deinit(&user);
}

TEST_F(ListTest, Registry)
{
	struct mailbox_list *l;
	const char *error;

	EXPECT_EQ(mailbox_list_alloc("nosuch", &l, &error), -1);
	EXPECT_STREQ(error, "Unknown mailbox list driver: nosuch");
	// names are matched without regard to case
	ASSERT_EQ(mailbox_list_alloc("FS", &l, &error), 0);
	// The list reports the driver's own spelling, not the "FS" that was asked for.
	EXPECT_STREQ(mailbox_list_get_driver_name(l), "fs");
	EXPECT_EQ(mailbox_list_get_hierarchy_sep(l), '/');
	// A list that was allocated but never initialised can be freed as well.
	mailbox_list_deinit(l);

	// The death test runs in a child process, so the fatal exit leaves the registry of this
	// process as it was.
	EXPECT_EXIT(mailbox_list_register(&fs_mailbox_list), ::testing::ExitedWithCode(89),
		    exact_re("Fatal: mailbox_list_register(fs): duplicate driver"));
	// This call runs in the test process itself, so the driver is already gone when the next child
	// tries to remove it again.
	mailbox_list_unregister(&fs_mailbox_list);
	EXPECT_EXIT(mailbox_list_unregister(&fs_mailbox_list), ::testing::ExitedWithCode(89),
		    exact_re("Fatal: mailbox_list_unregister(fs): unknown driver"));
	// The registry is shared by the whole process, and other tests allocate "fs".
	mailbox_list_register(&fs_mailbox_list);
}

TEST(MailboxListNames, TooLarge)
{
	// Two limits show here: 200 bytes for one level and 20 levels. a to t are 20 levels and pass,
	// u is the 21st. The length counts per level, so a long middle part is enough for a refusal.
	const struct {
		std::string name;
		bool too_large;
	} cases[] = {
		{ "", false },
		{ std::string(200, 'a'), false },
		{ std::string(201, 'a'), true },
		{ "x/" + std::string(201, 'a') + "/y", true },
		{ "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t", false },
		{ "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u", true },
		// another separator: one level
		{ "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u", false },
	};
	for (const auto &c : cases)
		EXPECT_EQ(mailbox_list_name_is_too_large(c.name.c_str(), '/'), c.too_large)
			<< c.name.substr(0, 30);
}

// Runs at most one lookup per list and caches it; the group must be foreign to the process.
TEST_F(ListTest, PermissionsFromRoot)
{
	const gid_t foreign = TEST_UNPRIV_GID;
	// A file mode is the root's mode without the execute bits: 0750 gives 0640. The group is -1,
	// for no change, when the setgid bit already passes it on, when the group has no access, or
	// when it is the process's own.
	const struct {
		mode_t mode;
		gid_t group;
		mode_t file_mode;
		gid_t file_gid;
		mode_t dir_mode;
	} cases[] = {
		{ 02770, foreign, 0660, (gid_t)-1, 0770 },
		{ 0750, foreign, 0640, foreign, 0750 },
		{ 0700, foreign, 0600, (gid_t)-1, 0700 },
		{ 0755, foreign, 0644, foreign, 0755 },
		{ 0770, getegid(), 0660, (gid_t)-1, 0770 },
	};
	// If the process already ran with this group, the rows that expect a group change could not
	// hold.
	ASSERT_NE(getegid(), foreign);

	for (const auto &c : cases) {
		// The -1 leaves the owner alone. Handing a directory to a group the process is not in
		// takes privileges, and without them the test stops here.
		ASSERT_EQ(chown(root.c_str(), (uid_t)-1, c.group), 0);
		ASSERT_EQ(chmod(root.c_str(), c.mode), 0);
		// A new list for each row, as a list keeps the first answer it found.
		struct mailbox_list *l = make_list("fs", root);
		mode_t mode, dir_mode;
		gid_t gid, dir_gid;

		mailbox_list_get_permissions(l, &mode, &gid);
		mailbox_list_get_dir_permissions(l, &dir_mode, &dir_gid);
		EXPECT_EQ(mode, c.file_mode) << std::oct << c.mode;
		EXPECT_EQ(gid, c.file_gid) << std::oct << c.mode;
		EXPECT_EQ(dir_mode, c.dir_mode) << std::oct << c.mode;
		EXPECT_EQ(dir_gid, c.file_gid);

		// cached: a changed root does not change the answer
		ASSERT_EQ(chmod(root.c_str(), 0700), 0);
		mailbox_list_get_permissions(l, &mode, &gid);
		EXPECT_EQ(mode, c.file_mode);
	}
}

TEST_F(ListTest, PermissionsOfMissingRootAreLookedUpAgain)
{
	std::string late = tmp / "late";
	// The debug flag is needed for the info lines that show when a lookup took place.
	struct mailbox_list *l = make_list("fs", late, MAILBOX_LIST_FLAG_DEBUG);
	mode_t mode;
	gid_t gid;
	log_capture logs;

	// Without a root the answer falls back to private files, 0600, and no group.
	mailbox_list_get_permissions(l, &mode, &gid);
	EXPECT_EQ(mode, 0600u);
	EXPECT_EQ(gid, (gid_t)-1);
	ASSERT_EQ(logs.infos.size(), 1u);
	EXPECT_EQ(logs.infos[0], "Namespace : Permission lookup failed from " + late);

	ASSERT_EQ(mkdir(late.c_str(), 0755), 0);
	// mkdir() is subject to the umask; chmod() makes the mode exactly 0755.
	ASSERT_EQ(chmod(late.c_str(), 0755), 0);
	// The same list is asked again: the fallback must not have been cached, or this would still be
	// 0600.
	mailbox_list_get_permissions(l, &mode, &gid);
	EXPECT_EQ(mode, 0644u);
	ASSERT_EQ(logs.infos.size(), 2u);
	EXPECT_EQ(logs.infos[1], "Namespace : Using permissions from " + late +
		  ": mode=0644 gid=-1");
}

TEST_F(ListTest, DirPermissionsAddExecuteBits)
{
	// A class that may read or write the root also gets the execute bit, without which a directory
	// cannot be entered. 0720 becomes 0730 and 0702 becomes 0703, while a class with no rights
	// stays at 0.
	const struct {
		mode_t root_mode, dir_mode;
	} cases[] = {
		{ 0700, 0700 }, { 0770, 0770 }, { 0755, 0755 }, { 0720, 0730 }, { 0702, 0703 },
	};
	for (const auto &c : cases) {
		ASSERT_EQ(chmod(root.c_str(), c.root_mode), 0);
		struct mailbox_list *l = make_list("fs", root);
		mode_t mode;
		gid_t gid;
		mailbox_list_get_dir_permissions(l, &mode, &gid);
		EXPECT_EQ(mode, c.dir_mode) << std::oct << c.root_mode;
	}
}

TEST_F(ListTest, Errors)
{
	struct mailbox_list *l = make_list("fs", root);
	enum mail_error error;

	// With no error stored there is still a text to show, paired with MAIL_ERROR_NONE.
	EXPECT_STREQ(mailbox_list_get_last_error(l, &error), "Unknown internal list error");
	EXPECT_EQ(error, MAIL_ERROR_NONE);

	mailbox_list_set_error(l, MAIL_ERROR_NOTFOUND, "gone");
	EXPECT_STREQ(mailbox_list_get_last_error(l, &error), "gone");
	EXPECT_EQ(error, MAIL_ERROR_NOTFOUND);

	// The call reads errno, so it has to be set directly before. It returns true if it could turn
	// the value into a user error, as with EACCES, and false for EIO.
	errno = EACCES;
	EXPECT_TRUE(mailbox_list_set_error_from_errno(l));
	EXPECT_STREQ(mailbox_list_get_last_error(l, &error), "Permission denied");
	EXPECT_EQ(error, MAIL_ERROR_PERM);
	errno = EIO;
	EXPECT_FALSE(mailbox_list_set_error_from_errno(l));
	EXPECT_EQ(error, MAIL_ERROR_PERM);

	log_capture logs;
	errno = EIO;
	// %m stands for the text of errno. The path and the reason go to the log, and the user gets a
	// general message with a time stamp.
	mailbox_list_set_critical(l, "read(%s) failed: %m", "/x");
	ASSERT_EQ(logs.errors.size(), 1u);
	EXPECT_EQ(logs.errors[0], "read(/x) failed: " + std::string(strerror(EIO)));
	EXPECT_THAT(mailbox_list_get_last_error(l, &error),
		    ::testing::MatchesRegex("Internal error occurred\\. Refer to server log for "
					    "more information\\. \\[[0-9]{4}-[0-9]{2}-[0-9]{2} "
					    "[0-9]{2}:[0-9]{2}:[0-9]{2}\\]"));
	EXPECT_EQ(error, MAIL_ERROR_TEMP);

	// a path lookup starts afresh
	(void)mailbox_list_get_path(l, "a", MAILBOX_LIST_PATH_TYPE_MAILBOX);
	EXPECT_STREQ(mailbox_list_get_last_error(l, &error), "Unknown internal list error");
	EXPECT_EQ(error, MAIL_ERROR_NONE);
}

// The hook is a bare function pointer without a context argument, so what it sees is handed to the
// test through these variables.
static struct mailbox_list *hooked_list;
static enum mail_storage_flags hooked_flags;
static void (*next_hook)(struct mailbox_list *list);

static void list_created_hook(struct mailbox_list *list)
{
	hooked_list = list;
	// The value is copied here because the pointer is good just while the list is being created;
	// it is NULL once mailbox_list_init() has returned.
	hooked_flags = *list->set.mail_storage_flags;
	// Passes the call on to the hook that was installed before, so that replacing it does not cut
	// it off.
	if (next_hook != NULL)
		next_hook(list);
}

TEST_F(ListTest, InitCopiesSettingsAndCallsHook)
{
	struct mailbox_list_settings set;
	struct mailbox_list *l;
	const char *error;
	enum mail_storage_flags flags = MAIL_STORAGE_FLAG_DEBUG;
	enum file_lock_method lock = FILE_LOCK_METHOD_FLOCK;
	// A writable array, so that the test can change the string after the list was made.
	char root_copy[] = "/m";

	memset(&set, 0, sizeof(set));
	set.root_dir = root_copy;
	set.index_dir = "/m";
	set.control_dir = "/c";
	set.subscription_fname = "subscriptions";
	set.mail_storage_flags = &flags;
	set.lock_method = &lock;
	ASSERT_EQ(mailbox_list_alloc("fs", &l, &error), 0);

	// The old hook is kept for chaining and put back right after init, so that lists made by other
	// tests do not come through here.
	next_hook = hook_mailbox_list_created;
	hook_mailbox_list_created = list_created_hook;
	log_capture logs;
	mailbox_list_init(l, &ns, &set, MAILBOX_LIST_FLAG_DEBUG);
	hook_mailbox_list_created = next_hook;
	// The caller's string is now "/x". The list still says "/m" below, so it must hold its own
	// copy.
	root_copy[1] = 'x';

	EXPECT_EQ(hooked_list, l);
	EXPECT_EQ(hooked_flags, MAIL_STORAGE_FLAG_DEBUG);
	EXPECT_EQ(l->set.mail_storage_flags, nullptr);
	EXPECT_EQ(l->set.lock_method, nullptr);
	EXPECT_STREQ(l->set.root_dir, "/m");
	// the same as the root: not separate
	EXPECT_EQ(l->set.index_dir, nullptr);
	EXPECT_STREQ(l->set.control_dir, "/c");
	EXPECT_EQ(mailbox_list_get_namespace(l), &ns);
	EXPECT_EQ(mailbox_list_get_flags(l), MAILBOX_LIST_FLAG_DEBUG);
	// The index directory is logged as empty because it equals the root and was dropped.
	EXPECT_EQ(logs.infos, (std::vector<std::string>{ "fs: root=/m, index=, control=/c, inbox=" }));
	mailbox_list_deinit(l);
}

TEST_F(ListTest, ListingOverNamespaces)
{
	std::string other = tmp / "other";
	ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
	ASSERT_EQ(mkdir((other + "/x").c_str(), 0700), 0);
	make_tree({ "a/" });
	// Gives ns its list. The test works through the namespace and has no further use for the
	// pointer.
	struct mailbox_list *first = make_list("fs", root);
	(void)first;

	struct mail_namespace ns2 {};
	ns2.prefix = "Other/";
	ns2.flags = NAMESPACE_FLAG_LIST;
	struct mailbox_list_settings set;
	struct mailbox_list *second;
	const char *error, *layout = NULL;
	memset(&set, 0, sizeof(set));
	ASSERT_EQ(mailbox_list_settings_parse(other.c_str(), &set, &ns2, &layout, NULL, &error), 0);
	set.subscription_fname = "subscriptions";
	ASSERT_EQ(mailbox_list_alloc("fs", &second, &error), 0);
	mailbox_list_init(second, &ns2, &set, (enum mailbox_list_flags)0);
	second->v.iter_is_mailbox = fake_iter_is_mailbox;
	lists.push_back(second);
	ns2.list = second;
	ns.next = &ns2;

	const char *patterns[] = { "*", NULL };
	struct mailbox_list_iterate_context *iter =
		mailbox_list_iter_init_namespaces(&ns, patterns, (enum mailbox_list_iter_flags)0);
	std::vector<std::string> names;
	const struct mailbox_info *info;
	// The number tells which namespace a name came from. Without the virtual names flag x is
	// listed bare, not as "Other/x".
	while ((info = mailbox_list_iter_next(iter)) != NULL)
		names.push_back(std::string(info->ns == &ns ? "1:" : "2:") + info->name);
	// The result of the whole listing comes from deinit, as a NULL from the iterator means the end
	// as well as a failure.
	EXPECT_EQ(mailbox_list_iter_deinit(&iter), 0);
	EXPECT_EQ(iter, nullptr);
	// The namespaces are listed one after the other in chain order, so no sorting is needed.
	EXPECT_EQ(names, (std::vector<std::string>{ "1:a", "1:INBOX", "2:x" }));

	// one failing namespace fails the whole listing, the others still list
	ASSERT_EQ(rmdir((root + "/a").c_str()), 0);
	make_tree({ "failing/" });
	iter = mailbox_list_iter_init_namespaces(&ns, patterns, (enum mailbox_list_iter_flags)0);
	names.clear();
	while ((info = mailbox_list_iter_next(iter)) != NULL)
		names.push_back(info->name);
	EXPECT_EQ(mailbox_list_iter_deinit(&iter), -1);
	// The failing namespace yields nothing at all, not even its INBOX, and the error shows just in
	// the result of deinit.
	EXPECT_EQ(names, (std::vector<std::string>{ "x" }));
	// ns2 is a local variable, so ns must let go of it before the function returns.
	ns.next = NULL;
}

// The road of a Sieve fileinto: a mailbox name from a script reaches the storage facade,
// whose name checks are the layout's; nothing may be created outside the root.
TEST_F(ListTest, StorageFacadeRefusesHostileNames)
{
	const char *const layouts[] = { "fs", "maildir++", "imapdir" };
	const std::string hostile[] = {
		"../x", "a/../../x", "~root/x", "/tmp/x", "..", "a\nb", "a\rb",
		std::string(100000, 'x'),
	};
	fake_class_config cfg;
	add_class(cfg);
	struct mail_user *user = mail_user_init("tester", NULL);
	// Taken from the whole temporary directory rather than the mail root, so that something
	// created beside the root would show as well.
	std::set<std::string> before = tree_snapshot(tmp.path());

	for (const char *layout : layouts) {
		// Each layout gets a namespace of its own, which is freed at the end of the round, as the
		// layout is fixed when the storage is created.
		struct mail_namespace *sns = mail_namespaces_init_empty(user);
		const char *error;
		// The layout is picked by the LAYOUT key of the location, the way a configured mail
		// location would do it.
		ASSERT_EQ(mail_storage_create(sns, "fake", (root + ":LAYOUT=" + layout).c_str(),
					      (enum mail_storage_flags)0, FILE_LOCK_METHOD_FCNTL,
					      &error), 0) << error;
		EXPECT_STREQ(mailbox_list_get_driver_name(sns->list), layout);

		for (const std::string &name : hostile) {
			enum mail_error merror;

			EXPECT_EQ(mail_storage_mailbox_create(sns->storage, name.c_str(), false), -1)
				<< layout << " " << name.substr(0, 20);
			// The text and the error code are the same for the three layouts, and they blame the
			// name, not the server.
			EXPECT_STREQ(mail_storage_get_last_error(sns->storage, &merror),
				     "Invalid mailbox name");
			EXPECT_EQ(merror, MAIL_ERROR_PARAMS);
			// The 100000 byte name is tried for creation alone; the short ones go on to be opened
			// too.
			if (name.size() > 4096)
				continue;
			EXPECT_EQ(mailbox_open(sns->storage, name.c_str(), NULL,
					       (enum mailbox_open_flags)0), nullptr)
				<< layout << " " << name;
			EXPECT_STREQ(mail_storage_get_last_error(sns->storage, &merror),
				     "Invalid mailbox name");
		}
		mail_namespaces_deinit(&user->namespaces);
	}
	// Compared once after the three layouts, so a stray directory from any of them fails the test.
	EXPECT_EQ(tree_snapshot(tmp.path()), before);
	mail_user_deinit(&user);
}

}
