/*
 * Tests the index-backed mailbox sort by comparing it with an order worked out independently.
 * read_values() collects the sort values through plain mail calls, expected() orders them with
 * std::sort, and sort() passes the same key program to a mailbox search. The subject tests also
 * check the ids that sorting keeps in the "sort-s" index extension, which stored_ids() reads and
 * write_ids() plants. Both helpers sync the mailbox, so that later steps see committed records.
 * The helpers work on the fixture's box, so a test has to fill or open it first.
 */
#include "lib.h"
#include "array.h"
#include "str.h"
#include "unichar.h"
#include "message-address.h"
#include "imap-base-subject.h"
#include "maildir-storage.h"
#include "index-storage.h"
#include "index-sort.h"
#include "search-mailbox-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One message's sort values, read without the sort code.
struct sort_values {
	uint32_t seq;
	time_t arrival, date;
	uoff_t size;
	std::string cc, from, subject, to;
};

// Reduces an address header to the mailbox part of its first address in decomposed titlecase;
// display name, domain and further addresses play no part. A missing header, a failed read or an
// address without a mailbox gives "", which sorts before everything else.
std::string address_mailbox(struct mail *mail, const char *field)
{
	const char *value;

	if (mail_get_first_header_utf8(mail, field, &value) <= 0)
		return "";
	struct message_address *addr =
		message_address_parse(pool_datastack_create(), (const unsigned char *)value,
				      strlen(value), 1, true);
	if (addr == NULL || addr->mailbox == NULL)
		return "";
	string_t *str = t_str_new(64);
	(void)uni_utf8_to_decomposed_titlecase(addr->mailbox, strlen(addr->mailbox), str);
	// The buffer lives on the data stack; returning std::string copies it out.
	return str_c(str);
}

class IndexSortTest : public SearchMailboxTest {
protected:
	std::vector<sort_values> read_values()
	{
		std::vector<sort_values> values;
		struct mailbox_status status;

		mailbox_get_status(box, STATUS_MESSAGES, &status);
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
		for (uint32_t seq = 1; seq <= status.messages; seq++) {
			sort_values v;
			const char *subject;
			int tz;

			mail_set_seq(mail, seq);
			v.seq = seq;
			EXPECT_EQ(mail_get_received_date(mail, &v.arrival), 0);
			EXPECT_EQ(mail_get_date(mail, &v.date, &tz), 0);
			// A message whose date reads as 0 is ordered by its arrival time instead.
			if (v.date == 0)
				v.date = v.arrival;
			EXPECT_EQ(mail_get_virtual_size(mail, &v.size), 0);
			v.cc = address_mailbox(mail, "Cc");
			v.from = address_mailbox(mail, "From");
			v.to = address_mailbox(mail, "To");
			if (mail_get_first_header(mail, "Subject", &subject) > 0)
				v.subject = imap_get_base_subject_cased(pool_datastack_create(),
									subject, NULL);
			values.push_back(v);
		}
		// The mail belongs to the transaction, so it is freed first. Only values were read, so a
		// rollback is enough.
		mail_free(&mail);
		mailbox_transaction_rollback(&t);
		return values;
	}

	// Compares two messages by one key and returns a negative, zero or positive result. The
	// reverse flag is masked off to choose the field and then negates the result, so equal values
	// stay equal in either direction.
	static int key_cmp(enum mail_sort_type key, const sort_values &a, const sort_values &b)
	{
		int ret;

		switch (key & MAIL_SORT_MASK) {
		case MAIL_SORT_ARRIVAL:
			ret = a.arrival < b.arrival ? -1 : a.arrival > b.arrival;
			break;
		case MAIL_SORT_DATE:
			ret = a.date < b.date ? -1 : a.date > b.date;
			break;
		case MAIL_SORT_SIZE:
			ret = a.size < b.size ? -1 : a.size > b.size;
			break;
		case MAIL_SORT_CC:
			ret = a.cc.compare(b.cc);
			break;
		case MAIL_SORT_FROM:
			ret = a.from.compare(b.from);
			break;
		case MAIL_SORT_SUBJECT:
			ret = a.subject.compare(b.subject);
			break;
		case MAIL_SORT_TO:
			ret = a.to.compare(b.to);
			break;
		// Keys without a value here, such as MAIL_SORT_SEARCH_SCORE, count as ties, and the next
		// key in the program decides.
		default:
			ret = 0;
			break;
		}
		return (key & MAIL_SORT_FLAG_REVERSE) != 0 ? -ret : ret;
	}

	// The expected order of the whole mailbox under program.
	std::vector<uint32_t> expected(const std::vector<enum mail_sort_type> &program)
	{
		std::vector<sort_values> values = read_values();
		std::sort(values.begin(), values.end(),
			  [&](const sort_values &a, const sort_values &b) {
			// The first key that tells the messages apart decides; later keys only break ties.
			for (enum mail_sort_type key : program) {
				int ret = key_cmp(key, a, b);
				if (ret != 0)
					return ret < 0;
			}
			// Full ties go by ascending sequence, even under reversed keys. This also makes the
			// order total, so std::sort can give only one result.
			return a.seq < b.seq;
		});
		std::vector<uint32_t> seqs;
		for (const sort_values &v : values)
			seqs.push_back(v.seq);
		return seqs;
	}

	std::vector<uint32_t> sort(const std::vector<enum mail_sort_type> &program,
				   const char *query = "ALL")
	{
		// The search expects a list ended by MAIL_SORT_END, so the terminator is added to a copy
		// and callers can leave it out.
		std::vector<enum mail_sort_type> keys = program;
		keys.push_back(MAIL_SORT_END);
		return search(query, keys.data());
	}

	// The stored ids of the key's extension, 0 for none.
	std::vector<uint32_t> stored_ids(const char *ext_name)
	{
		struct index_mailbox *ibox = (struct index_mailbox *)box;
		std::vector<uint32_t> ids;
		uint32_t ext_id;

		sync_box(box);
		// An extension the index does not know gives an empty list, which differs from a list of
		// zeros.
		if (!mail_index_ext_lookup(ibox->index, ext_name, &ext_id))
			return ids;
		uint32_t count = mail_index_view_get_messages_count(ibox->view);
		for (uint32_t seq = 1; seq <= count; seq++) {
			const void *data;
			uint32_t id = 0;
			mail_index_lookup_ext(ibox->view, seq, ext_id, &data, NULL);
			if (data != NULL)
				memcpy(&id, data, sizeof(id));
			ids.push_back(id);
		}
		return ids;
	}

	// Every id is set, and the ids order the messages as their subjects do.
	void check_ids_follow_strings(const std::vector<uint32_t> &ids)
	{
		std::vector<sort_values> values = read_values();
		ASSERT_EQ(values.size(), ids.size());
		for (unsigned int a = 0; a < ids.size(); a++) {
			EXPECT_NE(ids[a], 0u);
			for (unsigned int b = 0; b < ids.size(); b++) {
				// Each pair is tested both ways round. With equal subjects both right-hand sides
				// are false, so neither id may be smaller and the two must be equal.
				EXPECT_EQ(ids[a] < ids[b], values[a].subject < values[b].subject)
					<< "seqs " << a + 1 << " and " << b + 1;
			}
		}
	}

	// Plants ids as if an earlier sort had stored them: ids[0] goes to sequence 1, and so on. The
	// mailbox must hold at least ids.size() messages.
	void write_ids(const char *ext_name, const std::vector<uint32_t> &ids)
	{
		struct index_mailbox *ibox = (struct index_mailbox *)box;
		uint32_t ext_id = mail_index_ext_register(ibox->index, ext_name, 0, 4, 4);
		struct mail_index_transaction *t = mail_index_transaction_begin(
			ibox->view, (enum mail_index_transaction_flags)0);
		for (uint32_t seq = 1; seq <= ids.size(); seq++) {
			uint32_t id = ids[seq - 1];
			mail_index_update_ext(t, seq, ext_id, &id, NULL);
		}
		ASSERT_EQ(mail_index_transaction_commit(&t, NULL, NULL), 0);
		sync_box(box);
	}
};

// In C++ the | of an enum and a flag is an integer, so the result is cast back to the key type.
#define REV(key) ((enum mail_sort_type)((key) | MAIL_SORT_FLAG_REVERSE))

TEST_F(IndexSortTest, KeysAloneAndCombined)
{
	static const std::vector<enum mail_sort_type> programs[] = {
		{ MAIL_SORT_ARRIVAL },
		{ REV(MAIL_SORT_ARRIVAL) },
		{ MAIL_SORT_DATE },
		{ REV(MAIL_SORT_DATE) },
		{ MAIL_SORT_SIZE },
		{ REV(MAIL_SORT_SIZE) },
		{ MAIL_SORT_SUBJECT },
		{ REV(MAIL_SORT_SUBJECT) },
		{ MAIL_SORT_FROM, MAIL_SORT_DATE },
		{ REV(MAIL_SORT_FROM), REV(MAIL_SORT_SIZE) },
		{ MAIL_SORT_TO, REV(MAIL_SORT_ARRIVAL) },
		{ REV(MAIL_SORT_TO), MAIL_SORT_SUBJECT, MAIL_SORT_SIZE },
		{ MAIL_SORT_CC, REV(MAIL_SORT_SUBJECT), MAIL_SORT_ARRIVAL },
		{ MAIL_SORT_SUBJECT, REV(MAIL_SORT_FROM) },
		{ MAIL_SORT_SEARCH_SCORE, MAIL_SORT_TO },
	};

	fill();
	for (const auto &program : programs) {
		SCOPED_TRACE(testing::PrintToString(program));
		EXPECT_EQ(sort(program), expected(program));
		// sorted again over the ids the first sort stored
		EXPECT_EQ(sort(program), expected(program));
	}
	// only the matches are returned, in the same order
	std::vector<uint32_t> all = expected({ MAIL_SORT_SUBJECT }), seen;
	for (uint32_t seq : all) {
		// The expected result for SEEN is the full order with the odd sequences left out, so
		// filtering must not disturb the sorting.
		if (seq % 2 == 0)
			seen.push_back(seq);
	}
	EXPECT_EQ(sort({ MAIL_SORT_SUBJECT }, "SEEN"), seen);
	// A program holding just the terminator must behave like no program at all.
	EXPECT_EQ(search("SEEN", (const enum mail_sort_type[]){ MAIL_SORT_END }),
		  search("SEEN"));
}

// Counts header lookups made through the maildir function table and then passes them on to the
// saved function.
unsigned int header_reads;
int (*real_get_first_header)(struct mail *, const char *, bool, const char **);
int counting_get_first_header(struct mail *mail, const char *field, bool decode,
			      const char **value_r)
{
	header_reads++;
	return real_get_first_header(mail, field, decode, value_r);
}

TEST_F(IndexSortTest, StoredIdsAreWrittenOnceAndFilledIn)
{
	fill(10);
	EXPECT_EQ(sort({ MAIL_SORT_SUBJECT }), expected({ MAIL_SORT_SUBJECT }));
	std::vector<uint32_t> ids = stored_ids("sort-s");
	ASSERT_EQ(ids.size(), 10u);
	check_ids_follow_strings(ids);

	// unchanged: no header is read and nothing is written
	uint32_t ext_id;
	struct index_mailbox *ibox = (struct index_mailbox *)box;
	ASSERT_TRUE(mail_index_ext_lookup(ibox->index, "sort-s", &ext_id));
	uint32_t reset_id1, reset_id2;
	// The reset id changes when the extension's records are thrown away, so equal values before
	// and after show that the ids were not rebuilt.
	ASSERT_TRUE(mail_index_ext_get_reset_id(ibox->view, ibox->view->map, ext_id, &reset_id1));
	real_get_first_header = maildir_mail_vfuncs.get_first_header;
	maildir_mail_vfuncs.get_first_header = counting_get_first_header;
	header_reads = 0;
	std::vector<uint32_t> again = sort({ MAIL_SORT_SUBJECT });
	// Restored before expected() runs, because that reads the Subject headers itself and would be
	// counted too.
	maildir_mail_vfuncs.get_first_header = real_get_first_header;
	EXPECT_EQ(again, expected({ MAIL_SORT_SUBJECT }));
	EXPECT_EQ(header_reads, 0u);
	EXPECT_EQ(stored_ids("sort-s"), ids);
	ASSERT_TRUE(mail_index_ext_get_reset_id(ibox->view, ibox->view->map, ext_id, &reset_id2));
	EXPECT_EQ(reset_id1, reset_id2);

	// new messages: an equal subject shares its neighbour's id, others fit between
	ASSERT_EQ(save(box, "Subject: Re: topic 1\n\nx\n"), 11u);
	ASSERT_EQ(save(box, "Subject: topic 11\n\nx\n"), 12u);
	ASSERT_EQ(save(box, "Subject: aaa\n\nx\n"), 13u);
	sync_box(box);
	EXPECT_EQ(sort({ MAIL_SORT_SUBJECT }), expected({ MAIL_SORT_SUBJECT }));
	std::vector<uint32_t> ids2 = stored_ids("sort-s");
	ASSERT_EQ(ids2.size(), 13u);
	// Adding messages must leave the ten ids already stored untouched.
	for (unsigned int i = 0; i < 10; i++)
		EXPECT_EQ(ids2[i], ids[i]) << "seq " << i + 1;
	// "Re: topic 1" has the base subject "topic 1", the same as message 1, so both carry one id.
	EXPECT_EQ(ids2[10], ids[0]);
	check_ids_follow_strings(ids2);
}

TEST_F(IndexSortTest, FirstSortSpreadsIdsEvenly)
{
	box = open_box("INBOX");
	ASSERT_NE(box, nullptr);
	const char *subjects[] = { "d", "b", "a", "c" };
	for (const char *s : subjects)
		ASSERT_NE(save(box, std::string("Subject: ") + s + "\n\nx\n"), 0u);
	sync_box(box);
	// The subjects d, b, a, c have sequences 1 to 4, so alphabetical order is 3, 2, 4, 1.
	EXPECT_EQ(sort({ MAIL_SORT_SUBJECT }), (std::vector<uint32_t>{ 3, 2, 4, 1 }));
	std::vector<uint32_t> ids = stored_ids("sort-s");
	ASSERT_EQ(ids.size(), 4u);
	// a, b, c, d: the smallest gets a fifth of the id space, and the gaps stay equal
	uint32_t step = (4294967295u - 1) / 5;
	// The step is 4294967294 / 5 = 858993458, so "a", at sequence 3, gets 858993459.
	EXPECT_EQ(ids[2], 1 + step);
	int64_t gaps[] = { (int64_t)ids[1] - ids[2], (int64_t)ids[3] - ids[1],
			   (int64_t)ids[0] - ids[3] };
	// The division leaves a remainder of 4, so a gap may differ from the step by a few units.
	for (int64_t gap : gaps)
		EXPECT_LE(std::abs(gap - (int64_t)step), 4);
}

TEST_F(IndexSortTest, BrokenIdsResetOnceAndStillSort)
{
	// Each row gives six one-letter subjects and the ids planted for them; 0 means no id. In
	// "crowded", a has 7 and c has 8, so b finds no free number between them.
	static const struct {
		const char *name;
		const char *subjects;
		std::vector<uint32_t> ids;
		bool broken;
	} cases[] = {
		// the ids run against the strings
		{ "reversed", "abcdef", { 30, 20, 10, 0, 0, 0 }, true },
		// a message with an id after one without
		{ "prefix", "abcdef", { 100, 0, 300, 400, 500, 600 }, true },
		// no room between neighbours that differ: renumbered, not broken
		{ "crowded", "acbdef", { 7, 8, 0, 0, 0, 0 }, false },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		box = open_box("INBOX");
		ASSERT_NE(box, nullptr);
		for (int i = 0; i < 6; i++)
			ASSERT_NE(save(box, std::string("Subject: ") + c.subjects[i] + "\n\nx\n"), 0u);
		sync_box(box);
		write_ids("sort-s", c.ids);
		{
			// The capture covers this one sort, so a broken row must log exactly one error and the
			// others none.
			log_capture log;
			EXPECT_EQ(sort({ MAIL_SORT_SUBJECT }), expected({ MAIL_SORT_SUBJECT }));
			if (c.broken) {
				ASSERT_EQ(log.errors.size(), 1u);
				EXPECT_NE(log.errors[0].find("Sort IDs "), std::string::npos);
				EXPECT_NE(log.errors[0].find(" broken in mailbox INBOX, resetting"),
					  std::string::npos) << log.errors[0];
			} else {
				EXPECT_TRUE(log.errors.empty());
			}
		}
		std::vector<uint32_t> ids = stored_ids("sort-s");
		// Neighbouring letters differ in every row, so comparing them in both directions shows
		// that the ids now follow the subjects.
		for (int i = 1; i < 6; i++)
			EXPECT_EQ(ids[i - 1] < ids[i], c.subjects[i - 1] < c.subjects[i]);
		{
			// A second sort must find the repaired ids in order and stay silent.
			log_capture log;
			EXPECT_EQ(sort({ MAIL_SORT_SUBJECT }), expected({ MAIL_SORT_SUBJECT }));
			EXPECT_TRUE(log.errors.empty());
		}
		// the next case starts from an empty mailbox
		struct mailbox_transaction_context *t =
			mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
		struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
		for (uint32_t seq = 1; seq <= 6; seq++) {
			mail_set_seq(mail, seq);
			mail_expunge(mail);
		}
		mail_free(&mail);
		ASSERT_EQ(mailbox_transaction_commit(&t), 0);
		sync_box(box);
		mailbox_close(&box);
	}
}

TEST_F(IndexSortTest, ExpungedInTheTransactionKeepsItsPlace)
{
	fill(6);
	std::vector<uint32_t> order = expected({ MAIL_SORT_SUBJECT });
	struct mail_search_args *args = build("ALL");
	ASSERT_NE(args, nullptr);
	const enum mail_sort_type program[] = { MAIL_SORT_SUBJECT, MAIL_SORT_END };
	// The search starts before message 1 is expunged in the same transaction, so the message has
	// to turn up in the results although its expunge is pending.
	running_search s(box, args, program);
	struct mail *mail = mail_alloc(s.t, (enum mail_fetch_field)0, NULL);
	mail_set_seq(mail, 1);
	mail_expunge(mail);
	mail_free(&mail);
	std::vector<uint32_t> found;
	while (mailbox_search_next(s.ctx, s.mail) > 0)
		found.push_back(s.mail->seq);
	EXPECT_EQ(s.deinit(), 0);
	// still readable: it keeps its place by its subject
	EXPECT_EQ(found, order);
}

TEST_F(IndexSortTest, MoreThanEightKeysIsRefused)
{
	fill(2);
	// Nine keys before the terminator, one over the limit; repeating ARRIVAL is what brings the
	// count up.
	const enum mail_sort_type program[] = {
		MAIL_SORT_ARRIVAL, MAIL_SORT_CC, MAIL_SORT_DATE, MAIL_SORT_FROM, MAIL_SORT_SIZE,
		MAIL_SORT_SUBJECT, MAIL_SORT_TO, MAIL_SORT_SEARCH_SCORE, MAIL_SORT_ARRIVAL,
		MAIL_SORT_END
	};
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	// The death happens in a child process, so the transaction here stays open and still has to be
	// rolled back.
	EXPECT_DEATH((void)index_sort_program_init(t, program),
		     "index_sort_program_init\\(\\): Invalid sort program");
	mailbox_transaction_rollback(&t);
}

TEST_F(IndexSortTest, TwoProcessesSortingAtOnce)
{
	fill(20);
	// Computed before the fork, so both processes compare with the same order.
	std::vector<uint32_t> want = expected({ MAIL_SORT_FROM, MAIL_SORT_SUBJECT });
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		bool ok = true;
		for (int n = 0; n < 20 && ok; n++)
			ok = sort({ MAIL_SORT_FROM, MAIL_SORT_SUBJECT }) == want;
		// _exit() skips the fixture's teardown and the rest of the test run, which belong to the
		// parent. HasFailure() also turns failures inside the search helpers into a bad exit
		// status.
		_exit(ok && !testing::Test::HasFailure() ? 0 : 1);
	}
	// The parent sorts while the child does, so both may be storing ids in the same index.
	for (int n = 0; n < 20; n++)
		EXPECT_EQ(sort({ MAIL_SORT_FROM, MAIL_SORT_SUBJECT }), want);
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
