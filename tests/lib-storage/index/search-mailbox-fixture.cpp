/*
 * Fills a maildir INBOX with generated messages and answers an IMAP SEARCH line over it in two
 * ways, so that the results can be compared. One way runs the storage's own search, the other
 * reads each message. Both turn the line into arguments through build, which needs the open
 * mailbox, so fill has to be called first. A running_search takes over the reference to its
 * arguments and releases it after the search and its transaction have ended.
 */
#include "lib.h"
#include "array.h"
#include "istream.h"
#include "str.h"
#include "mail-search-build.h"
#include "mailbox-list-maildir.h"
#include "maildir-storage.h"
#include "search-fixture.h"
#include "search-mailbox-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <strings.h>

SearchMailboxTest::SearchMailboxTest()
	: DriverStorageTest(&maildir_storage, MAILBOX_TRANSACTION_FLAG_EXTERNAL,
			    &maildir_mailbox_list)
{
}

void SearchMailboxTest::SetUp()
{
	// a fixed zone two hours east of UTC puts day edges apart from UTC's
	setenv("TZ", "EET-2", 1);
	// POSIX counts TZ offsets westward, so EET-2 means UTC+2. localtime_r need not read a changed
	// TZ by itself, hence the tzset.
	tzset();
	DriverStorageTest::SetUp();
}

void SearchMailboxTest::TearDown()
{
	// The mailbox has to be closed before the base class takes its storage down.
	if (box != NULL)
		mailbox_close(&box);
	DriverStorageTest::TearDown();
	setenv("TZ", "UTC", 1);
	tzset();
}

void SearchMailboxTest::fill(int count)
{
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	for (int i = 1; i <= count; i++) {
		fixture_msg m = fixture_message(i);
		// The UID must equal i, since tests use number, sequence and UID interchangeably.
		ASSERT_EQ(save(box, m.text, m.flags, m.keywords, NULL, m.received), (uint32_t)i);
	}
	sync_box(box);
}

struct mail_search_args *SearchMailboxTest::build(const std::string &line, const char *charset)
{
	imap_line parsed(line);
	struct mail_search_args *args;
	const char *error;

	if (mail_search_build_from_imap_args(parsed.args, charset, &args, &error) < 0) {
		ADD_FAILURE() << line << ": " << error;
		return NULL;
	}
	mail_search_args_init(args, box, true, NULL);
	return args;
}

running_search::running_search(struct mailbox *box, struct mail_search_args *args,
			       const enum mail_sort_type *sort)
	: args(args)
{
	t = mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	ctx = mailbox_search_init(t, args, sort);
	mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
}

int running_search::deinit()
{
	// The context doubles as the marker for a finished search, so the destructor can call this
	// again without freeing anything twice.
	if (ctx != NULL) {
		mail_free(&mail);
		deinit_ret = mailbox_search_deinit(&ctx);
	}
	return deinit_ret;
}

running_search::~running_search()
{
	(void)deinit();
	// what the search wrote (sort ids) is kept
	EXPECT_EQ(mailbox_transaction_commit(&t), 0);
	mail_search_args_unref(&args);
}

std::vector<uint32_t> SearchMailboxTest::search(const std::string &line,
						const enum mail_sort_type *sort, int *ret_r,
						const char *charset)
{
	std::vector<uint32_t> seqs;
	struct mail_search_args *args = build(line, charset);

	if (args == NULL)
		return seqs;
	running_search s(box, args, sort);
	while (mailbox_search_next(s.ctx, s.mail) > 0)
		seqs.push_back(s.mail->seq);
	// The loop ends alike on the last match and on an error; only deinit tells which it was.
	int ret = s.deinit();
	if (ret_r != NULL)
		*ret_r = ret;
	else
		EXPECT_EQ(ret, 0) << line << ": " << mail_storage_get_last_error(box->storage, NULL);
	return seqs;
}

std::vector<uint32_t> SearchMailboxTest::brute_force(const std::string &line)
{
	std::vector<uint32_t> seqs;
	struct mail_search_args *args = build(line);

	if (args == NULL)
		return seqs;
	bool failed = false;
	seqs = search_brute_seqs(box, args, &failed);
	EXPECT_FALSE(failed) << line << ": no brute-force evaluation of a key, or a value "
		"could not be read";
	mail_search_args_unref(&args);
	return seqs;
}
