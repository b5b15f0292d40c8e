// Tests of the storage facade: the class registry, storage creation from mail locations
// (syntax, keys, drivers, autodetection, exact error texts), the storage settings of the
// environment, storage errors, the mailbox, transaction, save, copy and sync facades,
// saved-result searches and GUIDs.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "hostpid.h"
#include "mail-index.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mail-search-build.h"
#include "search-fixture.h"
#include "storage-fixture.h"

#include <gtest/gtest.h>

namespace {

// Drives the storage facade on top of fake storage classes, from choosing a class for a mail
// location to saving, copying, syncing and searching in mailboxes. SetUp registers two classes:
// "fake", which works, and "other", which recognizes its prefix but can't be created. create()
// makes a new namespace for each attempt and leaves either a storage or an error text in the
// fixture. Tests that aren't about creation use create_storage() and open_mailbox() instead.
// Objects are ended from the inside out: mails and save contexts, then transactions, then
// mailboxes.
class MailStorageTest : public StorageTest {
protected:
	void SetUp() override
	{
		StorageTest::SetUp();
		fake_class_config fake, other;
		fake.autodetect_prefix = "/fakeroot";
		other.name = "other";
		other.create_error = "Can't find mail";
		other.autodetect_prefix = "/otherroot";
		// The order counts: autodetection tries "fake" first, and the Registry test finds it in
		// classes[0].
		add_class(fake);
		add_class(other);
	}

	// 0 or -1 with the error text; the storage stays in storage/ns.
	int create(const char *driver, const char *location,
		   enum mail_storage_flags flags = (enum mail_storage_flags)0,
		   const char *home = "/tmp/filtrun-home")
	{
		// Hides the member of the same name, which is why the copy below goes through this->.
		const char *error;

		// The user is kept between calls, so home matters just for the call that creates it. A
		// test that wants another home has to release the user first.
		if (user == NULL)
			user = mail_user_init("tester", home);
		// Set even when creation fails, so tests can check that the namespace was left without a
		// storage.
		ns = mail_namespaces_init_empty(user);
		if (mail_storage_create(ns, driver, location, flags, FILE_LOCK_METHOD_FCNTL,
					&error) < 0) {
			// Copied into the fixture's string, so the text stays available after this call
			// returns.
			this->error = error;
			return -1;
		}
		storage = ns->storage;
		return 0;
	}

	struct mail_namespace *ns = NULL;
	std::string error;
};

struct location_case {
	const char *driver, *location;
	// NULL: created
	const char *error;
	// Both are read for successful rows alone, so the error rows leave them out.
	const char *class_name = NULL, *data = NULL;
	// True for rows whose location names its driver before the colon.
	bool no_autodetection = false;
};

TEST_F(MailStorageTest, CreateFromLocation)
{
	// A driver prefix is made of letters or digits followed by a colon, so ":/tmp/a" and "fa-ke:"
	// count as plain paths that no class recognizes. An explicit driver argument takes the
	// location as it is: in "other:/tmp" the part after the colon is then read as a setting.
	// Setting keys are case sensitive, unlike driver names. An empty and a NULL location both
	// start autodetection.
	static const location_case cases[] = {
		{ NULL, "fake:/tmp/a", NULL, "fake", "/tmp/a", true },
		{ NULL, "FAKE:/tmp/a", NULL, "fake", "/tmp/a", true },
		{ NULL, "fake:/tmp/a:INDEX=MEMORY:CONTROL=/tmp/c", NULL,
		  "fake", "/tmp/a:INDEX=MEMORY:CONTROL=/tmp/c", true },
		{ NULL, "/fakeroot/x", NULL, "fake", "/fakeroot/x", false },
		{ "fake", "/tmp/a", NULL, "fake", "/tmp/a", false },
		{ NULL, "nosuch:/tmp/a", "Unknown mail storage driver nosuch" },
		{ NULL, "/otherroot/x", "other: Can't find mail" },
		{ "other", "/tmp/a", "other: Can't find mail" },
		{ NULL, ":/tmp/a",
		  "Ambiguous mail location setting, don't know what to do with it: "
		  ":/tmp/a (try prefixing it with mbox: or maildir:)" },
		{ NULL, "fake",
		  "Ambiguous mail location setting, don't know what to do with it: "
		  "fake (try prefixing it with mbox: or maildir:)" },
		{ NULL, "/tmp/a",
		  "Ambiguous mail location setting, don't know what to do with it: "
		  "/tmp/a (try prefixing it with mbox: or maildir:)" },
		{ NULL, "fa-ke:/tmp/a",
		  "Ambiguous mail location setting, don't know what to do with it: "
		  "fa-ke:/tmp/a (try prefixing it with mbox: or maildir:)" },
		{ "fake", "other:/tmp", "fake: Unknown setting: /tmp" },
		{ NULL, "fake:/tmp/a:FOO=1", "fake: Unknown setting: FOO" },
		{ NULL, "fake:/tmp/a:index=x", "fake: Unknown setting: index" },
		{ NULL, "fake:/tmp/a:ALT=/x", "fake: Unknown setting: ALT" },
		{ NULL, "fake:/tmp/a:LAYOUT=nosuch", "fake: Unknown mailbox list driver: nosuch" },
		{ NULL, "fake:", "fake: Root mail directory not given" },
		{ NULL, "", "Mail storage autodetection failed with home=/tmp/filtrun-home" },
		{ NULL, NULL, "Mail storage autodetection failed with home=/tmp/filtrun-home" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.location == NULL ? "(null)" : c.location);
		int ret = create(c.driver, c.location);
		if (c.error != NULL) {
			EXPECT_EQ(ret, -1);
			EXPECT_EQ(error, c.error);
			// A failed creation must not leave a half-made storage in the namespace.
			EXPECT_EQ(ns->storage, nullptr);
			continue;
		}
		ASSERT_EQ(ret, 0) << error;
		EXPECT_STREQ(storage->name, c.class_name);
		EXPECT_EQ(*fake_storage_get(storage)->create_data, c.data);
		// Naming the driver in the location sets the flag. A recognized path doesn't, and neither
		// does the driver argument.
		EXPECT_EQ((storage->flags & MAIL_STORAGE_FLAG_NO_AUTODETECTION) != 0,
			  c.no_autodetection);
		EXPECT_EQ(storage->ns, ns);
		EXPECT_EQ(storage->storage_class, mail_storage_find_class(c.class_name));
		EXPECT_NE(storage->callbacks, nullptr);
		EXPECT_EQ(mail_storage_get_namespace(storage), ns);
		EXPECT_EQ(mail_storage_get_list(storage), ns->list);
		// Destroyed through the namespace's pointer, as the next row gets a new namespace and
		// storage.
		mail_storage_destroy(&ns->storage);
	}
}

struct key_case {
	const char *location;
	// A pointer to the checked member, so one loop can test different settings of the list.
	const char *mailbox_list_settings::*field;
	const char *value;
};

TEST_F(MailStorageTest, LocationKeysReachTheList)
{
	// Trailing slashes are removed and "~" is replaced by the home directory. MEMORY, or INDEX
	// without a value, gives an empty index directory, meaning no index on disk. An index
	// directory equal to the root is dropped to NULL.
	static const key_case cases[] = {
		{ "fake:/tmp/a/", &mailbox_list_settings::root_dir, "/tmp/a" },
		{ "fake:~", &mailbox_list_settings::root_dir, "/tmp/filtrun-home" },
		{ "fake:/tmp/a:INBOX=/var/mail/u", &mailbox_list_settings::inbox_path, "/var/mail/u" },
		{ "fake:/tmp/a:INDEX=/tmp/i/", &mailbox_list_settings::index_dir, "/tmp/i" },
		{ "fake:/tmp/a:INDEX=MEMORY", &mailbox_list_settings::index_dir, "" },
		{ "fake:/tmp/a:INDEX", &mailbox_list_settings::index_dir, "" },
		{ "fake:/tmp/a:INDEX=/tmp/a", &mailbox_list_settings::index_dir, NULL },
		{ "fake:/tmp/a:CONTROL=~/ctl", &mailbox_list_settings::control_dir,
		  "/tmp/filtrun-home/ctl" },
		{ "fake:/tmp/a:SUBSCRIPTIONS=subs", &mailbox_list_settings::subscription_fname, "subs" },
		{ "fake:/tmp/a:DIRNAME=mbox", &mailbox_list_settings::maildir_name, "mbox" },
		{ "fake:/tmp/a:LAYOUT=fakelist:DIRNAME=x", &mailbox_list_settings::maildir_name, "x" },
	};

	for (const auto &c : cases) {
		ASSERT_EQ(create(NULL, c.location), 0) << c.location << ": " << error;
		// Reads the setting from the created list and not from the parser, so the whole way from
		// location to list is covered.
		const char *value = storage->list->set.*c.field;
		if (c.value == NULL)
			EXPECT_EQ(value, nullptr) << c.location;
		else
			EXPECT_STREQ(value, c.value) << c.location;
		EXPECT_STREQ(mailbox_list_get_driver_name(storage->list), "fakelist");
		mail_storage_destroy(&ns->storage);
	}
}

TEST_F(MailStorageTest, AutodetectionFailureWithoutHome)
{
	log_capture log;

	ASSERT_EQ(create(NULL, "", MAIL_STORAGE_FLAG_DEBUG, NULL), -1);
	EXPECT_EQ(error, "Mail storage autodetection failed with home=(not set)");
	// With the debug flag each class that fails during autodetection logs one line, in the order
	// of registration.
	ASSERT_EQ(log.infos.size(), 2u);
	EXPECT_EQ(log.infos[0], "fake: Couldn't create mail storage : Root mail directory not given");
	EXPECT_EQ(log.infos[1], "other: Couldn't create mail storage : Can't find mail");

	// Releases the user so that the next create() makes one with the new home, here an empty
	// string.
	mail_user_deinit(&user);
	ASSERT_EQ(create(NULL, "", (enum mail_storage_flags)0, ""), -1);
	EXPECT_EQ(error, "Mail storage autodetection failed with home=(not set)");
	// Still two lines: without the debug flag the attempts add nothing to the log.
	EXPECT_EQ(log.infos.size(), 2u);
}

TEST_F(MailStorageTest, NamespaceTakesStorage)
{
	// Has to be set before creation, because the namespace takes its separators from the list at
	// that time.
	fake_list_sep = '/';
	ASSERT_EQ(create(NULL, "fake:~/Mail/:CONTROL=/tmp/ctl:INDEX=MEMORY"), 0) << error;
	EXPECT_EQ(ns->storage, storage);
	EXPECT_EQ(ns->list, storage->list);
	EXPECT_EQ(ns->real_sep, '/');
	EXPECT_EQ(ns->sep, '/');
	EXPECT_STREQ(ns->sep_str, "/");
	EXPECT_EQ(mail_storage_get_hierarchy_sep(storage), '/');

	// Starts as true so that the check below proves the call wrote false.
	bool is_file = true;
	EXPECT_STREQ(mail_storage_get_mailbox_path(storage, "", &is_file),
		     "/tmp/filtrun-home/Mail");
	EXPECT_FALSE(is_file);
	EXPECT_STREQ(mail_storage_get_mailbox_path(storage, "a/b", &is_file),
		     "/tmp/filtrun-home/Mail/a/b");
	EXPECT_STREQ(mail_storage_get_mailbox_control_dir(storage, "x"), "/tmp/ctl/x");
	// An index kept in memory has no directory, so the path is empty and not based on the root.
	EXPECT_STREQ(mail_storage_get_mailbox_index_dir(storage, "x"), "");
}

TEST_F(MailStorageTest, MailboxIsFile)
{
	fake_class_config cfg;
	cfg.name = "filebox";
	// The path function has to report this property of the class; "fake" in the test above reports
	// the opposite.
	cfg.mailbox_is_file = true;
	add_class(cfg);

	ASSERT_EQ(create(NULL, "filebox:/tmp/a"), 0) << error;
	bool is_file = false;
	EXPECT_STREQ(mail_storage_get_mailbox_path(storage, "x", &is_file), "/tmp/a/x");
	EXPECT_TRUE(is_file);
}

TEST_F(MailStorageTest, KeywordMaxLength)
{
	// Without the variable the limit is 50. Text that isn't a number counts as 0 and doesn't fall
	// back to the default.
	static const struct {
		const char *value;
		unsigned int len;
	} cases[] = { { NULL, 50 }, { "12", 12 }, { "abc", 0 }, { "0", 0 } };

	for (const auto &c : cases) {
		// One guard per row, so the variable is restored before the next row sets its own.
		env_guard env2;
		if (c.value == NULL)
			env2.unset("MAIL_MAX_KEYWORD_LENGTH");
		else
			env2.set("MAIL_MAX_KEYWORD_LENGTH", c.value);
		// The limit is read when the storage is created, so each row needs a new one.
		ASSERT_EQ(create(NULL, "fake:/tmp/a"), 0);
		EXPECT_EQ(storage->keyword_max_len, c.len) << (c.value ? c.value : "unset");
		mail_storage_destroy(&ns->storage);
	}
}

static struct mail_storage *hooked_storage;
// The hook that was installed before, called at the end of ours so that the chain isn't broken.
static void (*prev_storage_hook)(struct mail_storage *);
static void storage_created_hook(struct mail_storage *storage)
{
	hooked_storage = storage;
	if (prev_storage_hook != NULL)
		prev_storage_hook(storage);
}

TEST_F(MailStorageTest, CreatedHook)
{
	prev_storage_hook = hook_mail_storage_created;
	hook_mail_storage_created = storage_created_hook;
	hooked_storage = NULL;
	EXPECT_EQ(create(NULL, "fake:/tmp/a"), 0);
	EXPECT_EQ(hooked_storage, storage);
	mail_storage_destroy(&ns->storage);
	// Cleared so that the failed creation below can be seen not to call the hook.
	hooked_storage = NULL;
	EXPECT_EQ(create(NULL, "nosuch:/tmp/a"), -1);
	EXPECT_EQ(hooked_storage, nullptr);
	// The hook is a global, so it goes back to the old value before the test ends.
	hook_mail_storage_created = prev_storage_hook;
}

static unsigned int class_inits, class_deinits;
static void count_class_init(void) { class_inits++; }
static void count_class_deinit(void) { class_deinits++; }

TEST_F(MailStorageTest, Registry)
{
	fake_class_config cfg;
	cfg.name = "Third";
	// Slot 2, because the fixture already uses the first two for its own classes.
	struct mail_storage *cls = fake_storage_class(2, cfg);
	// Set before registration, since registering is what calls class_init.
	cls->v.class_init = count_class_init;
	cls->v.class_deinit = count_class_deinit;
	class_inits = class_deinits = 0;

	mail_storage_class_register(cls);
	EXPECT_EQ(class_inits, 1u);
	EXPECT_EQ(mail_storage_find_class("third"), cls);
	EXPECT_EQ(mail_storage_find_class("fake"), classes[0]);
	// A part of a name isn't enough to find a class, although case is ignored.
	EXPECT_EQ(mail_storage_find_class("fak"), nullptr);
	mail_storage_class_unregister(cls);
	EXPECT_EQ(class_deinits, 1u);
	EXPECT_EQ(mail_storage_find_class("third"), nullptr);
	EXPECT_EQ(mail_storage_find_class("other"), classes[1]);

	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(mail_storage_find_class(NULL), "assertion failed");
}

TEST_F(MailStorageTest, ListFlags)
{
	// Just these storage flags have a counterpart for the mailbox list. Flushing the storage over
	// NFS maps to the list's single NFS flag.
	EXPECT_EQ(mail_storage_get_list_flags(MAIL_STORAGE_FLAG_DEBUG |
					      MAIL_STORAGE_FLAG_FULL_FS_ACCESS |
					      MAIL_STORAGE_FLAG_DOTLOCK_USE_EXCL |
					      MAIL_STORAGE_FLAG_NFS_FLUSH_STORAGE),
		  MAILBOX_LIST_FLAG_DEBUG | MAILBOX_LIST_FLAG_FULL_FS_ACCESS |
		  MAILBOX_LIST_FLAG_DOTLOCK_USE_EXCL | MAILBOX_LIST_FLAG_NFS_FLUSH);
	// Flags that concern indexes, mmap or driver choice mean nothing to the list and drop out.
	EXPECT_EQ((int)mail_storage_get_list_flags(MAIL_STORAGE_FLAG_MMAP_DISABLE |
						   MAIL_STORAGE_FLAG_NFS_FLUSH_INDEX |
						   MAIL_STORAGE_FLAG_NO_AUTODETECTION), 0);
}

struct env_case {
	const char *name, *value;
	enum mail_storage_flags flags;
};

TEST_F(MailStorageTest, ParseEnv)
{
	// For the plain switches it counts that the variable exists: an empty value and even "no" turn
	// the flag on. In the UIDL format the first conversion decides, after its width and modifiers:
	// "x%Lm%v" needs the header checksum, while "%v.%m" doesn't, and an "m" without a percent sign
	// is plain text.
	static const env_case cases[] = {
		{ "FULL_FILESYSTEM_ACCESS", "", MAIL_STORAGE_FLAG_FULL_FS_ACCESS },
		{ "DEBUG", "no", MAIL_STORAGE_FLAG_DEBUG },
		{ "MMAP_DISABLE", "1", MAIL_STORAGE_FLAG_MMAP_DISABLE },
		{ "MMAP_NO_WRITE", "1", MAIL_STORAGE_FLAG_MMAP_NO_WRITE },
		{ "DOTLOCK_USE_EXCL", "1", MAIL_STORAGE_FLAG_DOTLOCK_USE_EXCL },
		{ "MAIL_SAVE_CRLF", "1", MAIL_STORAGE_FLAG_SAVE_CRLF },
		{ "FSYNC_DISABLE", "1", MAIL_STORAGE_FLAG_FSYNC_DISABLE },
		{ "MAIL_NFS_STORAGE", "1", MAIL_STORAGE_FLAG_NFS_FLUSH_STORAGE },
		{ "POP3_UIDL_FORMAT", "%m", MAIL_STORAGE_FLAG_KEEP_HEADER_MD5 },
		{ "POP3_UIDL_FORMAT", "%08Xm", MAIL_STORAGE_FLAG_KEEP_HEADER_MD5 },
		{ "POP3_UIDL_FORMAT", "x%Lm%v", MAIL_STORAGE_FLAG_KEEP_HEADER_MD5 },
		{ "POP3_UIDL_FORMAT", "%08Xv%08Xu", (enum mail_storage_flags)0 },
		{ "POP3_UIDL_FORMAT", "%v.%m", (enum mail_storage_flags)0 },
		{ "POP3_UIDL_FORMAT", "m", (enum mail_storage_flags)0 },
	};
	enum mail_storage_flags flags;
	enum file_lock_method lock_method;

	// A first run with none of the variables set gives the defaults: no flags and fcntl locking.
	mail_storage_parse_env(&flags, &lock_method);
	EXPECT_EQ((int)flags, 0);
	EXPECT_EQ(lock_method, FILE_LOCK_METHOD_FCNTL);
	for (const auto &c : cases) {
		// Limited to one row, otherwise flags of earlier rows would pile up in later results.
		env_guard env2;
		env2.set(c.name, c.value);
		mail_storage_parse_env(&flags, &lock_method);
		EXPECT_EQ(flags, c.flags) << c.name << "=" << c.value;
	}

	env_guard env2;
	env2.set("MAIL_NFS_INDEX", "1");
	// Needed along with the line above: an NFS index without disabled mmap ends the process, as
	// the next test shows.
	env2.set("MMAP_DISABLE", "1");
	env2.set("LOCK_METHOD", "flock");
	mail_storage_parse_env(&flags, &lock_method);
	EXPECT_EQ(flags, MAIL_STORAGE_FLAG_NFS_FLUSH_INDEX | MAIL_STORAGE_FLAG_MMAP_DISABLE);
	EXPECT_EQ(lock_method, FILE_LOCK_METHOD_FLOCK);
	env2.set("LOCK_METHOD", "dotlock");
	mail_storage_parse_env(&flags, &lock_method);
	EXPECT_EQ(lock_method, FILE_LOCK_METHOD_DOTLOCK);
}

TEST_F(MailStorageTest, ParseEnvFatal)
{
	// The second case has mmap disabled already, so the first check passes and the fsync one is
	// reached.
	static const struct {
		std::vector<std::pair<const char *, const char *>> vars;
		const char *fatal;
	} cases[] = {
		{ { { "MAIL_NFS_INDEX", "1" } },
		  "mail_nfs_index=yes requires mmap_disable=yes" },
		{ { { "MAIL_NFS_INDEX", "1" }, { "MMAP_DISABLE", "1" }, { "FSYNC_DISABLE", "1" } },
		  "mail_nfs_index=yes requires fsync_disable=no" },
		{ { { "LOCK_METHOD", "bogus" } }, "Unknown lock_method: bogus" },
	};
	enum mail_storage_flags flags;
	enum file_lock_method lock_method;

	GTEST_FLAG_SET(death_test_style, "threadsafe");
	for (const auto &c : cases) {
		env_guard env2;
		for (const auto &var : c.vars)
			env2.set(var.first, var.second);
		// The call ends the process, so it runs in a child, and both the exit code and the exact
		// text are checked.
		EXPECT_EXIT(mail_storage_parse_env(&flags, &lock_method),
			    ::testing::ExitedWithCode(FATAL_DEFAULT),
			    exact_re(c.fatal)) << c.fatal;
	}
}

TEST_F(MailStorageTest, Errors)
{
	enum mail_error code;

	ASSERT_EQ(create(NULL, "fake:/tmp/a"), 0);
	// Asking without a stored error is a caller's mistake. It still yields a usable text and a
	// temporary error, never "no error".
	EXPECT_STREQ(mail_storage_get_last_error(storage, &code), "BUG: Unknown internal error");
	EXPECT_EQ(code, MAIL_ERROR_TEMP);

	mail_storage_set_error(storage, MAIL_ERROR_NOTFOUND, "gone");
	EXPECT_STREQ(mail_storage_get_last_error(storage, &code), "gone");
	EXPECT_EQ(code, MAIL_ERROR_NOTFOUND);

	mail_storage_clear_error(storage);
	EXPECT_EQ(storage->error, MAIL_ERROR_NONE);
	EXPECT_EQ(storage->error_string, nullptr);

	// Sets just the code, as a driver that forgot the text would. The fallback text then shows the
	// code in hex.
	storage->error = MAIL_ERROR_PARAMS;
	EXPECT_STREQ(mail_storage_get_last_error(storage, &code), "BUG: Unknown 0x3 error");
	EXPECT_EQ(code, MAIL_ERROR_PARAMS);

	// the text without a code is kept, the code reported as temporary
	mail_storage_set_error(storage, MAIL_ERROR_NONE, "odd");
	EXPECT_STREQ(mail_storage_get_last_error(storage, &code), "odd");
	EXPECT_EQ(code, MAIL_ERROR_TEMP);

	time_t saved_time = ioloop_time;
	// One day plus 3661 seconds is 1970-01-02 01:01:01 when local time is UTC, so the time in the
	// message is fixed.
	ioloop_time = 86400 + 3661;
	mail_storage_set_internal_error(storage);
	EXPECT_STREQ(mail_storage_get_last_error(storage, &code),
		     "Internal error occurred. Refer to server log for more information. "
		     "[1970-01-02 01:01:01]");
	EXPECT_EQ(code, MAIL_ERROR_TEMP);

	{
		log_capture log;
		mail_storage_set_critical(storage, "open(%s) failed: %s", "/x", "boom");
		// The details go to the log, while the storage keeps the general text, so paths and system
		// errors don't reach the client.
		ASSERT_EQ(log.errors.size(), 1u);
		EXPECT_EQ(log.errors[0], "open(/x) failed: boom");
	}
	EXPECT_STREQ(mail_storage_get_last_error(storage, &code),
		     "Internal error occurred. Refer to server log for more information. "
		     "[1970-01-02 01:01:01]");
	ioloop_time = saved_time;
}

TEST_F(MailStorageTest, ErrorFromErrno)
{
	// The return value says whether errno was turned into a text for the user; if false, the
	// storage error stays unset and the caller must report it. With debugging on, the permission
	// and quota rows give false, while the two "not found" rows are translated even then.
	static const struct {
		int errno_value;
		bool debug;
		bool ret;
		enum mail_error error;
		const char *text;
	} cases[] = {
		{ EACCES, false, true, MAIL_ERROR_PERM, "Permission denied" },
		{ ENOENT, false, true, MAIL_ERROR_NOTFOUND, "Not found" },
		{ ENOSPC, false, true, MAIL_ERROR_NOSPACE, "Not enough disk space" },
		{ EIO, false, false, MAIL_ERROR_NONE, NULL },
		{ EACCES, true, false, MAIL_ERROR_NONE, NULL },
		{ EDQUOT, true, false, MAIL_ERROR_NONE, NULL },
		{ ENOTDIR, true, true, MAIL_ERROR_NOTFOUND, "Not found" },
		{ ELOOP, true, true, MAIL_ERROR_NOTFOUND, "Directory structure is broken" },
	};

	ASSERT_EQ(create(NULL, "fake:/tmp/a"), 0);
	for (const auto &c : cases) {
		storage->flags = c.debug ? MAIL_STORAGE_FLAG_DEBUG : (enum mail_storage_flags)0;
		// Removes the error of the row before, so a row that should set nothing can be told from a
		// leftover.
		mail_storage_clear_error(storage);
		// Assigned directly before the call that reads it, as other calls in between could change
		// errno.
		errno = c.errno_value;
		EXPECT_EQ(mail_storage_set_error_from_errno(storage), c.ret) << c.errno_value;
		EXPECT_EQ(storage->error, c.error) << c.errno_value;
		if (c.text != NULL) {
			EXPECT_STREQ(storage->error_string, c.text);
		}
	}
}

TEST_F(MailStorageTest, MailboxOpenAndCreate)
{
	enum mail_error code;

	ASSERT_EQ(create(NULL, "fake:/tmp/a"), 0);
	// An empty name, a parent directory, repeated dots, a home prefix and an absolute path are
	// refused before the driver looks for a mailbox.
	for (const char *name : { "", "../x", "a...b", "~root", "/etc" }) {
		// Puts an old error in place, so the check proves that it was replaced.
		mail_storage_set_error(storage, MAIL_ERROR_TEMP, "old");
		EXPECT_EQ(mailbox_open(storage, name, NULL, (enum mailbox_open_flags)0), nullptr);
		EXPECT_STREQ(mail_storage_get_last_error(storage, &code), "Invalid mailbox name")
			<< name;
		EXPECT_EQ(code, MAIL_ERROR_PARAMS);
		EXPECT_EQ(mail_storage_mailbox_create(storage, name, false), -1);
		EXPECT_STREQ(mail_storage_get_last_error(storage, &code), "Invalid mailbox name");
	}

	// This name is valid, so the driver is asked and gives its own "not found" error.
	EXPECT_EQ(mailbox_open(storage, "Work", NULL, (enum mailbox_open_flags)0), nullptr);
	EXPECT_STREQ(mail_storage_get_last_error(storage, &code), "Mailbox doesn't exist: Work");
	EXPECT_EQ(code, MAIL_ERROR_NOTFOUND);

	EXPECT_EQ(mail_storage_mailbox_create(storage, "Work", false), 0);
	// A call that succeeds also clears what earlier calls left behind.
	EXPECT_EQ(storage->error, MAIL_ERROR_NONE);
	EXPECT_EQ(mail_storage_mailbox_create(storage, "Work", false), -1);

	struct mailbox *box = mailbox_open(storage, "Work", NULL, (enum mailbox_open_flags)0);
	ASSERT_NE(box, nullptr);
	// The failed second creation had set an error, and a successful open removes it.
	EXPECT_EQ(storage->error, MAIL_ERROR_NONE);
	EXPECT_STREQ(mailbox_get_name(box), "Work");
	EXPECT_EQ(mailbox_get_storage(box), storage);
	EXPECT_FALSE(mailbox_is_readonly(box));
	EXPECT_TRUE(mailbox_allow_new_keywords(box));
	EXPECT_EQ(mailbox_enable(box, MAILBOX_FEATURE_CONDSTORE), 0);
	EXPECT_EQ(mailbox_get_enabled_features(box), MAILBOX_FEATURE_CONDSTORE);
	EXPECT_EQ(mailbox_close(&box), 0);
	EXPECT_EQ(box, nullptr);
}

static struct mailbox *opened_box;
static void mailbox_opened_hook(struct mailbox *box)
{
	opened_box = box;
}

TEST_F(MailStorageTest, OpenedHook)
{
	create_storage();
	hook_mailbox_opened = mailbox_opened_hook;
	opened_box = NULL;
	// A failed open must not call the hook, which would get a mailbox that doesn't exist.
	EXPECT_EQ(mailbox_open(storage, "nosuch", NULL, (enum mailbox_open_flags)0), nullptr);
	EXPECT_EQ(opened_box, nullptr);
	struct mailbox *box = open_mailbox("INBOX");
	EXPECT_EQ(opened_box, box);
	// Cleared because the hook is a global that later tests would otherwise call.
	hook_mailbox_opened = NULL;
	mailbox_close(&box);
}

TEST_F(MailStorageTest, Transactions)
{
	create_storage();
	struct mailbox *box = open_mailbox("INBOX");
	struct mailbox_transaction_context *t1, *t2;

	// Two transactions at once, so the count is shown to be a count and not a simple on or off
	// mark.
	t1 = mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	t2 = mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	EXPECT_EQ(t1->flags, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	EXPECT_EQ(mailbox_transaction_get_mailbox(t1), box);
	EXPECT_EQ(mailbox_transaction_get_count(box), 2u);

	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Closing with open transactions ends the process, here a child. In this process the mailbox
	// stays open and both transactions can be ended normally.
	EXPECT_DEATH(mailbox_close(&box),
		     exact_re("Trying to close mailbox INBOX with open transactions"));

	// Rollback and commit both clear the caller's pointer and lower the count.
	mailbox_transaction_rollback(&t2);
	EXPECT_EQ(t2, nullptr);
	EXPECT_EQ(mailbox_transaction_get_count(box), 1u);
	EXPECT_EQ(mailbox_transaction_commit(&t1), 0);
	EXPECT_EQ(t1, nullptr);
	EXPECT_EQ(mailbox_transaction_get_count(box), 0u);
	EXPECT_EQ(mailbox_close(&box), 0);
}

TEST_F(MailStorageTest, SaveAndCopy)
{
	create_storage();
	struct mailbox *src = open_mailbox("INBOX"), *dest = open_mailbox("Dest");
	struct mailbox_transaction_context *t = mailbox_transaction_begin(src, (enum mailbox_transaction_flags)0);
	struct mail_save_context *ctx = mailbox_save_alloc(t);
	static const char msg_text[] = "Subject: x\n\nbody\n";
	// Leaves out the closing zero byte, which would otherwise become part of the message.
	struct istream *input = i_stream_create_from_data(msg_text, sizeof(msg_text) - 1);

	// -1 stands for a date that wasn't given, since 0 would be a valid time.
	EXPECT_EQ(ctx->received_date, (time_t)-1);
	mailbox_save_set_flags(ctx, MAIL_SEEN, NULL);
	mailbox_save_set_received_date(ctx, 12345, 60);
	EXPECT_EQ(ctx->received_tz_offset, 60);
	mailbox_save_set_from_envelope(ctx, "old@example.com");
	// A second call replaces the first sender, as the stored message shows below.
	mailbox_save_set_from_envelope(ctx, "sender@example.com");
	mailbox_save_set_guid(ctx, "guid-1");
	// Takes the address of ctx because a failed begin ends the save and clears the pointer.
	ASSERT_EQ(mailbox_save_begin(&ctx, input), 0);
	// Each block that is read is handed to the save at once. The call after the loop covers data
	// left at the end of the stream.
	while (i_stream_read(input) > 0)
		ASSERT_EQ(mailbox_save_continue(ctx), 0);
	EXPECT_EQ(mailbox_save_continue(ctx), 0);
	EXPECT_EQ(mailbox_save_finish(&ctx), 0);
	EXPECT_EQ(ctx, nullptr);
	uint32_t uid_validity, first_uid, last_uid;
	// The UID is known just after the commit. One saved message gives the same first and last UID.
	EXPECT_EQ(mailbox_transaction_commit_get_uids(&t, &uid_validity, &first_uid, &last_uid), 0);
	EXPECT_EQ(first_uid, 1u);
	EXPECT_EQ(last_uid, 1u);
	i_stream_unref(&input);

	// the generic copy carries the text, date, sender and GUID over
	struct mailbox_transaction_context *src_t = mailbox_transaction_begin(src, (enum mailbox_transaction_flags)0);
	struct mailbox_transaction_context *dest_t = mailbox_transaction_begin(dest, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(src_t, (enum mail_fetch_field)0, NULL);
	ASSERT_TRUE(mail_set_uid(mail, 1));
	// The flags come from this call and not from the source: the copy is flagged, but not seen
	// like the original.
	EXPECT_EQ(mailbox_copy(dest_t, mail, MAIL_FLAGGED, NULL, NULL), 0);
	// The mail belongs to the source transaction, so it has to go before that one ends.
	mail_free(&mail);
	EXPECT_EQ(mail, nullptr);
	EXPECT_EQ(mailbox_transaction_commit(&dest_t), 0);
	mailbox_transaction_rollback(&src_t);

	const std::pair<const char *, enum mail_flags> stored[] = {
		{ "INBOX", MAIL_SEEN }, { "Dest", MAIL_FLAGGED },
	};
	for (const auto &[name, flags] : stored) {
		const fake_message &msg = fake_storage_mailbox(storage, name).messages.at(0);
		EXPECT_EQ(msg.text, msg_text) << name;
		EXPECT_EQ(msg.flags, flags) << name;
		EXPECT_EQ(msg.received_date, 12345) << name;
		EXPECT_EQ(msg.from_envelope, "sender@example.com") << name;
		// The copy keeps the GUID of the original, so both are known as the same message.
		EXPECT_EQ(msg.guid, "guid-1") << name;
	}
	mailbox_close(&src);
	mailbox_close(&dest);
}

TEST_F(MailStorageTest, CopyFromBrokenStream)
{
	create_storage();
	fake_mailbox_data &data = fake_storage_mailbox(storage, "INBOX");
	fake_mailbox_add(data, MAIL_SEEN, {}, "text");
	// The message exists and can be selected, but reading its text fails, so the error comes up in
	// the middle of the copy.
	data.messages[0].broken_stream = true;
	struct mailbox *src = open_mailbox("INBOX"), *dest = open_mailbox("Dest");
	struct mailbox_transaction_context *src_t = mailbox_transaction_begin(src, (enum mailbox_transaction_flags)0);
	struct mailbox_transaction_context *dest_t = mailbox_transaction_begin(dest, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(src_t, (enum mail_fetch_field)0, NULL);
	enum mail_error code;

	ASSERT_TRUE(mail_set_uid(mail, 1));
	{
		log_capture log;
		// Calls the generic copy directly, the code that reads the source stream and saves it
		// again.
		EXPECT_EQ(mail_storage_copy(dest_t, mail, MAIL_SEEN, NULL, NULL), -1);
		ASSERT_EQ(log.errors.size(), 1u);
		EXPECT_EQ(log.errors[0], "copy: i_stream_read() failed: Is a directory");
	}
	// the caller sees only the generic text
	EXPECT_EQ(std::string(mail_storage_get_last_error(storage, &code)).rfind(
			  MAIL_ERRSTR_CRITICAL_MSG, 0), 0u);
	EXPECT_EQ(code, MAIL_ERROR_TEMP);
	mail_free(&mail);
	EXPECT_EQ(mailbox_transaction_commit(&dest_t), 0);
	mailbox_transaction_rollback(&src_t);
	// The commit succeeds although the copy failed, so the aborted save must not leave a partial
	// message.
	EXPECT_TRUE(fake_storage_mailbox(storage, "Dest").messages.empty());
	mailbox_close(&src);
	mailbox_close(&dest);
}

TEST_F(MailStorageTest, SaveNotSupported)
{
	fake_class_config cfg;
	cfg.name = "readonly";
	cfg.no_save = true;
	add_class(cfg);
	create_storage("readonly:/tmp/a");
	struct mailbox *box = open_mailbox("INBOX");
	struct mailbox_transaction_context *t = mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail_save_context *ctx = mailbox_save_alloc(t);
	struct istream *input = i_stream_create_from_data("x", 1);
	enum mail_error code;

	EXPECT_EQ(mailbox_save_begin(&ctx, input), -1);
	// The failed begin has already ended the context, so the caller must not cancel it again.
	EXPECT_EQ(ctx, nullptr);
	EXPECT_STREQ(mail_storage_get_last_error(storage, &code), "Saving messages not supported");
	EXPECT_EQ(code, MAIL_ERROR_NOTPOSSIBLE);
	i_stream_unref(&input);

	// The first context is gone, so the GUID check needs a new one from the same transaction.
	ctx = mailbox_save_alloc(t);
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(mailbox_save_set_guid(ctx, ""), "assertion failed");
	// The assertion fired in a child, so this context is still open and has to be ended before the
	// rollback.
	mailbox_save_cancel(&ctx);
	EXPECT_EQ(ctx, nullptr);
	mailbox_transaction_rollback(&t);
	mailbox_close(&box);
}

TEST_F(MailStorageTest, MailErrors)
{
	create_storage();
	fake_mailbox_add(fake_storage_mailbox(storage, "INBOX"), MAIL_SEEN);
	struct mailbox *box = open_mailbox("INBOX");
	struct mailbox_transaction_context *t = mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	enum mail_error code;

	EXPECT_TRUE(mail_set_uid(mail, 1));
	EXPECT_FALSE(mail->expunged);
	EXPECT_EQ(mail_get_flags(mail), MAIL_SEEN);
	// No message has UID 7. The call returns false and also marks the mail as expunged, and the
	// storage gets an error.
	EXPECT_FALSE(mail_set_uid(mail, 7));
	EXPECT_TRUE(mail->expunged);
	EXPECT_STREQ(mail_storage_get_last_error(storage, &code), "Message was expunged");
	EXPECT_EQ(code, MAIL_ERROR_EXPUNGED);

	time_t date;
	// A value the call can't return here, so the later 0 proves it was written. The call before
	// shows that the time zone pointer may be NULL.
	int tz = 99;
	EXPECT_EQ(mail_get_date(mail, &date, NULL), 0);
	EXPECT_EQ(mail_get_date(mail, &date, &tz), 0);
	EXPECT_EQ(tz, 0);
	mail_free(&mail);
	mailbox_transaction_rollback(&t);

	EXPECT_FALSE(mailbox_is_inconsistent(box));
	// Marks the mailbox as deleted, which makes it count as inconsistent and sets a storage error
	// that explains why.
	mailbox_set_deleted(box);
	EXPECT_TRUE(box->mailbox_deleted);
	EXPECT_TRUE(mailbox_is_inconsistent(box));
	EXPECT_STREQ(mail_storage_get_last_error(storage, &code), "Mailbox was deleted under us");
	EXPECT_EQ(code, MAIL_ERROR_NOTFOUND);
	mailbox_close(&box);
}

TEST_F(MailStorageTest, Keywords)
{
	create_storage();
	struct mailbox *box = open_mailbox("INBOX");
	static const char *const good[] = { "a", "b", "a", NULL };
	static const char *const bad[] = { "a", "b c", NULL };
	struct mail_keywords *kw;
	const char *error;

	ASSERT_EQ(mailbox_keywords_create(box, good, &kw), 0);
	// The repeated "a" is counted once.
	EXPECT_EQ(kw->count, 2u);
	mailbox_keywords_free(box, &kw);
	EXPECT_EQ(kw, nullptr);
	// A NULL list is allowed and gives an empty set, not an error and not a NULL pointer.
	ASSERT_EQ(mailbox_keywords_create(box, NULL, &kw), 0);
	EXPECT_EQ(kw->count, 0u);
	mailbox_keywords_free(box, &kw);
	// The strict call refuses the whole list because of "b c", and kw must not be used afterwards.
	// The lenient call below drops that name and keeps "a".
	EXPECT_EQ(mailbox_keywords_create(box, bad, &kw), -1);
	kw = mailbox_keywords_create_valid(box, bad);
	EXPECT_EQ(kw->count, 1u);
	mailbox_keywords_free(box, &kw);
	kw = mailbox_keywords_create_valid(box, NULL);
	EXPECT_EQ(kw->count, 0u);
	mailbox_keywords_free(box, &kw);
	EXPECT_FALSE(mailbox_keyword_is_valid(box, "b c", &error));
	EXPECT_STREQ(error, "Invalid keyword");
	mailbox_close(&box);
}

// Does nothing; the test just compares its address.
static void notify_cb(struct mailbox *, void *) {}

TEST_F(MailStorageTest, NotifyChanges)
{
	create_storage();
	struct mailbox *box = open_mailbox("INBOX");
	int context;

	mailbox_notify_changes(box, 30, notify_cb, &context);
	EXPECT_EQ(box->notify_min_interval, 30u);
	EXPECT_EQ(box->notify_callback, notify_cb);
	EXPECT_EQ(box->notify_context, &context);
	// Stopping clears the interval, the callback and its context, so no pointer to the caller's
	// data stays behind.
	mailbox_notify_changes_stop(box);
	EXPECT_EQ(box->notify_min_interval, 0u);
	EXPECT_EQ(box->notify_callback, nullptr);
	EXPECT_EQ(box->notify_context, nullptr);
	mailbox_close(&box);
}

TEST_F(MailStorageTest, SyncAndSavedResults)
{
	create_storage();
	fake_mailbox_data &data = fake_storage_mailbox(storage, "INBOX");
	fake_mailbox_add(data, MAIL_SEEN);
	fake_mailbox_add(data, (enum mail_flags)0);
	fake_mailbox_add(data, MAIL_SEEN | MAIL_FLAGGED);
	struct mailbox *box = open_mailbox("INBOX");
	struct mailbox_status status;

	EXPECT_EQ(mailbox_sync(box, MAILBOX_SYNC_FLAG_FAST, STATUS_MESSAGES, &status), 0);
	// The facade adds the flag for fixing inconsistencies by itself when the mailbox has no saved
	// search results.
	EXPECT_EQ(data.last_sync_flags,
		  MAILBOX_SYNC_FLAG_FAST | MAILBOX_SYNC_FLAG_FIX_INCONSISTENT);
	EXPECT_EQ(status.messages, 3u);

	imap_line line("SEEN");
	struct mail_search_args *args;
	const char *error;
	ASSERT_EQ(mail_search_build_from_imap_args(line.args, NULL, &args, &error), 0);
	struct mailbox_transaction_context *t = mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail_search_result *result;
	// Builds the result in one go: the search runs inside this call, so the transaction can end
	// right after it.
	ASSERT_EQ(mailbox_search_result_build(t, args, MAILBOX_SEARCH_RESULT_FLAG_UPDATE, &result), 0);
	mailbox_transaction_rollback(&t);
	EXPECT_TRUE(args->simplified);
	// the result keeps its own reference
	EXPECT_EQ(args->refcount, 2);
	const ARRAY_TYPE(seq_range) *uids = mailbox_search_result_get(result);
	// UIDs 1 and 3 are seen. The gap at UID 2 splits them into two ranges.
	ASSERT_EQ(array_count(uids), 2u);
	EXPECT_EQ(array_idx(uids, 0)->seq1, 1u);
	EXPECT_EQ(array_idx(uids, 1)->seq1, 3u);
	EXPECT_EQ(array_count(&box->search_results), 1u);

	// fixing inconsistencies would invalidate the saved UIDs
	EXPECT_EQ(mailbox_sync(box, (enum mailbox_sync_flags)0, (enum mailbox_status_items)0, NULL), 0);
	EXPECT_EQ((int)data.last_sync_flags, 0);

	mailbox_search_result_free(&result);
	// Freeing the result drops its reference, leaving the caller's own for the unref below.
	EXPECT_EQ(args->refcount, 1);
	mail_search_args_unref(&args);
	EXPECT_EQ(mailbox_sync(box, (enum mailbox_sync_flags)0, (enum mailbox_status_items)0, NULL), 0);
	// With the saved result gone, the flag is added again.
	EXPECT_EQ(data.last_sync_flags, MAILBOX_SYNC_FLAG_FIX_INCONSISTENT);
	mailbox_close(&box);
}

TEST_F(MailStorageTest, SearchSavesMatches)
{
	create_storage();
	fake_mailbox_data &data = fake_storage_mailbox(storage, "INBOX");
	fake_mailbox_add(data, (enum mail_flags)0, {}, "hello");
	fake_mailbox_add(data, (enum mail_flags)0, {}, "world");
	fake_mailbox_add(data, (enum mail_flags)0, {}, "hello world");
	struct mailbox *box = open_mailbox("INBOX");

	imap_line line("BODY hello");
	struct mail_search_args *args;
	const char *error;
	ASSERT_EQ(mail_search_build_from_imap_args(line.args, NULL, &args, &error), 0);
	struct mailbox_transaction_context *t = mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail_search_context *ctx = mailbox_search_init(t, args, NULL);
	EXPECT_EQ(args->refcount, 2);
	// Attached before the first step of the search, so that the result collects all matches,
	// including the first.
	struct mail_search_result *result =
		mailbox_search_result_save(ctx, MAILBOX_SEARCH_RESULT_FLAG_QUEUE_SYNC);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	std::vector<uint32_t> found;
	while (mailbox_search_next(ctx, mail) > 0)
		found.push_back(mail->uid);
	EXPECT_EQ(found, (std::vector<uint32_t>{ 1, 3 }));
	// While the first search runs, its matches aren't changes, so the queue for added UIDs doesn't
	// exist yet.
	EXPECT_FALSE(array_is_created(&result->added_uids));
	mail_free(&mail);
	EXPECT_EQ(mailbox_search_deinit(&ctx), 0);
	EXPECT_EQ(ctx, nullptr);
	EXPECT_EQ(args->refcount, 1);
	// the initial search is over: changes are queued from now on
	EXPECT_TRUE(array_is_created(&result->added_uids));
	// Counts UIDs and not ranges: messages 1 and 3 match, message 2 doesn't.
	EXPECT_EQ(seq_range_count(mailbox_search_result_get(result)), 2u);
	mailbox_transaction_rollback(&t);
	mailbox_search_result_free(&result);
	mail_search_args_unref(&args);
	mailbox_close(&box);
}

static struct mail_storage_module_register test_register = { 0 };
MODULE_CONTEXT_DEFINE(test_module_a, &test_register);
MODULE_CONTEXT_DEFINE(test_module_b, &test_register);
static MODULE_CONTEXT_DEFINE_INIT(test_module_a, &test_register);
static MODULE_CONTEXT_DEFINE_INIT(test_module_b, &test_register);

struct test_storage_context {
	// Must stay the first member: the stored pointer is to this union, and the test casts it back
	// to the whole struct.
	union mail_storage_module_context module_ctx;
	int value;
};

TEST_F(MailStorageTest, ModuleContexts)
{
	ASSERT_EQ(create(NULL, "fake:/tmp/a"), 0);
	struct test_storage_context ctx_b = {};

	// ids are handed out on first use, in that order
	EXPECT_EQ(MODULE_CONTEXT(storage, test_module_b), nullptr);
	EXPECT_EQ(test_module_b.id.module_id, 0u);
	EXPECT_EQ(MODULE_CONTEXT(storage, test_module_a), nullptr);
	EXPECT_EQ(test_module_a.id.module_id, 1u);
	EXPECT_EQ(test_register.id, 2u);

	// Keeps the storage's function table as it was, so a module that replaces a function can still
	// call the original.
	ctx_b.module_ctx.super = storage->v;
	ctx_b.value = 7;
	MODULE_CONTEXT_SET(storage, test_module_b, &ctx_b);
	// Setting one module's context must not show up under another module's id.
	EXPECT_EQ(MODULE_CONTEXT(storage, test_module_a), nullptr);
	auto *got = (struct test_storage_context *)MODULE_CONTEXT(storage, test_module_b);
	ASSERT_EQ(got, &ctx_b);
	EXPECT_EQ(got->value, 7);
	EXPECT_EQ(got->module_ctx.super.create, storage->v.create);
	// Storing and reading reused the ids given out above, so the counter didn't move.
	EXPECT_EQ(test_register.id, 2u);
}

TEST_F(MailStorageTest, Guid)
{
	// Kept as a std::string, so a second call can't change the first value.
	std::string g1 = mail_generate_guid_string();
	std::string g2 = mail_generate_guid_string();
	std::string host = my_hostname;

	ASSERT_NE(g1, g2);
	ASSERT_GT(g1.size(), host.size());
	// The GUID ends with the host name, so two hosts with the same time and process id still
	// differ.
	EXPECT_EQ(g1.substr(g1.size() - host.size()), host);
	// the nanosecond count went up by one; a multiple of 1000 ends in an
	// even hex digit, so exactly one digit changes
	ASSERT_EQ(g1.size(), g2.size());
	unsigned int diffs = 0;
	for (size_t i = 0; i < g1.size(); i++) {
		if (g1[i] != g2[i]) {
			diffs++;
			// Read as hex digits, the changed one must be exactly one higher, for example 8
			// becoming 9. No carry can reach the digit before it, because the first value was
			// even.
			EXPECT_EQ(strtol(g2.substr(i, 1).c_str(), NULL, 16),
				  strtol(g1.substr(i, 1).c_str(), NULL, 16) + 1);
		}
	}
	EXPECT_EQ(diffs, 1u);
}

}
