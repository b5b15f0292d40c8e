// Tests of namespaces: building them from the environment (every key, the type words,
// every configuration error text, the default from MAIL / MAILDIR and autodetection),
// their order, and the lookup of the namespace holding a mailbox name.
#include "lib.h"
#include "str.h"
#include "mail-user.h"
#include "mail-namespace.h"
#include "storage-fixture.h"

#include <gtest/gtest.h>

namespace {

// Prepares a user without namespaces and one registered storage class, so that each test sets its
// own variables and calls mail_namespaces_init() itself.
class MailNamespaceTest : public StorageTest {
protected:
	void SetUp() override
	{
		StorageTest::SetUp();
		// The class must be registered before any init, because "fake:" locations are resolved by
		// driver name; an unregistered name fails as an unknown driver.
		add_class(fake_class_config());
		user = mail_user_init("tester", "/tmp/filtrun-home");
	}

	// Sets NAMESPACE_<n><key> for each "n key=value" / "n key" entry.
	void set_env(const std::vector<std::string> &vars)
	{
		for (const auto &var : vars) {
			// Only the first '=' splits the entry: "1=fake:/tmp/a" sets NAMESPACE_1, "1_SEP=/"
			// sets NAMESPACE_1_SEP to "/", and a bare "1_INBOX" sets NAMESPACE_1_INBOX to "1".
			size_t eq = var.find('=');
			std::string name = "NAMESPACE_" + var.substr(0, eq);
			std::string value = eq == std::string::npos ? "1" : var.substr(eq + 1);
			// These go into the fixture's guard and stay set until the test ends, so a second call
			// adds to or overrides the earlier variables.
			env.set(name.c_str(), value.c_str());
		}
	}

	// "prefix|sep|flags|type" for each namespace of the user.
	std::string chain()
	{
		std::string ret;
		// Besides building the text, the walk checks what must hold for each configured namespace:
		// it has a storage, shares that storage's list, points back to the user and has a matching
		// prefix_len. It needs a storage, so it cannot be used on the result of
		// mail_namespaces_init_empty().
		for (struct mail_namespace *ns = user->namespaces; ns != NULL; ns = ns->next) {
			if (!ret.empty())
				ret += " ";
			ret += std::string(ns->prefix) + "|" + ns->sep + "|" +
				std::to_string(ns->flags) + "|" + std::to_string(ns->type);
			EXPECT_NE(ns->storage, nullptr);
			EXPECT_EQ(ns->list, ns->storage->list);
			EXPECT_EQ(ns->user, user);
			EXPECT_EQ(ns->prefix_len, strlen(ns->prefix));
		}
		return ret;
	}
};

struct init_case {
	// Entries in the same "n_KEY=value" form that set_env() takes.
	std::vector<std::string> vars;
	int ret;
	// the namespaces, or the logged error
	const char *result;
};

TEST_F(MailNamespaceTest, InitFromEnvironment)
{
	// The flags number adds inbox 1, hidden 2, list 4 and subscriptions 16, so 21 is the first,
	// third and fourth together. A flag counts as set when its variable exists, whatever the
	// value: "1_INBOX=0" with "1_LIST=", "1_SUBSCRIPTIONS=no" and "1_HIDDEN" gives 23. A lone
	// namespace gets inbox even when not asked for, while two without it are an error. Types are
	// matched by their beginning and by case: "sharedfoo" is shared (1), "Private" is refused.
	static const init_case cases[] = {
		{ { "1=fake:/tmp/a", "1_INBOX", "1_LIST", "1_SUBSCRIPTIONS" }, 0, "|.|21|0" },
		// namespace 3 without 2 is never read
		{ { "1=fake:/tmp/a", "1_INBOX", "1_LIST", "1_SUBSCRIPTIONS",
		    "3=fake:/tmp/c", "3_PREFIX=c." }, 0, "|.|21|0" },
		{ { "1=fake:/tmp/a", "1_INBOX=0", "1_LIST=", "1_SUBSCRIPTIONS=no",
		    "1_HIDDEN", "1_TYPE=public" }, 0, "|.|23|2" },
		{ { "1=fake:/tmp/a", "1_LIST", "1_SUBSCRIPTIONS", "1_TYPE=private" },
		  0, "|.|21|0" },
		{ { "1=fake:/tmp/a", "1_INBOX", "1_LIST", "1_SUBSCRIPTIONS", "1_TYPE=sharedfoo" },
		  0, "|.|21|1" },
		{ { "1=fake:/tmp/a", "1_INBOX", "1_LIST", "1_SUBSCRIPTIONS", "1_TYPE=" },
		  0, "|.|21|0" },
		{ { "1=fake:/tmp/a", "1_INBOX", "1_LIST", "1_SUBSCRIPTIONS", "1_SEP=/" },
		  0, "|/|21|0" },
		// sorted by prefix length, equal lengths in configuration order
		{ { "1=fake:/tmp/a", "1_PREFIX=INBOX.", "1_LIST",
		    "2=fake:/tmp/b", "2_PREFIX=b.", "2_LIST", "2_SUBSCRIPTIONS",
		    "3=fake:/tmp/c", "3_PREFIX=c.", "3_LIST",
		    "4=fake:/tmp/d", "4_INBOX", "4_LIST", "4_SUBSCRIPTIONS" },
		  0, "|.|21|0 b.|.|20|0 c.|.|4|0 INBOX.|.|4|0" },
		// a prefix without list=yes takes no part in the separator checks
		{ { "1=fake:/tmp/a", "1_INBOX", "1_LIST", "1_SUBSCRIPTIONS",
		    "2=fake:/tmp/b", "2_PREFIX=other/", "2_SEP=/", "2_TYPE=public" },
		  0, "|.|21|0 other/|/|0|2" },
		{ { "1=fake:/tmp/a", "1_INBOX", "1_LIST", "1_SUBSCRIPTIONS", "1_TYPE=Private" },
		  -1, "Unknown namespace type: Private" },
		{ { "1=nosuch:/tmp/a", "1_PREFIX=x.", "1_INBOX", "1_LIST" },
		  -1, "Namespace 'x.': Unknown mail storage driver nosuch" },
		{ { "1=fake:/tmp/a:FOO", "1_INBOX", "1_LIST", "1_SUBSCRIPTIONS" },
		  -1, "Namespace '': fake: Unknown setting: FOO" },
		{ { "1=/tmp/a", "1_PREFIX=shared.%u.", "1_TYPE=shared", "1_LIST" },
		  -1, "Namespace 'shared.%u.': Unknown mail storage driver shared" },
		{ { "1=fake:/tmp/a", "1_INBOX", "1_LIST", "1_SUBSCRIPTIONS",
		    "2=fake:/tmp/b", "2_PREFIX=b.", "2_INBOX", "2_LIST" },
		  -1, "namespace configuration error: There can be only one namespace with inbox=yes" },
		{ { "1=fake:/tmp/a", "1_PREFIX=Mail", "1_INBOX", "1_LIST", "1_SUBSCRIPTIONS" },
		  -1, "namespace configuration error: list=yes requires prefix=Mail to end with separator" },
		{ { "1=fake:/tmp/a", "1_INBOX", "1_SUBSCRIPTIONS" },
		  -1, "namespace configuration error: Empty prefix requires list=yes" },
		{ { "1=fake:/tmp/a", "1_SEP=.", "1_INBOX", "1_LIST", "1_SUBSCRIPTIONS",
		    "2=fake:/tmp/b", "2_PREFIX=b/", "2_SEP=/", "2_LIST" },
		  -1, "namespace configuration error: All list=yes namespaces must use the same separator" },
		{ { "1=fake:/tmp/a", "1_LIST", "1_SUBSCRIPTIONS",
		    "2=fake:/tmp/b", "2_PREFIX=b.", "2_LIST" },
		  -1, "namespace configuration error: inbox=yes namespace missing" },
		{ { "1=fake:/tmp/a", "1_PREFIX=a.", "1_INBOX", "1_SUBSCRIPTIONS" },
		  -1, "namespace configuration error: no list=yes namespaces" },
		{ { "1=fake:/tmp/a", "1_INBOX", "1_LIST" },
		  -1, "namespace configuration error: no subscriptions=yes namespaces" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.result);
		// A guard per case drops its variables before the next one. With set_env() they would last
		// for the whole test, and a leftover NAMESPACE_2 would join the next case's chain.
		env_guard env2;
		for (const auto &var : c.vars) {
			size_t eq = var.find('=');
			std::string name = "NAMESPACE_" + var.substr(0, eq);
			// The temporary from substr() lives until the end of this full expression, so its
			// c_str() is valid during the call.
			env2.set(name.c_str(), eq == std::string::npos ? "1" :
				 var.substr(eq + 1).c_str());
		}
		// A new capture per case makes the error count below belong to this case alone.
		log_capture log;
		ASSERT_EQ(mail_namespaces_init(user), c.ret);
		if (c.ret == 0) {
			EXPECT_TRUE(log.errors.empty());
			EXPECT_EQ(chain(), c.result);
			// The same user serves the next case, and failing cases expect to find no chain on it.
			mail_namespaces_deinit(&user->namespaces);
		} else {
			ASSERT_EQ(log.errors.size(), 1u);
			EXPECT_EQ(log.errors[0], c.result);
			// This also covers errors about the chain as a whole, such as a second inbox=yes,
			// which show up only once several namespaces have been read.
			EXPECT_EQ(user->namespaces, nullptr);
		}
	}
}

TEST_F(MailNamespaceTest, DebugLine)
{
	// Namespace 1 leaves type and separator unset and namespace 2 sets both. The expected lines
	// show the settings as written: "sep=" stays empty for the first, although a default separator
	// is in effect.
	set_env({ "1=fake:/tmp/a", "1_INBOX", "1_LIST", "1_SUBSCRIPTIONS", "1_PREFIX=",
		  "2=fake:/tmp/b", "2_PREFIX=b.", "2_HIDDEN", "2_TYPE=public", "2_SEP=." });
	env.set("DEBUG", "1");
	log_capture log;

	ASSERT_EQ(mail_namespaces_init(user), 0);
	// the lists log lines of their own
	std::vector<std::string> lines;
	for (const auto &line : log.infos) {
		// 11 is the length of "Namespace: " including the space.
		if (line.compare(0, 11, "Namespace: ") == 0)
			lines.push_back(line);
	}
	// Stops the test on a wrong count, since the two lines are indexed next.
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], "Namespace: type=, prefix=, sep=, inbox=yes, hidden=no, "
		  "list=yes, subscriptions=yes");
	EXPECT_EQ(lines[1], "Namespace: type=public, prefix=b., sep=., inbox=no, "
		  "hidden=yes, list=no, subscriptions=no");
	// DEBUG reaches the storage as a flag as well, not just the log.
	EXPECT_EQ(user->namespaces->storage->flags & MAIL_STORAGE_FLAG_DEBUG,
		  MAIL_STORAGE_FLAG_DEBUG);
}

struct default_case {
	const char *mail, *maildir;
	int ret;
	const char *error;
};

TEST_F(MailNamespaceTest, InitDefault)
{
	// MAIL wins when both are set. MAILDIR alone selects the maildir driver, which fails here
	// because only "fake" is registered. An empty MAIL behaves like an unset one and leads to
	// autodetection.
	static const default_case cases[] = {
		{ "fake:/tmp/m", NULL, 0, NULL },
		{ "fake:/tmp/m", "/tmp/md", 0, NULL },
		{ NULL, "/tmp/md", -1, "mail_location: Unknown mail storage driver maildir" },
		{ "nosuch:/x", NULL, -1, "mail_location: Unknown mail storage driver nosuch" },
		{ NULL, NULL, -1, "mail_location not set and autodetection failed: "
		  "fake: Root mail directory not given" },
		{ "", NULL, -1, "mail_location not set and autodetection failed: "
		  "fake: Root mail directory not given" },
	};

	for (const auto &c : cases) {
		env_guard env2;
		// NULL leaves the variable unset, which differs from the row that sets MAIL to an empty
		// string.
		if (c.mail != NULL)
			env2.set("MAIL", c.mail);
		if (c.maildir != NULL)
			env2.set("MAILDIR", c.maildir);
		log_capture log;
		ASSERT_EQ(mail_namespaces_init(user), c.ret) << (c.mail ? c.mail : "-");
		if (c.ret == 0) {
			// Without numbered namespaces a single private one is made, with an empty prefix and
			// the inbox, list and subscriptions flags (1 + 4 + 16 = 21).
			EXPECT_EQ(chain(), "|.|21|0");
			// The driver name and its colon are cut off before create() gets the data; this also
			// proves that MAIL was used in the row where MAILDIR is "/tmp/md".
			EXPECT_EQ(*fake_storage_get(user->namespaces->storage)->create_data, "/tmp/m");
			mail_namespaces_deinit(&user->namespaces);
		} else {
			ASSERT_EQ(log.errors.size(), 1u);
			EXPECT_EQ(log.errors[0], c.error);
			EXPECT_EQ(user->namespaces, nullptr);
		}
	}
}

// The hook is a plain function without a context argument, so what it saw is kept in file-level
// variables.
static struct mail_namespace *hooked_namespaces;
static unsigned int hook_calls;
static void namespaces_created_hook(struct mail_namespace *namespaces)
{
	hooked_namespaces = namespaces;
	hook_calls++;
}

TEST_F(MailNamespaceTest, CreatedHook)
{
	// The hook pointer is global and outlives this test, hence the reset to NULL at the end.
	hook_mail_namespaces_created = namespaces_created_hook;
	hook_calls = 0;

	env.set("MAIL", "fake:/tmp/m");
	ASSERT_EQ(mail_namespaces_init(user), 0);
	EXPECT_EQ(hooked_namespaces, user->namespaces);
	mail_namespaces_deinit(&user->namespaces);

	// MAIL is still set from above, yet the numbered namespaces take precedence over it. Sorting
	// would put the empty prefix of namespace 2 first, which lets the next check tell the two
	// orders apart.
	set_env({ "1=fake:/tmp/a", "1_PREFIX=x.", "1_LIST",
		  "2=fake:/tmp/b", "2_INBOX", "2_LIST", "2_SUBSCRIPTIONS" });
	ASSERT_EQ(mail_namespaces_init(user), 0);
	// the first of the configured chain, not of the sorted one
	EXPECT_STREQ(hooked_namespaces->prefix, "x.");
	// One call for each successful init so far.
	EXPECT_EQ(hook_calls, 2u);

	// This adds a bad type to the variables already set, so the configuration that just worked now
	// fails. The count must stay at 2: a failed init does not call the hook.
	set_env({ "1_TYPE=bogus" });
	mail_namespaces_deinit(&user->namespaces);
	log_capture log;
	EXPECT_EQ(mail_namespaces_init(user), -1);
	EXPECT_EQ(hook_calls, 2u);
	hook_mail_namespaces_created = NULL;
}

TEST_F(MailNamespaceTest, InitEmpty)
{
	// The placeholder has the flags and type of a default namespace but no storage, so its fields
	// are checked one by one here.
	struct mail_namespace *ns = mail_namespaces_init_empty(user);

	EXPECT_EQ(user->namespaces, ns);
	EXPECT_EQ(ns->next, nullptr);
	EXPECT_STREQ(ns->prefix, "");
	EXPECT_EQ(ns->flags, NAMESPACE_FLAG_INBOX | NAMESPACE_FLAG_LIST |
		  NAMESPACE_FLAG_SUBSCRIPTIONS);
	EXPECT_EQ(ns->type, NAMESPACE_PRIVATE);
	EXPECT_EQ(ns->storage, nullptr);
	EXPECT_EQ(ns->user, user);
}

// Namespaces for lookups, without storages.
class NamespaceLookupTest : public ::testing::Test {
protected:
	void SetUp() override { frame = t_push(); }
	void TearDown() override { t_pop_check(&frame); }

	struct mail_namespace *add(const char *prefix, char sep, char real_sep,
				   enum namespace_flags flags)
	{
		// Each namespace is allocated on its own, so growing the vector moves only the owning
		// pointers; the next links and the pointers handed to tests stay valid.
		nss.push_back(std::make_unique<struct mail_namespace>());
		struct mail_namespace *ns = nss.back().get();
		*ns = {};
		// The pointer is stored without a copy, so the prefix must outlive the fixture's use of
		// it; string literals do.
		ns->prefix = prefix;
		ns->prefix_len = strlen(prefix);
		// sep is the separator in names given by the user, real_sep the one in the names a lookup
		// hands back.
		ns->sep = sep;
		ns->real_sep = real_sep;
		ns->flags = flags;
		// Links in call order without sorting, so a test decides the order of the chain itself.
		if (nss.size() > 1)
			nss[nss.size() - 2]->next = ns;
		return ns;
	}

	// At least one add() must come first, as front() of an empty vector is undefined.
	struct mail_namespace *first() { return nss.front().get(); }

	std::vector<std::unique_ptr<struct mail_namespace>> nss;
	unsigned int frame = 0;
};

constexpr enum namespace_flags NS_ALL =
	NAMESPACE_FLAG_INBOX | NAMESPACE_FLAG_LIST | NAMESPACE_FLAG_SUBSCRIPTIONS;

// A name to look up and what the lookup must turn it into.
struct lookup_case {
	const char *name;
	// index of the namespace found, -1 for none
	int ns;
	const char *rewritten;
};

TEST_F(NamespaceLookupTest, Find)
{
	add("", '.', '.', NS_ALL);
	add("INBOX.", '.', '.', NAMESPACE_FLAG_LIST);
	add("Shared/", '/', '.', NAMESPACE_FLAG_LIST);
	add("Shared/x/", '/', '.', NAMESPACE_FLAG_LIST);

	// The longest matching prefix wins: "Shared/x/a/b" fits namespaces 2 and 3, goes to 3, and the
	// rest "a/b" becomes "a.b". Only the INBOX part ignores case, so "inbox.foo" finds "INBOX."
	// while "shared/a" falls back to the empty prefix. A bare "INBOX" goes to the namespace with
	// the inbox flag, not to "INBOX.".
	static const lookup_case cases[] = {
		{ "inbox", 0, "INBOX" },
		{ "INBOX", 0, "INBOX" },
		{ "INBOX.foo", 1, "foo" },
		{ "inbox.foo", 1, "foo" },
		{ "INBOX.", 1, "" },
		{ "INBOXfoo", 0, "INBOXfoo" },
		{ "Work.Sub", 0, "Work.Sub" },
		{ "Shared/a/b", 2, "a.b" },
		{ "Shared/x/a/b", 3, "a.b" },
		{ "shared/a", 0, "shared/a" },
	};
	for (const auto &c : cases) {
		// The lookup changes the pointer it is given, so it works on a copy and c.name stays
		// usable in the failure text.
		const char *name = c.name;
		struct mail_namespace *ns = mail_namespace_find(first(), &name);
		EXPECT_EQ(ns, c.ns < 0 ? NULL : nss[c.ns].get()) << c.name;
		EXPECT_STREQ(name, c.rewritten) << c.name;
	}
}

TEST_F(NamespaceLookupTest, FindInboxInEmptyPrefix)
{
	add("", '/', '/', NS_ALL);

	// INBOX is uppercased only as a whole first component: "inbox/foo" becomes "INBOX/foo", but
	// "inboxes/foo" merely starts with the same letters and is left alone.
	static const lookup_case cases[] = {
		{ "inbox/foo", 0, "INBOX/foo" },
		{ "Inbox", 0, "INBOX" },
		{ "inboxes/foo", 0, "inboxes/foo" },
	};
	for (const auto &c : cases) {
		const char *name = c.name;
		EXPECT_EQ(mail_namespace_find(first(), &name), first()) << c.name;
		EXPECT_STREQ(name, c.rewritten) << c.name;
	}
}

TEST_F(NamespaceLookupTest, FindWithFlags)
{
	add("", '.', '.', NS_ALL);
	// Two namespaces share a prefix and differ only in flags, so each filtered lookup below shows
	// which of them its filter lets through.
	add("Hidden.", '.', '.', NAMESPACE_FLAG_HIDDEN | NAMESPACE_FLAG_LIST);
	add("Hidden.", '.', '.', NAMESPACE_FLAG_SUBSCRIPTIONS);

	const char *name = "Hidden.x";
	// the later of two equal prefixes wins
	EXPECT_EQ(mail_namespace_find(first(), &name), nss[2].get());
	EXPECT_STREQ(name, "x");

	// Set again before each lookup, because the previous one cut the prefix off.
	name = "Hidden.x";
	// Only namespaces without the subscriptions flag qualify, so the later "Hidden." is passed
	// over for the earlier one.
	EXPECT_EQ(mail_namespace_find_unsubscribable(first(), &name), nss[1].get());
	EXPECT_STREQ(name, "x");
	name = "Hidden.x";
	EXPECT_EQ(mail_namespace_find_subscribable(first(), &name), nss[2].get());
	name = "Hidden.x";
	// The earlier "Hidden." has the hidden flag and the later one does not.
	EXPECT_EQ(mail_namespace_find_visible(first(), &name), nss[2].get());

	// Now both are hidden, so the name falls back to the empty prefix and keeps its "Hidden."
	// part.
	nss[2]->flags = nss[2]->flags | NAMESPACE_FLAG_HIDDEN;
	name = "Hidden.x";
	EXPECT_EQ(mail_namespace_find_visible(first(), &name), first());
	EXPECT_STREQ(name, "Hidden.x");

	// INBOX: the INBOX namespace when it qualifies, else the last with the
	// empty prefix
	name = "inbox";
	// The inbox namespace has the subscriptions flag and fails this filter; it is still returned
	// because it is also the one with the empty prefix.
	EXPECT_EQ(mail_namespace_find_unsubscribable(first(), &name), first());
	EXPECT_STREQ(name, "INBOX");
}

TEST_F(NamespaceLookupTest, FindNone)
{
	// With neither an empty prefix nor an inbox flag in the chain, there is no fallback for
	// "Other" or for "INBOX".
	add("Mail.", '.', '.', NAMESPACE_FLAG_LIST);
	const char *name = "Other";
	EXPECT_EQ(mail_namespace_find(first(), &name), nullptr);
	EXPECT_STREQ(name, "Other");
	name = "INBOX";
	EXPECT_EQ(mail_namespace_find(first(), &name), nullptr);
}

TEST_F(NamespaceLookupTest, UpdateName)
{
	add("", '.', '.', NS_ALL);
	struct mail_namespace *ns = add("Mail/", '/', '.', NAMESPACE_FLAG_LIST);

	const char *name = "Mail/a/b";
	// Strips "Mail/" and converts the rest, "a/b" to "a.b". When the prefix does not match, the
	// result is false and the name stays as it was.
	EXPECT_TRUE(mail_namespace_update_name(ns, &name));
	EXPECT_STREQ(name, "a.b");
	name = "Other";
	EXPECT_FALSE(mail_namespace_update_name(ns, &name));
	EXPECT_STREQ(name, "Other");
	// taken alone: the chain behind it does not count
	name = "Other";
	EXPECT_TRUE(mail_namespace_update_name(first(), &name));
	EXPECT_EQ(ns->next, nullptr);
}

TEST_F(NamespaceLookupTest, Separators)
{
	struct mail_namespace *ns = add("~/", '/', '.', NAMESPACE_FLAG_LIST);
	string_t *str = t_str_new(64);

	// The two functions work in opposite directions: this one turns '/' into '.', while
	// mail_namespace_get_vname() turns '.' into '/' and puts the prefix in front, so "a.b" becomes
	// "~/a/b".
	EXPECT_STREQ(mail_namespace_fix_sep(ns, "a/b/c"), "a.b.c");
	EXPECT_STREQ(mail_namespace_get_vname(ns, str, "a.b"), "~/a/b");
	// The buffer is reused, and the result must not contain the name built by the call before.
	// Without the inbox flag, INBOX gets the prefix like other names.
	EXPECT_STREQ(mail_namespace_get_vname(ns, str, "INBOX"), "~/INBOX");
	ns->flags = ns->flags | NAMESPACE_FLAG_INBOX;
	// With the inbox flag, INBOX in any case is returned without the prefix and with its spelling
	// kept.
	EXPECT_STREQ(mail_namespace_get_vname(ns, str, "inbox"), "inbox");

	struct mail_namespace *same = add("", '.', '.', NAMESPACE_FLAG_LIST);
	const char *name = "a/b";
	// Compares pointers, not text: with equal separators the same string must come back without a
	// copy. The '/' is an ordinary character in this namespace.
	EXPECT_EQ(mail_namespace_fix_sep(same, name), name);
}

TEST_F(NamespaceLookupTest, Prefixes)
{
	add("", '.', '.', NAMESPACE_FLAG_LIST);
	add("INBOX.", '.', '.', NAMESPACE_FLAG_INBOX);
	add("Shared/", '/', '.', NAMESPACE_FLAG_LIST);

	EXPECT_EQ(mail_namespace_find_prefix(first(), ""), first());
	EXPECT_EQ(mail_namespace_find_prefix(first(), "INBOX."), nss[1].get());
	EXPECT_EQ(mail_namespace_find_prefix(first(), "INBOX"), nullptr);
	// The nosep lookup compares against the prefix minus its trailing separator, so "INBOX" finds
	// "INBOX." but "Shared/" finds nothing.
	EXPECT_EQ(mail_namespace_find_prefix_nosep(first(), "INBOX"), nss[1].get());
	EXPECT_EQ(mail_namespace_find_prefix_nosep(first(), "Shared"), nss[2].get());
	EXPECT_EQ(mail_namespace_find_prefix_nosep(first(), "Shared/"), nullptr);
	// Found by its flag; the first namespace has the empty prefix but no inbox flag.
	EXPECT_EQ(mail_namespace_find_inbox(first()), nss[1].get());
	// The search begins at the namespace passed in. This one lacks the list flag, so its own '.'
	// is skipped and "Shared/", the next with the flag, supplies '/'.
	EXPECT_EQ(mail_namespace_get_root_sep(nss[1].get()), '/');
	EXPECT_EQ(mail_namespace_get_root_sep(first()), '.');
}

TEST_F(MailNamespaceTest, SepStr)
{
	// sep_str is the separator escaped for use inside a quoted string: a double quote and a
	// backslash each get a backslash in front, other characters stay as they are.
	static const struct {
		const char *sep;
		const char *sep_str;
	} cases[] = { { ".", "." }, { "/", "/" }, { "\"", "\\\"" }, { "\\", "\\\\" } };

	for (const auto &c : cases) {
		env_guard env2;
		set_env({ "1=fake:/tmp/a", "1_INBOX", "1_LIST", "1_SUBSCRIPTIONS" });
		// The separator goes into the guard of this round, so it is undone before the next, while
		// the other variables are simply set to the same values again.
		env2.set("NAMESPACE_1_SEP", c.sep);
		ASSERT_EQ(mail_namespaces_init(user), 0);
		EXPECT_STREQ(user->namespaces->sep_str, c.sep_str) << c.sep;
		// real_sep comes from the fake layout and does not follow the configured separator.
		EXPECT_EQ(user->namespaces->real_sep, '.');
		mail_namespaces_deinit(&user->namespaces);
	}
}

}
