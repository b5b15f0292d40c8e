// Test helpers of the mailbox list layouts: lists of a real layout rooted in a scratch
// directory under a test namespace, a storage answer for directory entries, listings as
// readable lines, and a snapshot of everything outside a list's root.
#ifndef LIST_FIXTURE_H
#define LIST_FIXTURE_H

#include "storage-fixture.h"
#include "../../lib/file-fixture.h"
#include "mail-namespace.h"

#include <set>
#include <string>
#include <vector>

// Entries whose names hold "notmbox" and "subscriptions" are no mailboxes, those
// holding "failing" fail; other
// directories are mailboxes (flags from the listing) and files are mailboxes
// without inferiors.
int fake_iter_is_mailbox(struct mailbox_list_iterate_context *ctx, const char *dir,
			 const char *fname, const char *mailbox_name,
			 enum mailbox_list_file_type type, enum mailbox_info_flags *flags);

// "NOSELECT NONEXISTENT ..." for the flags set, in bit order.
std::string mailbox_flags_text(enum mailbox_info_flags flags);

// Every path below dir (relative, directories ending with '/'), sorted.
std::set<std::string> tree_snapshot(const std::string &dir);

class ListTest : public StorageTest {
protected:
	void SetUp() override;
	void TearDown() override;

	// A list of the layout over location data, bound to ns (whose separator
	// becomes the list's); SUBSCRIPTIONS defaults to "subscriptions".
	struct mailbox_list *make_list(const char *driver, const std::string &data,
				       enum mailbox_list_flags flags = (enum mailbox_list_flags)0);
	// "name FLAGS" lines of a listing; a failed listing adds "FAILED".
	std::vector<std::string> list(struct mailbox_list *list,
				      const std::vector<const char *> &patterns,
				      enum mailbox_list_iter_flags flags =
				      (enum mailbox_list_iter_flags)0);
	std::string last_error(struct mailbox_list *list);
	// Feeds each name to every public call that takes one, with mailbox "a"
	// existing: none may act, and nothing outside root/ctl/subscriptions changes.
	void expect_names_refused(struct mailbox_list *list,
				  const std::vector<std::string> &names);
	// Random names built from path-like fragments: every one the list accepts
	// as a create name must have paths of every type below their roots.
	void expect_accepted_names_inside(struct mailbox_list *list);
	// Makes the directories (ending with '/') and empty files below root.
	void make_tree(const std::vector<std::string> &paths);

	temp_dir tmp;
	// the list root: tmp/jail/root, so that an escape of one or two levels shows
	std::string root;
	struct mail_namespace ns {};
	std::vector<struct mailbox_list *> lists;
};

#endif
