// Test helpers of the mailbox list layouts: list creation in a scratch root, the storage's
// answer for directory entries, listings as lines and snapshots of directory trees.
#include "list-fixture.h"
#include "mailbox-list-fs.h"
#include "mailbox-list-maildir.h"

#include <ftw.h>

#include <random>

// Builds real lists over a scratch directory and turns what they do into plain strings and sets
// that tests can compare. SetUp registers the layouts and makes the root, make_list binds a list
// to the shared ns, and TearDown frees the lists before the layouts go. Listings run through the
// callback below, which stands in for the storage and returns 1 for a mailbox, 0 for none and -1
// for a failure. The two expect_ helpers try names against a list, one by comparing tree
// snapshots, the other by checking paths.
int fake_iter_is_mailbox(struct mailbox_list_iterate_context *, const char *dir,
			 const char *fname, const char *,
			 enum mailbox_list_file_type type, enum mailbox_info_flags *flags)
{
	struct stat st;
	// An empty fname asks about dir itself, so no slash is added.
	std::string path = *fname == '\0' ? std::string(dir) : std::string(dir) + "/" + fname;

	// Names are judged before the type, so a directory called "notmbox2" is skipped and a
	// "failing" entry fails whatever it is.
	if (strstr(fname, "notmbox") != NULL || strcmp(fname, "subscriptions") == 0)
		return 0;
	if (strstr(fname, "failing") != NULL)
		return -1;
	if (type == MAILBOX_LIST_FILE_TYPE_UNKNOWN) {
		// An entry that has vanished is no mailbox rather than an error. lstat doesn't follow
		// links, so a symlink becomes OTHER and ends at the final return 0.
		if (lstat(path.c_str(), &st) < 0)
			return 0;
		type = S_ISDIR(st.st_mode) ? MAILBOX_LIST_FILE_TYPE_DIR :
			S_ISREG(st.st_mode) ? MAILBOX_LIST_FILE_TYPE_FILE :
			MAILBOX_LIST_FILE_TYPE_OTHER;
	}
	if (type == MAILBOX_LIST_FILE_TYPE_DIR)
		return 1;
	if (type == MAILBOX_LIST_FILE_TYPE_FILE) {
		*flags |= MAILBOX_NOINFERIORS;
		return 1;
	}
	return 0;
}

std::string mailbox_flags_text(enum mailbox_info_flags flags)
{
	// The index is the bit number, so the order must follow the enum: bits 2 and 7 give "CHILDREN
	// SUBSCRIBED".
	static const char *const names[] = {
		"NOSELECT", "NONEXISTENT", "CHILDREN", "NOCHILDREN", "NOINFERIORS",
		"MARKED", "UNMARKED", "SUBSCRIBED", "CHILD_SUBSCRIBED"
	};
	std::string text;

	for (unsigned int i = 0; i < N_ELEMENTS(names); i++) {
		if ((flags & (1U << i)) != 0)
			text += std::string(text.empty() ? "" : " ") + names[i];
	}
	// MATCHED is tested by its own constant because it is not in the table.
	if ((flags & MAILBOX_MATCHED) != 0)
		text += " MATCHED";
	return text;
}

// nftw() passes no user pointer to its callback, so tree_snapshot() hands over its set and prefix
// length here. They are set anew for each walk, and two walks must not overlap.
static std::set<std::string> *snapshot_paths;
static size_t snapshot_prefix_len;

static int snapshot_entry(const char *path, const struct stat *st, int, struct FTW *)
{
	// The top directory is as long as the prefix and is left out. For the prefix "/t" the path
	// "/t/a" is cut after 2 + 1 characters, which leaves "a".
	if (strlen(path) > snapshot_prefix_len) {
		std::string rel = path + snapshot_prefix_len + 1;
		snapshot_paths->insert(S_ISDIR(st->st_mode) ? rel + "/" : rel);
	}
	return 0;
}

std::set<std::string> tree_snapshot(const std::string &dir)
{
	std::set<std::string> paths;

	// The walk's result is ignored, so a missing dir gives an empty set. FTW_PHYS reports symlinks
	// as entries and keeps the walk from leaving dir through them.
	snapshot_paths = &paths;
	snapshot_prefix_len = dir.size();
	(void)nftw(dir.c_str(), snapshot_entry, 16, FTW_PHYS);
	return paths;
}

void ListTest::SetUp()
{
	StorageTest::SetUp();
	// make_list() finds a layout by its driver name, so they must be registered first.
	mailbox_list_register(&fs_mailbox_list);
	mailbox_list_register(&maildir_mailbox_list);
	mailbox_list_register(&imapdir_mailbox_list);

	root = tmp / "jail/root";
	// mkdir() makes one level at a time, so the parent comes first.
	EXPECT_EQ(mkdir((tmp / "jail").c_str(), 0700), 0);
	EXPECT_EQ(mkdir(root.c_str(), 0700), 0);

	ns.prefix = "";
	ns.flags = NAMESPACE_FLAG_INBOX | NAMESPACE_FLAG_LIST | NAMESPACE_FLAG_SUBSCRIPTIONS;
}

void ListTest::TearDown()
{
	// Lists go before the layouts they were allocated from are unregistered.
	for (struct mailbox_list *list : lists)
		mailbox_list_deinit(list);
	mailbox_list_unregister(&imapdir_mailbox_list);
	mailbox_list_unregister(&maildir_mailbox_list);
	mailbox_list_unregister(&fs_mailbox_list);
	StorageTest::TearDown();
}

struct mailbox_list *ListTest::make_list(const char *driver, const std::string &data,
					 enum mailbox_list_flags flags)
{
	struct mailbox_list_settings set;
	struct mailbox_list *list;
	const char *error, *layout = NULL;

	memset(&set, 0, sizeof(set));
	if (mailbox_list_alloc(driver, &list, &error) < 0) {
		ADD_FAILURE() << error;
		return NULL;
	}
	// A parse failure is recorded but doesn't stop here, while a failed alloc returns NULL.
	if (mailbox_list_settings_parse(data.c_str(), &set, &ns, &layout, NULL, &error) < 0)
		ADD_FAILURE() << error;
	if (set.subscription_fname == NULL)
		set.subscription_fname = "subscriptions";
	mailbox_list_init(list, &ns, &set, flags);
	// This replaces the callback in this list's own table; other lists keep theirs.
	list->v.iter_is_mailbox = fake_iter_is_mailbox;
	// ns follows the newest list. Earlier lists stay in lists until TearDown.
	ns.list = list;
	ns.sep = ns.real_sep = list->hierarchy_sep;
	ns.prefix_len = strlen(ns.prefix);
	lists.push_back(list);
	return list;
}

std::vector<std::string> ListTest::list(struct mailbox_list *list,
					const std::vector<const char *> &patterns,
					enum mailbox_list_iter_flags flags)
{
	// The patterns are copied because the iterator needs a terminating NULL.
	std::vector<const char *> pats = patterns;
	struct mailbox_list_iterate_context *iter;
	const struct mailbox_info *info;
	std::vector<std::string> lines;

	pats.push_back(NULL);
	iter = mailbox_list_iter_init_multiple(list, pats.data(), flags);
	while ((info = mailbox_list_iter_next(iter)) != NULL) {
		std::string flags_text = mailbox_flags_text(info->flags);
		lines.push_back(flags_text.empty() ? std::string(info->name) :
				std::string(info->name) + " " + flags_text);
	}
	// A failure shows up at deinit, so "FAILED" comes after the lines read so far.
	if (mailbox_list_iter_deinit(&iter) < 0)
		lines.push_back("FAILED");
	return lines;
}

std::string ListTest::last_error(struct mailbox_list *list)
{
	enum mail_error error;

	return mailbox_list_get_last_error(list, &error);
}

void ListTest::make_tree(const std::vector<std::string> &paths)
{
	// Paths are made in the given order, so "a/" must precede "a/b/".
	for (const std::string &path : paths) {
		std::string full = root + "/" + path;
		if (!path.empty() && path.back() == '/')
			EXPECT_EQ(mkdir(full.c_str(), 0700), 0) << full;
		else
			write_file(full, "");
	}
}

void ListTest::expect_names_refused(struct mailbox_list *list,
				    const std::vector<std::string> &names)
{
	// The snapshot covers all of tmp, not just root, so that a file made by an escape shows up.
	std::set<std::string> before = tree_snapshot(tmp.path());
	enum mailbox_name_status status;
	log_capture logs;

	for (const std::string &name : names) {
		// The calls take C strings, so a name with a NUL inside is tested up to that NUL.
		const char *n = name.c_str();
		// Keeps a name of 100000 characters from flooding the failure message.
		std::string shown = name.substr(0, 20);

		EXPECT_EQ(mailbox_list_rename_mailbox(list, "a", n), -1) << shown;
		EXPECT_EQ(last_error(list), "Invalid mailbox name");
		EXPECT_EQ(mailbox_list_rename_mailbox(list, n, "b"), -1) << shown;
		EXPECT_FALSE(mailbox_list_is_valid_create_name(list, n)) << shown;
		if (name.size() > 4096) {
			// too long to create, but a name that may exist elsewhere
			continue;
		}
		EXPECT_EQ(mailbox_list_delete_mailbox(list, n), -1) << shown;
		EXPECT_EQ(mailbox_list_get_mailbox_name_status(list, n, &status), 0);
		EXPECT_EQ(status, MAILBOX_NAME_INVALID) << shown;
	}
	// only the subscriptions file may change: a name is just a line in it,
	// and names that would break its lines are refused
	for (const std::string &name : names) {
		bool refused = strpbrk(name.c_str(), "\r\n") != NULL || strlen(name.c_str()) > 4096;
		EXPECT_EQ(mailbox_list_set_subscribed(list, name.c_str(), true), refused ? -1 : 0)
			<< name.substr(0, 20);
	}
	std::set<std::string> after = tree_snapshot(tmp.path());
	after.erase("jail/root/ctl/subscriptions");
	EXPECT_EQ(after, before);
	EXPECT_EQ(read_file(root + "/ctl/subscriptions").find('\r'), std::string::npos);
}

// TRUE when path is below dir and has no "." or ".." level after it.
static bool path_is_below(const std::string &path, const std::string &dir)
{
	// The slash is compared too, so "/t/root2" is not below "/t/root", and neither is dir itself.
	if (path.compare(0, dir.size() + 1, dir + "/") != 0)
		return false;
	// The added slash lets a final level match: "/a/.." becomes "/a/../".
	std::string rest = path.substr(dir.size()) + "/";
	return rest.find("/./") == std::string::npos && rest.find("/../") == std::string::npos;
}

void ListTest::expect_accepted_names_inside(struct mailbox_list *list)
{
	static const char *const fragments[] = {
		"a", "b", ".", "..", "/", "~", "\n", "\x01", "INBOX", "%", "*", "~root", " ",
	};
	static const enum mailbox_list_path_type types[] = {
		MAILBOX_LIST_PATH_TYPE_DIR, MAILBOX_LIST_PATH_TYPE_MAILBOX,
		MAILBOX_LIST_PATH_TYPE_CONTROL, MAILBOX_LIST_PATH_TYPE_INDEX,
	};
	// The fixed seed gives the same names on every run, so a failure can be repeated.
	std::mt19937 random(12345);
	unsigned int accepted = 0;

	for (unsigned int i = 0; i < 20000; i++) {
		std::string name;
		unsigned int count = 1 + random() % 6;
		for (unsigned int j = 0; j < count; j++)
			name += fragments[random() % N_ELEMENTS(fragments)];
		if (!mailbox_list_is_valid_create_name(list, name.c_str()))
			continue;
		accepted++;
		// Create rules must be at least as strict as those for existing names.
		EXPECT_TRUE(mailbox_list_is_valid_existing_name(list, name.c_str())) << name;
		T_BEGIN {
			for (enum mailbox_list_path_type type : types) {
				// Both results are copied into strings before the data stack frame ends.
				std::string path = mailbox_list_get_path(list, name.c_str(), type);
				std::string dir = mailbox_list_get_path(list, NULL, type);
				EXPECT_TRUE(path_is_below(path, dir)) << name << " -> " << path;
			}
		} T_END;
	}
	// the fragments make valid names too, not only refused ones
	EXPECT_GT(accepted, 1000u);
}
