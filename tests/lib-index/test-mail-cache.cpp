// Cache file: field registration and decisions, adding inside transactions, lookups across a
// message's records, compression, free space and holes, concurrent writers, damaged files.
#include "mail-cache-index-fixture.h"
#include "str.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <tuple>
#include <vector>

namespace {

// Positions in cache_fixture::fields, in the order of the definitions registered there. They are
// not the cache's own field numbers, which registration writes into fields[].idx. TF_COUNT is the
// number of fields and so also the number the next newly registered field gets.
enum test_field {
	TF_SIZE,     // fixed size 4
	TF_TEXT,     // string
	TF_FLAGS,    // bitmask 4
	TF_HDR_A,    // header
	TF_HDR_B,    // header
	TF_COUNT
};

// One index with its cache, a view of each and at most one open transaction. A test goes through
// begin(), add(), commit() and refresh_views() before lookup(), because the views keep showing the
// map they were opened on. cache_one() does the whole round for a single value.
struct cache_fixture {
	explicit cache_fixture(uint32_t count = 5, uint32_t day_first_uid7 = 0,
			       uint32_t day_stamp = 0,
			       enum mail_index_open_flags flags = (enum mail_index_open_flags)0)
		: idx(count, day_first_uid7, day_stamp, flags)
	{
		// The order must follow test_field, since that enum indexes the array.
		struct mail_cache_field defs[TF_COUNT] = {
			{ "size", 0, MAIL_CACHE_FIELD_FIXED_SIZE, 4, MAIL_CACHE_DECISION_TEMP },
			{ "text", 0, MAIL_CACHE_FIELD_STRING, 0, MAIL_CACHE_DECISION_TEMP },
			{ "flags", 0, MAIL_CACHE_FIELD_BITMASK, 4, MAIL_CACHE_DECISION_TEMP },
			{ "hdr.a", 0, MAIL_CACHE_FIELD_HEADER, 0, MAIL_CACHE_DECISION_TEMP },
			{ "hdr.b", 0, MAIL_CACHE_FIELD_HEADER, 0, MAIL_CACHE_DECISION_TEMP },
		};
		// The member array is registered, not the local one, because registration writes each
		// field's number into the array it is given and add() and lookup() read it from there.
		memcpy(fields, defs, sizeof(fields));
		mail_cache_register_fields(idx.cache, fields, TF_COUNT);
		view = mail_index_view_open(idx.index);
		cview = mail_cache_view_open(idx.cache, view);
	}
	~cache_fixture()
	{
		// A transaction is left here only when a test stopped early or did not end it. The check
		// relies on commit and rollback having set t to NULL; otherwise the transaction would be
		// ended twice. The cache view then goes before the index view it was opened on, and idx,
		// being a member, goes after both.
		if (t != NULL)
			mail_index_transaction_rollback(&t);
		mail_cache_view_close(cview);
		mail_index_view_close(&view);
	}

	struct mail_cache_transaction_ctx *begin()
	{
		// Overwrites t without ending an earlier transaction, so the previous one must have been
		// committed or rolled back.
		t = mail_index_transaction_begin(view, (enum mail_index_transaction_flags)0);
		return mail_cache_get_transaction(cview, t);
	}
	void add(struct mail_cache_transaction_ctx *ctx, uint32_t seq, test_field f,
		 const std::string &value)
	{
		// The length goes along with the data, so values may hold zero bytes, as the line numbers
		// in cached_header() do.
		mail_cache_add(ctx, seq, fields[f].idx, value.data(), value.size());
	}
	void add_u32(struct mail_cache_transaction_ctx *ctx, uint32_t seq, test_field f,
		     uint32_t value)
	{
		mail_cache_add(ctx, seq, fields[f].idx, &value, sizeof(value));
	}
	int commit() { return mail_index_transaction_commit(&t, NULL, NULL); }
	// One value added and committed; the views see it afterwards.
	void cache_one(uint32_t seq, test_field f, const std::string &value)
	{
		// A failed ASSERT here leaves only this helper: the test goes on with the old views, and
		// its later lookups fail too.
		add(begin(), seq, f, value);
		ASSERT_EQ(commit(), 0);
		refresh_views();
	}

	// What a synchronisation of this kind hands the handlers, over the fixture's view.
	struct mail_index_sync_map_ctx handler_ctx(enum mail_index_sync_handler_type type)
	{
		// Everything except the view and the type stays zero. A caller that hands the handler a
		// replay without a log position also sets the view's log_view to NULL, and must put it
		// back before the view is closed.
		struct mail_index_sync_map_ctx sctx;
		memset(&sctx, 0, sizeof(sctx));
		sctx.view = view;
		sctx.type = type;
		return sctx;
	}

	// Reopens the views so that they see the index's current map.
	void refresh_views()
	{
		// The cache view is built on the index view and so is closed first. Call this only after
		// the transaction has ended, as that was begun on the old view.
		mail_cache_view_close(cview);
		mail_index_view_close(&view);
		view = mail_index_view_open(idx.index);
		cview = mail_cache_view_open(idx.cache, view);
	}

	// The value, "<none>" when not cached, "<error>" on failure.
	std::string lookup(uint32_t seq, test_field f)
	{
		buffer_t *buf = buffer_create_dynamic(default_pool, 64);
		int ret = mail_cache_lookup_field(cview, buf, seq, fields[f].idx);
		std::string value = ret > 0 ? std::string((const char *)buf->data, buf->used) :
			ret == 0 ? "<none>" : "<error>";
		buffer_free(&buf);
		return value;
	}
	uint32_t lookup_u32(uint32_t seq, test_field f)
	{
		std::string value = lookup(seq, f);
		uint32_t num = 0;
		if (value.size() == 4)
			memcpy(&num, value.data(), 4);
		return num;
	}

	cache_test_index idx;
	struct mail_cache_field fields[TF_COUNT];
	struct mail_index_view *view;
	struct mail_cache_view *cview;
	struct mail_index_transaction *t = NULL;
};

std::string u32(uint32_t v)
{
	return std::string((const char *)&v, 4);
}

// Builds a header value as the cache stores it: the line numbers as 32-bit words, a zero word that
// ends them, then the text. Lines { 1, 3 } take 4 + 4 + 4 = 12 bytes before the text. Since 0 ends
// the list, line numbers start at 1.
std::string cached_header(const std::vector<uint32_t> &lines, const std::string &text)
{
	std::string s;
	for (uint32_t line : lines)
		s += u32(line);
	s += u32(0);
	return s + text;
}

/* Fields */

TEST(MailCacheFields, RegistrationByNameIgnoresCase)
{
	cache_fixture f;
	struct mail_cache_field more[3] = {
		{ "SIZE", 0, MAIL_CACHE_FIELD_FIXED_SIZE, 4, MAIL_CACHE_DECISION_NO },
		{ "new", 0, MAIL_CACHE_FIELD_STRING, 0, MAIL_CACHE_DECISION_NO },
		{ "NEW", 0, MAIL_CACHE_FIELD_STRING, 0, MAIL_CACHE_DECISION_NO },
	};
	// "SIZE" finds the existing "size" and keeps its number. "new" gets the next free one, 5, and
	// "NEW" finds the entry made a moment before in the same call. Only one field is added, so the
	// list below has 6.
	mail_cache_register_fields(f.idx.cache, more, 3);
	EXPECT_EQ(more[0].idx, f.fields[TF_SIZE].idx);
	EXPECT_EQ(more[1].idx, (unsigned int)TF_COUNT);
	EXPECT_EQ(more[2].idx, more[1].idx);
	EXPECT_EQ(mail_cache_register_lookup(f.idx.cache, "Hdr.A"), f.fields[TF_HDR_A].idx);
	EXPECT_EQ(mail_cache_register_lookup(f.idx.cache, "missing"), (unsigned int)-1);

	pool_t pool = pool_alloconly_create("test fields", 1024);
	unsigned int count;
	// The list is allocated from the pool, so it is read before the pool is released.
	const struct mail_cache_field *list = mail_cache_register_get_list(f.idx.cache, pool,
									   &count);
	ASSERT_EQ(count, (unsigned int)TF_COUNT + 1);
	EXPECT_STREQ(list[TF_TEXT].name, "text");
	// A string has no fixed size: it was registered with 0 and is listed with (unsigned int)-1,
	// while the bitmask keeps its 4.
	EXPECT_EQ(list[TF_TEXT].field_size, (unsigned int)-1);
	EXPECT_EQ(list[TF_FLAGS].field_size, 4u);
	pool_unref(&pool);
}

/* Decisions: NO -> TEMP on add, TEMP -> YES on out-of-order or old lookups, FORCED stays */

struct decision_case {
	const char *name;
	enum mail_cache_decision_type start;
	// First UID that counts as new; lower ones count as older than a week. With 0 there is no such
	// boundary and all messages count as new.
	uint32_t day_first_uid7;
	std::vector<uint32_t> lookup_uids;
	enum mail_cache_decision_type expected;
};

TEST(MailCacheDecisions, StateUpdateTable)
{
	// Two things move TEMP to YES. In { 5, 6, 7, 4 } UID 4 comes after 7, so the client reads
	// backwards. With the boundary at 3, UID 2 is old, while 3 and 4 are not. The last two cases
	// take the same backward step from 5 to 4 but start from decisions that a lookup must leave
	// alone.
	const decision_case cases[] = {
		{ "in order stays TEMP", MAIL_CACHE_DECISION_TEMP, 0, { 5, 6, 7 },
		  MAIL_CACHE_DECISION_TEMP },
		{ "out of order becomes YES", MAIL_CACHE_DECISION_TEMP, 0, { 5, 6, 7, 4 },
		  MAIL_CACHE_DECISION_YES },
		{ "older than a week becomes YES", MAIL_CACHE_DECISION_TEMP, 3, { 2 },
		  MAIL_CACHE_DECISION_YES },
		{ "new message stays TEMP", MAIL_CACHE_DECISION_TEMP, 3, { 3, 4 },
		  MAIL_CACHE_DECISION_TEMP },
		{ "NO never moves on lookup", MAIL_CACHE_DECISION_NO, 0, { 5, 4 },
		  MAIL_CACHE_DECISION_NO },
		{ "FORCED TEMP never moves", MAIL_CACHE_DECISION_TEMP | MAIL_CACHE_DECISION_FORCED, 0,
		  { 5, 4 }, MAIL_CACHE_DECISION_TEMP | MAIL_CACHE_DECISION_FORCED },
	};
	for (const decision_case &c : cases) {
		// A new fixture for each case, because the field remembers the highest UID looked up and
		// would judge the next case's order by it.
		cache_fixture f(8, c.day_first_uid7);
		unsigned int idx = f.fields[TF_TEXT].idx;
		f.idx.cache->fields[idx].field.decision = c.start;
		for (uint32_t uid : c.lookup_uids)
			mail_cache_decision_state_update(f.cview, uid, idx);
		EXPECT_EQ(mail_cache_field_get_decision(f.idx.cache, idx), c.expected) << c.name;
	}
}

TEST(MailCacheDecisions, AddMovesNoToTempOnly)
{
	const struct {
		enum mail_cache_decision_type start, expected;
	} cases[] = {
		{ MAIL_CACHE_DECISION_NO, MAIL_CACHE_DECISION_TEMP },
		{ MAIL_CACHE_DECISION_YES, MAIL_CACHE_DECISION_YES },
		{ MAIL_CACHE_DECISION_NO | MAIL_CACHE_DECISION_FORCED,
		  MAIL_CACHE_DECISION_NO | MAIL_CACHE_DECISION_FORCED },
	};
	for (const auto &c : cases) {
		cache_fixture f;
		struct mail_cache_transaction_ctx *ctx = f.begin();
		// The file has to exist before the decision is set below: creating it is a compression,
		// and a compression changes decisions itself, such as YES to TEMP.
		f.add(ctx, 1, TF_SIZE, u32(1));  // creates the file
		unsigned int idx = f.fields[TF_TEXT].idx;
		f.idx.cache->fields[idx].field.decision = c.start;
		f.add(ctx, 3, TF_TEXT, "x");
		EXPECT_EQ(mail_cache_field_get_decision(f.idx.cache, idx), c.expected);
		if (c.start == MAIL_CACHE_DECISION_NO) {
			// The UID of the added message becomes the field's high-water mark, against which
			// later lookups are judged to be in order or not.
			EXPECT_EQ(f.idx.cache->fields[idx].uid_highwater, 3u);
		}
	}
}

TEST(MailCacheDecisions, LastUsedFollowsTheClockAndReachesTheFile)
{
	cache_fixture f;
	f.cache_one(1, TF_TEXT, "v");
	unsigned int idx = f.fields[TF_TEXT].idx;

	// The stamp is 3600 seconds old here and 86401 below. A day has 86400, so only the second
	// lookup renews it, which keeps frequent lookups from asking for a header write each time.
	ioloop_time = 1700000000 + 3600;
	f.idx.cache->fields[idx].last_used = 1700000000;
	EXPECT_EQ(f.lookup(1, TF_TEXT), "v");
	EXPECT_EQ(f.idx.cache->fields[idx].last_used, 1700000000u);  // within a day: unchanged

	ioloop_time = 1700000000 + 86401;
	EXPECT_EQ(f.lookup(1, TF_TEXT), "v");
	EXPECT_EQ(f.idx.cache->fields[idx].last_used, (uint32_t)ioloop_time);
	EXPECT_TRUE(f.idx.cache->field_header_write_pending);

	// another process reads the stamp from the file
	ASSERT_EQ(mail_cache_header_fields_update(f.idx.cache), 0);
	EXPECT_FALSE(f.idx.cache->field_header_write_pending);
	// Clears the value in memory, so that only the file can bring it back.
	f.idx.cache->fields[idx].last_used = 0;
	ASSERT_EQ(mail_cache_header_fields_read(f.idx.cache), 0);
	EXPECT_EQ(f.idx.cache->fields[idx].last_used, (uint32_t)ioloop_time);
}

/* Adding and looking up */

TEST(MailCacheAdd, FirstAdditionCreatesTheFileByCompression)
{
	cache_fixture f;
	struct stat st;
	// There is no file before the first addition, and a lookup then reports "not cached" rather
	// than an error.
	ASSERT_LT(stat(f.idx.cache_path().c_str(), &st), 0);
	EXPECT_EQ(f.lookup(1, TF_TEXT), "<none>");

	struct mail_cache_transaction_ctx *ctx = f.begin();
	f.add(ctx, 1, TF_TEXT, "hello");
	// The file is there before the commit, because the addition itself creates it.
	ASSERT_EQ(stat(f.idx.cache_path().c_str(), &st), 0);
	EXPECT_EQ(st.st_size, (off_t)MAIL_CACHE_INITIAL_SIZE);
	ASSERT_NE(f.idx.cache->hdr, nullptr);
	// every registered field is in the new file's field header, which follows the header
	EXPECT_EQ(f.idx.cache->file_fields_count, (unsigned int)TF_COUNT);
	EXPECT_EQ(f.idx.cache->last_field_header_offset, sizeof(struct mail_cache_header));
	EXPECT_EQ(f.idx.cache->hdr->hole_offset, 0u);
	EXPECT_EQ(f.idx.cache->hdr->version, MAIL_CACHE_VERSION);

	f.add_u32(ctx, 2, TF_SIZE, 1234);
	ASSERT_EQ(f.commit(), 0);
	f.refresh_views();
	EXPECT_EQ(f.lookup(1, TF_TEXT), "hello");
	EXPECT_EQ(f.lookup_u32(2, TF_SIZE), 1234u);
	EXPECT_EQ(f.lookup(2, TF_TEXT), "<none>");
	EXPECT_EQ(f.lookup(3, TF_TEXT), "<none>");
}

TEST(MailCacheAdd, UncommittedRecordsAreSeenByTheirTransaction)
{
	cache_fixture f;
	struct mail_cache_transaction_ctx *ctx = f.begin();
	f.add(ctx, 1, TF_TEXT, "one");
	EXPECT_TRUE(mail_cache_field_can_add(ctx, 2, f.fields[TF_TEXT].idx));
	f.add(ctx, 2, TF_TEXT, "two");
	// the memo knows what was just added
	EXPECT_EQ(mail_cache_field_exists(f.cview, 2, f.fields[TF_TEXT].idx), 1);
	// The value is neither committed nor visible in the index, yet adding it again is already
	// unwanted. The memo is kept per field, so another field of the same message is still wanted.
	EXPECT_FALSE(mail_cache_field_want_add(ctx, 2, f.fields[TF_TEXT].idx));
	EXPECT_TRUE(mail_cache_field_want_add(ctx, 2, f.fields[TF_SIZE].idx));
	// The memo must go with the transaction, or the lookup would take the dropped value for a
	// cached one.
	mail_index_transaction_rollback(&f.t);
	EXPECT_EQ(f.lookup(1, TF_TEXT), "<none>");
}

TEST(MailCacheAdd, WantAddFollowsTheDecision)
{
	// messages from UID 3 on count as new
	cache_fixture f(5, 3);
	struct mail_cache_transaction_ctx *ctx = f.begin();
	unsigned int text = f.fields[TF_TEXT].idx;
	// TEMP wants a field for new messages only: UID 2 lies below the boundary 3, UID 3 does not.
	// YES below wants it for old messages too.
	EXPECT_FALSE(mail_cache_field_want_add(ctx, 2, text));
	EXPECT_TRUE(mail_cache_field_want_add(ctx, 3, text));
	f.idx.cache->fields[text].field.decision = MAIL_CACHE_DECISION_YES;
	EXPECT_TRUE(mail_cache_field_want_add(ctx, 2, text));
	f.idx.cache->fields[text].field.decision = MAIL_CACHE_DECISION_NO;
	// NO only stops a caller from adding unasked. can_add stays true, since an explicit addition
	// is what moves NO to TEMP.
	EXPECT_FALSE(mail_cache_field_want_add(ctx, 3, text));
	EXPECT_TRUE(mail_cache_field_can_add(ctx, 3, text));
	f.idx.cache->fields[text].field.decision =
		MAIL_CACHE_DECISION_NO | MAIL_CACHE_DECISION_FORCED;
	EXPECT_FALSE(mail_cache_field_can_add(ctx, 3, text));
	// With a forced NO the addition is dropped without an error, so the field still does not exist
	// for the message.
	f.add(ctx, 3, TF_TEXT, "never");
	EXPECT_EQ(mail_cache_field_exists(f.cview, 3, text), 0);
}

TEST(MailCacheAdd, FirstNewSequence)
{
	// With a boundary of 3 the first new message is 3. The boundary 100 lies past the last of the
	// 5 messages, and the result is then 1, the same as without a boundary.
	const struct {
		uint32_t day_first_uid7, expected;
	} cases[] = { { 0, 1 }, { 3, 3 }, { 1, 1 }, { 100, 1 } };
	for (const auto &c : cases) {
		cache_fixture f(5, c.day_first_uid7);
		EXPECT_EQ(mail_cache_get_first_new_seq(f.view), c.expected) << c.day_first_uid7;
	}
}

TEST(MailCacheLookup, SeveralRecordsOfOneMessage)
{
	cache_fixture f;
	struct mail_cache_transaction_ctx *ctx = f.begin();
	f.add(ctx, 1, TF_TEXT, "first");
	f.add_u32(ctx, 1, TF_FLAGS, 0x01);
	ASSERT_EQ(f.commit(), 0);
	f.refresh_views();

	// a later transaction writes two more records for message 1, between which another
	// message's record lies; the older chain must stay reachable behind both
	ctx = f.begin();
	f.add_u32(ctx, 1, TF_SIZE, 77);
	f.add_u32(ctx, 1, TF_FLAGS, 0x10);
	f.add(ctx, 2, TF_TEXT, "other");
	f.add(ctx, 1, TF_HDR_A, cached_header({ 1 }, "A: x\n"));
	f.add_u32(ctx, 2, TF_SIZE, 2);
	f.add(ctx, 1, TF_HDR_B, cached_header({ 2 }, "B: y\n"));
	ASSERT_EQ(f.commit(), 0);
	f.refresh_views();

	EXPECT_EQ(f.lookup(1, TF_TEXT), "first");
	EXPECT_EQ(f.lookup_u32(1, TF_SIZE), 77u);
	// 0x01 comes from the first transaction and 0x10 from the second: 0x01 | 0x10 = 0x11. For a
	// bitmask the lookup therefore has to walk the whole chain instead of stopping at the first
	// match.
	EXPECT_EQ(f.lookup_u32(1, TF_FLAGS), 0x11u);  // bitmask: OR of both records
	EXPECT_EQ(f.lookup(1, TF_HDR_A), cached_header({ 1 }, "A: x\n"));
	EXPECT_EQ(f.lookup(1, TF_HDR_B), cached_header({ 2 }, "B: y\n"));
	EXPECT_EQ(f.lookup(2, TF_TEXT), "other");
	EXPECT_EQ(f.lookup_u32(2, TF_SIZE), 2u);
	// Only message 1 had a record before the second transaction, so one link to older data was
	// made.
	EXPECT_EQ(f.idx.cache->hdr->continued_record_count, 1u);

	unsigned int seen = 0;
	struct mail_cache_lookup_iterate_ctx iter;
	struct mail_cache_iterate_field field;
	mail_cache_lookup_iter_init(f.cview, 1, &iter);
	while (mail_cache_lookup_iter_next(&iter, &field) > 0)
		seen++;
	// The iterator hands out stored fields without merging them: text and flags from the first
	// transaction, then size, flags, hdr.a and hdr.b from the second. The flags are counted twice,
	// which makes 6.
	EXPECT_EQ(seen, 6u);
}

TEST(MailCacheLookup, HeaderLinesComeBackInMessageOrder)
{
	cache_fixture f;
	struct mail_cache_transaction_ctx *ctx = f.begin();
	f.add(ctx, 1, TF_HDR_A, cached_header({ 1, 3 }, "A: one\nA: three\n\tcontinued\n"));
	f.add(ctx, 1, TF_HDR_B, cached_header({ 2 }, "B: two\n"));
	ASSERT_EQ(f.commit(), 0);
	f.refresh_views();

	unsigned int both[] = { f.fields[TF_HDR_A].idx, f.fields[TF_HDR_B].idx };
	string_t *dest = str_new(default_pool, 128);
	EXPECT_EQ(mail_cache_lookup_headers(f.cview, dest, 1, both, 2), 1);
	EXPECT_EQ(std::string(str_c(dest)), "A: one\nB: two\nA: three\n\tcontinued\n");

	str_truncate(dest, 0);
	// Message 2 has neither header, which gives 0. Asking for no headers at all succeeds with 1,
	// even for a message with nothing cached.
	EXPECT_EQ(mail_cache_lookup_headers(f.cview, dest, 2, both, 2), 0);
	EXPECT_EQ(mail_cache_lookup_headers(f.cview, dest, 2, both, 0), 1);
	str_free(&dest);
}

TEST(MailCacheLookup, AddingAFieldUnknownToTheFileWritesANewFieldHeader)
{
	cache_fixture f;
	f.cache_one(1, TF_TEXT, "a");

	struct mail_cache_field late = { "late", 0, MAIL_CACHE_FIELD_STRING, 0,
					 MAIL_CACHE_DECISION_TEMP };
	mail_cache_register_fields(f.idx.cache, &late, 1);
	// Kept to show that the file's field header is not extended in place: a new one is written
	// elsewhere, and last_field_header_offset moves to it.
	uint32_t first_header = f.idx.cache->last_field_header_offset;
	struct mail_cache_transaction_ctx *ctx = f.begin();
	mail_cache_add(ctx, 2, late.idx, "b", 1);
	ASSERT_EQ(f.commit(), 0);
	f.refresh_views();
	EXPECT_NE(f.idx.cache->last_field_header_offset, first_header);
	EXPECT_EQ(f.idx.cache->file_fields_count, (unsigned int)TF_COUNT + 1);

	// The fixture's lookup() takes a test_field, and "late" has none, so the cache is asked
	// directly.
	buffer_t *buf = buffer_create_dynamic(default_pool, 16);
	EXPECT_EQ(mail_cache_lookup_field(f.cview, buf, 2, late.idx), 1);
	EXPECT_EQ(std::string((const char *)buf->data, buf->used), "b");
	buffer_free(&buf);
	EXPECT_EQ(f.lookup(1, TF_TEXT), "a");
}

TEST(MailCacheLookup, AFreshProcessSeesWhatIsCached)
{
	cache_fixture f;
	f.cache_one(1, TF_TEXT, "a");
	f.cache_one(2, TF_HDR_A, cached_header({ 1 }, "A: x\n"));
	// as a new process has it: the file not open, its fields unknown
	mail_cache_file_close(f.idx.cache);
	// Closing the file alone would leave the known file fields in memory. With them forgotten and
	// opened set to false, the next lookup has to open the file and read its field header again.
	mail_cache_fields_forget_file(f.idx.cache);
	f.idx.cache->opened = false;
	f.refresh_views();
	unsigned int hdr_a = f.fields[TF_HDR_A].idx;
	string_t *dest = str_new(default_pool, 64);
	EXPECT_EQ(mail_cache_lookup_headers(f.cview, dest, 2, &hdr_a, 1), 1);
	EXPECT_EQ(std::string(str_c(dest)), "A: x\n");
	str_free(&dest);

	// The same state once more, because the two kinds of lookup must each be able to open the file
	// as the first access. The lookup above went through the headers, this one goes through a
	// single field.
	mail_cache_file_close(f.idx.cache);
	mail_cache_fields_forget_file(f.idx.cache);
	f.idx.cache->opened = false;
	EXPECT_EQ(f.lookup(1, TF_TEXT), "a");
}

// A real index of two messages: its log is replayed as it is written, with the cache's sync
// handler, and nothing may be logged.
struct real_cache_index {
	real_cache_index()
	{
		// The log member is built before this body runs, so messages from opening the index are
		// captured as well. EXPECT is used below because ASSERT does not work in a constructor.
		index = test_index_open(dir.path());
		struct mail_index_view *view = mail_index_view_open(index);
		struct mail_index_transaction *t =
			mail_index_transaction_begin(view, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
		uint32_t seq, uid_validity = 1234;
		mail_index_update_header(t, offsetof(struct mail_index_header, uid_validity),
					 &uid_validity, sizeof(uid_validity), false);
		mail_index_append(t, 1, &seq);
		mail_index_append(t, 2, &seq);
		EXPECT_EQ(mail_index_transaction_commit(&t, NULL, NULL), 0);
		mail_index_view_close(&view);
		struct mail_cache_field defs[2] = {
			{ "text", 0, MAIL_CACHE_FIELD_STRING, 0, MAIL_CACHE_DECISION_TEMP },
			{ "size", 0, MAIL_CACHE_FIELD_FIXED_SIZE, 4, MAIL_CACHE_DECISION_TEMP },
		};
		mail_cache_register_fields(index->cache, defs, 2);
		// Registration has filled in the numbers. They are kept here, since defs ends with the
		// constructor.
		text = defs[0].idx;
		size = defs[1].idx;
	}
	~real_cache_index()
	{
		// The index is freed first, so that anything logged while it closes is in the captured
		// lines when they are turned into failures.
		mail_index_free(&index);
		for (const std::string &line : log.lines())
			ADD_FAILURE() << line;
	}
	// Adds values in the synchronisation's own transaction.
	void sync_add(const std::vector<std::tuple<uint32_t, unsigned int, std::string>> &values)
	{
		struct mail_index_sync_ctx *sync_ctx;
		struct mail_index_view *sync_view;
		struct mail_index_transaction *sync_trans;
		ASSERT_EQ(mail_index_sync_begin(index, &sync_ctx, &sync_view, &sync_trans,
						(enum mail_index_sync_flags)0), 1);
		// The cache view is opened on the view of the synchronisation, so the values join the same
		// transaction that the sync commit writes.
		struct mail_cache_view *cview = mail_cache_view_open(index->cache, sync_view);
		struct mail_cache_transaction_ctx *ctx =
			mail_cache_get_transaction(cview, sync_trans);
		for (const auto &[seq, field, value] : values)
			mail_cache_add(ctx, seq, field, value.data(), value.size());
		// Commits sync_trans together with the cache values attached to it. The cache view is
		// still in use until then, so it is closed afterwards.
		EXPECT_EQ(mail_index_sync_commit(&sync_ctx), 0);
		mail_cache_view_close(cview);
	}
	// Adds values in one transaction of these flags.
	void add(enum mail_index_transaction_flags flags,
		 const std::vector<std::tuple<uint32_t, unsigned int, std::string>> &values)
	{
		struct mail_index_view *view = mail_index_view_open(index);
		struct mail_cache_view *cview = mail_cache_view_open(index->cache, view);
		struct mail_index_transaction *t = mail_index_transaction_begin(view, flags);
		struct mail_cache_transaction_ctx *ctx = mail_cache_get_transaction(cview, t);
		for (const auto &[seq, field, value] : values)
			mail_cache_add(ctx, seq, field, value.data(), value.size());
		EXPECT_EQ(mail_index_transaction_commit(&t, NULL, NULL), 0);
		mail_cache_view_close(cview);
		mail_index_view_close(&view);
	}
	std::string lookup(uint32_t seq, unsigned int field)
	{
		// Reads the log up to its end, so that the views opened next show offsets written by the
		// last commit.
		EXPECT_EQ(mail_index_refresh(index), 0);
		struct mail_index_view *view = mail_index_view_open(index);
		struct mail_cache_view *cview = mail_cache_view_open(index->cache, view);
		buffer_t *buf = buffer_create_dynamic(default_pool, 16);
		int ret = mail_cache_lookup_field(cview, buf, seq, field);
		std::string value = ret > 0 ? std::string((const char *)buf->data, buf->used) :
			ret == 0 ? "<none>" : "<error>";
		buffer_free(&buf);
		mail_cache_view_close(cview);
		mail_index_view_close(&view);
		return value;
	}

	temp_dir dir;
	index_log_capture log;
	struct mail_index *index;
	unsigned int text, size;
};

// A transaction that adds a field to a message cached before: the older fields stay
// reachable, whether the transaction is the mailbox synchronisation's own (EXTERNAL) or not.
TEST(MailCacheAdd, ALaterFieldKeepsTheOlderOnes)
{
	// Kind 0 adds the second field in an ordinary transaction, 1 in an EXTERNAL one and 2 in the
	// synchronisation's own. In all three the size gets a record of its own, and "old" can be
	// found only if that record was linked to the earlier one.
	for (int kind = 0; kind < 3; kind++) {
		SCOPED_TRACE(kind);
		real_cache_index r;
		r.add((enum mail_index_transaction_flags)0, { { 1, r.text, "old" } });
		if (kind == 2)
			r.sync_add({ { 1, r.size, u32(77) } });
		else
			r.add(kind == 1 ? MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL :
			      (enum mail_index_transaction_flags)0, { { 1, r.size, u32(77) } });
		EXPECT_EQ(r.lookup(1, r.size), u32(77));
		EXPECT_EQ(r.lookup(1, r.text), "old");
	}
}

// The synchronisation's transaction creates the missing file with its first value.
TEST(MailCacheAdd, FirstValuesOfASyncTransactionCreateTheFile)
{
	real_cache_index r;
	// Both values are added before anything is committed: the first makes the file and the second
	// has to go into that same file.
	r.sync_add({ { 1, r.text, "first" }, { 2, r.text, "second" } });
	EXPECT_EQ(r.lookup(1, r.text), "first");
	EXPECT_EQ(r.lookup(2, r.text), "second");
}

TEST(MailCacheLookup, OffsetIntoAReplacedFileReadsAsNotCached)
{
	cache_fixture f;
	f.cache_one(1, TF_TEXT, "a");
	// the index names an older file than the one open
	uint32_t idx;
	ASSERT_TRUE(mail_index_map_get_ext_idx(f.idx.index->map, f.idx.cache->ext_id, &idx));
	array_idx_modifiable(&f.idx.index->map->extensions, idx)->reset_id--;
	// The record is still intact in the open file. An offset means something only in the file
	// whose sequence the extension's reset id names, so it must not be followed here.
	EXPECT_EQ(f.lookup(1, TF_TEXT), "<none>");
}

/* Compression */

TEST(MailCacheCompress, KeepsWantedFieldsAndDropsExpiredOnes)
{
	const uint32_t day_stamp = 1700000000;
	// UIDs 4 and 5 are new
	cache_fixture f(5, 4, day_stamp);
	struct mail_cache_transaction_ctx *ctx = f.begin();
	for (uint32_t seq = 1; seq <= 5; seq++) {
		f.add(ctx, seq, TF_TEXT, "t" + std::to_string(seq));
		f.add_u32(ctx, seq, TF_SIZE, seq);
		f.add(ctx, seq, TF_HDR_A, cached_header({ 1 }, "A: 1\n"));
	}
	// Bits 1, 2 and 4 for message 2 go into three transactions and so into three linked records.
	// Compression writes one record per message and has to merge them: 1 | 2 | 4 = 7.
	f.add_u32(ctx, 2, TF_FLAGS, 1);
	ASSERT_EQ(f.commit(), 0);
	f.refresh_views();
	ctx = f.begin();
	f.add_u32(ctx, 2, TF_FLAGS, 2);
	ASSERT_EQ(f.commit(), 0);
	f.refresh_views();
	ctx = f.begin();
	f.add_u32(ctx, 2, TF_FLAGS, 4);
	ASSERT_EQ(f.commit(), 0);
	f.refresh_views();

	struct mail_cache *cache = f.idx.cache;
	// text: TEMP, only new messages keep it; size: YES, kept for all and TEMP afterwards;
	// hdr.a: unused for more than 30 days, dropped; flags: FORCED YES, stays
	cache->fields[f.fields[TF_TEXT].idx].field.decision = MAIL_CACHE_DECISION_TEMP;
	cache->fields[f.fields[TF_SIZE].idx].field.decision = MAIL_CACHE_DECISION_YES;
	cache->fields[f.fields[TF_HDR_A].idx].field.decision = MAIL_CACHE_DECISION_TEMP;
	// 2592000 seconds are 30 days of 86400, so one second more puts the last use just past the
	// limit.
	cache->fields[f.fields[TF_HDR_A].idx].last_used = day_stamp - 2592000 - 1;
	cache->fields[f.fields[TF_FLAGS].idx].field.decision =
		MAIL_CACHE_DECISION_YES | MAIL_CACHE_DECISION_FORCED;
	for (test_field tf : { TF_TEXT, TF_SIZE, TF_FLAGS, TF_HDR_B })
		cache->fields[f.fields[tf].idx].last_used = day_stamp;
	// The decisions above were set directly in memory. Marking them dirty makes the header update
	// write them, and compression can then start from a file that agrees with memory.
	for (unsigned int i = 0; i < TF_COUNT; i++)
		cache->fields[f.fields[i].idx].decision_dirty = true;
	// the decisions and stamps reach the file, as a field header update writes them
	ASSERT_EQ(mail_cache_header_fields_update(cache), 0);
	EXPECT_FALSE(cache->fields[f.fields[TF_SIZE].idx].decision_dirty);
	uint32_t old_seq = cache->hdr->file_seq;

	struct mail_index_transaction *t =
		mail_index_transaction_begin(f.view, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	// The expunge is in the same transaction as the compression, which must leave out a message
	// that is only about to go.
	mail_index_expunge(t, 5);
	// Names the file to be replaced. Compression goes ahead because this equals the open file's
	// sequence; with another number the file is taken as already replaced.
	cache->need_compress_file_seq = old_seq;
	ASSERT_EQ(mail_cache_compress(cache, t), 0);
	// the expunged message gets no record
	cache_test_replay r = cache_test_harvest(t, cache->ext_id);
	// The changes are taken before the commit, which ends the transaction. A new file needs a
	// reset, since the old offsets mean nothing in it, and then one offset for each of the 4
	// messages left.
	EXPECT_TRUE(r.have_reset);
	ASSERT_EQ(r.updates.size(), 4u);
	EXPECT_EQ(r.updates.back().first, 4u);
	ASSERT_EQ(mail_index_transaction_commit(&t, NULL, NULL), 0);
	f.refresh_views();

	// read before any lookup: reading old messages makes TEMP fields YES again
	EXPECT_EQ(mail_cache_field_get_decision(cache, f.fields[TF_SIZE].idx),
		  MAIL_CACHE_DECISION_TEMP);
	EXPECT_EQ(mail_cache_field_get_decision(cache, f.fields[TF_FLAGS].idx),
		  MAIL_CACHE_DECISION_YES | MAIL_CACHE_DECISION_FORCED);
	EXPECT_EQ(mail_cache_field_get_decision(cache, f.fields[TF_HDR_A].idx),
		  MAIL_CACHE_DECISION_NO);
	EXPECT_GT(cache->hdr->file_seq, old_seq);
	EXPECT_EQ(cache->need_compress_file_seq, 0u);
	EXPECT_EQ(cache->hdr->deleted_space, 0u);
	EXPECT_EQ(cache->hdr->continued_record_count, 0u);
	for (uint32_t seq = 1; seq <= 4; seq++) {
		// The boundary is UID 4, so of the remaining messages only 4 keeps its TEMP text, while
		// size, which was YES, is there for all of them.
		EXPECT_EQ(f.lookup(seq, TF_TEXT), seq >= 4 ? "t" + std::to_string(seq) : "<none>")
			<< seq;
		EXPECT_EQ(f.lookup_u32(seq, TF_SIZE), seq) << seq;
		EXPECT_EQ(f.lookup(seq, TF_HDR_A), "<none>") << seq;
	}
	EXPECT_EQ(f.lookup_u32(2, TF_FLAGS), 7u);
	// Dropping a field takes it out of the file only. It stays registered under the same number,
	// and (uint32_t)-1 in field_file_map says that the file does not have it.
	EXPECT_EQ(mail_cache_register_lookup(cache, "hdr.a"), f.fields[TF_HDR_A].idx);
	EXPECT_EQ(cache->field_file_map[f.fields[TF_HDR_A].idx], (uint32_t)-1);
}

TEST(MailCacheCompress, AnotherProcessesNewFileIsAdopted)
{
	cache_fixture f;
	f.cache_one(1, TF_TEXT, "a");
	struct mail_cache *cache = f.idx.cache;
	// the file's sequence is not the one asked to be compressed: someone else did it
	cache->need_compress_file_seq = cache->hdr->file_seq + 5;
	struct stat before, after;
	ASSERT_EQ(stat(f.idx.cache_path().c_str(), &before), 0);
	struct mail_index_transaction *t =
		mail_index_transaction_begin(f.view, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	EXPECT_GE(mail_cache_compress(cache, t), 0);
	mail_index_transaction_rollback(&t);
	ASSERT_EQ(stat(f.idx.cache_path().c_str(), &after), 0);
	// A compression puts a new file in place, so an unchanged inode shows that none was made. The
	// request is cleared all the same, or it would be tried again and again.
	EXPECT_EQ(before.st_ino, after.st_ino);
	EXPECT_EQ(cache->need_compress_file_seq, 0u);
}

// Creating the index drops a cache file left by another index, but keeps the one that a
// process which won the race to create this same index has already written into.
TEST(MailCacheCreate, KeepsOnlyAFileOfTheSameIndex)
{
	const struct {
		uint32_t indexid_delta;
		bool kept;
	} cases[] = {
		{ 0, true },
		{ 1, false },
	};
	for (const auto &c : cases) {
		cache_fixture f;
		f.cache_one(1, TF_TEXT, "a");
		struct stat before, after;
		ASSERT_EQ(stat(f.idx.cache_path().c_str(), &before), 0);
		// Empties the stdio buffers before the fork, so that the child does not inherit pending
		// output and print it a second time.
		fflush(NULL);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			// another process opening the index just after this one created it
			struct mail_index *index = test_index_open(f.idx.dir.path(),
								   (enum mail_index_open_flags)0);
			// The cache is freed and created again under the changed index id: a delta of 0 finds
			// its own file and keeps it, while 1 finds a file that belongs to another index and
			// removes it.
			mail_cache_free(&index->cache);
			index->indexid += c.indexid_delta;
			index->cache = mail_cache_create(index);
			mail_index_free(&index);
			// _exit() runs no destructors, so the child does not tear down the fixture that the
			// parent still uses, nor go on with the other tests.
			_exit(0);
		}
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		int ret = stat(f.idx.cache_path().c_str(), &after);
		EXPECT_EQ(ret == 0, c.kept) << c.indexid_delta;
		if (c.kept && ret == 0) {
			EXPECT_EQ(before.st_ino, after.st_ino);
			EXPECT_EQ(f.lookup(1, TF_TEXT), "a");
		}
	}
}

TEST(MailCacheCompress, NeedCompressRule)
{
	// Each limit is tried on both sides. 10240 is exactly a fifth of 51200, and 10239 is just
	// less. With 51199 bytes in use the file is too small to be worth it, however much is deleted.
	// For 5 messages, 10 continued records are two per message, and 9 are fewer.
	const struct {
		uint32_t used, deleted, continued, messages;
		bool expected;
	} cases[] = {
		{ 51200, 10240, 0, 5, true },
		{ 51199, 50000, 0, 5, false },
		{ 51200, 10239, 0, 5, false },
		{ 60000, 0, 10, 5, true },
		{ 60000, 0, 9, 5, false },
	};
	for (const auto &c : cases) {
		cache_fixture f(c.messages);
		struct mail_cache *cache = f.idx.cache;
		struct mail_cache_header hdr;
		memset(&hdr, 0, sizeof(hdr));
		hdr.file_seq = 9;
		hdr.used_file_size = c.used;
		hdr.deleted_space = c.deleted;
		hdr.continued_record_count = c.continued;
		cache->hdr = &hdr;
		cache->need_compress_file_seq = 0;
		mail_cache_update_need_compress(cache);
		EXPECT_EQ(cache->need_compress_file_seq != 0, c.expected) << c.used << " " << c.deleted;
		EXPECT_EQ(mail_cache_need_compress(cache), c.expected);
		// hdr is a local that ends before the fixture does, so the pointer is taken back before
		// the cache is closed.
		cache->hdr = NULL;
		cache->need_compress_file_seq = 0;
	}
}

/* Space: rollback, holes, the used size */

TEST(MailCacheSpace, FreedSpaceBecomesAHoleOrShrinksTheFile)
{
	cache_fixture f;
	f.cache_one(1, TF_TEXT, "a");
	struct mail_cache *cache = f.idx.cache;

	// hdr_copy is the writer's copy of the file header: it may be changed only while locked, and
	// unlocking writes it to the file.
	ASSERT_EQ(mail_cache_lock(cache, false), 1);
	uint32_t used = cache->hdr_copy.used_file_size;
	// Claims 8192 bytes past the data without any records in them, to have space to give back.
	cache->hdr_copy.used_file_size = used + 8192;
	// 1023 bytes in the middle: lost
	mail_cache_free_space(cache, used, 1020);
	EXPECT_EQ(cache->hdr_copy.hole_offset, 0u);
	// 1024 bytes: a hole
	mail_cache_free_space(cache, used + 1024, 1024);
	EXPECT_EQ(cache->hdr_copy.hole_offset, used + 1024);
	// Only the hole is counted. The 1020 bytes given back before are too few to be tracked and do
	// not appear here.
	EXPECT_EQ(cache->hdr_copy.deleted_space, 1024u);
	// at the end: the used size shrinks
	mail_cache_free_space(cache, used + 4096, 4096);
	// The piece runs from used + 4096 to used + 8192, which is the end of the used space, so no
	// hole is needed for it.
	EXPECT_EQ(cache->hdr_copy.used_file_size, used + 4096);
	ASSERT_EQ(mail_cache_unlock(cache), 0);

	// the hole is taken by the next record that fits
	f.cache_one(2, TF_TEXT, std::string(900, 'h'));
	// A value of 900 bytes with its record header fits into the 1024. The hole leaves the list as
	// a whole, taking deleted_space from 1024 to 0, and the lookup below finds the record where
	// the hole was.
	EXPECT_EQ(cache->hdr->hole_offset, 0u);
	EXPECT_EQ(cache->hdr->deleted_space, 0u);
	uint32_t reset_id;
	EXPECT_EQ(mail_cache_lookup_cur_offset(f.view, 2, &reset_id), used + 1024);
	EXPECT_EQ(f.lookup(2, TF_TEXT), std::string(900, 'h'));
}

TEST(MailCacheSpace, RollbackGivesTheReservationsBack)
{
	cache_fixture f;
	f.cache_one(1, TF_TEXT, "a");
	struct mail_cache *cache = f.idx.cache;
	uint32_t used = cache->hdr->used_file_size;

	struct mail_cache_transaction_ctx *ctx = f.begin();
	// more than the transaction buffer holds: records are flushed into reserved space
	for (uint32_t seq = 1; seq <= 5; seq++)
		f.add(ctx, seq, TF_HDR_B, cached_header({ 1 }, std::string(10000, 'b')));
	// The values come to over 50000 bytes, so space was reserved in the file before any commit.
	// The rollback must return all of it, down to the exact size before.
	EXPECT_GT(cache->hdr->used_file_size, used);
	mail_index_transaction_rollback(&f.t);
	EXPECT_EQ(cache->hdr->used_file_size, used);
	EXPECT_EQ(f.lookup(1, TF_TEXT), "a");
}

TEST(MailCacheSpace, SpaceGivenBackIsNotFreedAgainByARollback)
{
	cache_fixture f;
	f.cache_one(1, TF_TEXT, "a");
	struct mail_cache *cache = f.idx.cache;

	struct mail_cache_field late = { "late", 0, MAIL_CACHE_FIELD_STRING, 0,
					 MAIL_CACHE_DECISION_TEMP };
	mail_cache_register_fields(cache, &late, 1);
	struct mail_cache_transaction_ctx *ctx = f.begin();
	// records flushed into a reservation larger than they need
	for (uint32_t seq = 1; seq <= 4; seq++)
		f.add(ctx, seq, TF_HDR_B, cached_header({ 1 }, std::string(12000, 'b')));
	// the new field header, written with the records that follow, takes space and gives the
	// rest of the reservation back
	mail_cache_add(ctx, 5, late.idx, "x", 1);
	// This value is larger than the buffer, which makes the records before it go to the file. The
	// one with "late" needs the new field header there first.
	f.add(ctx, 1, TF_HDR_A, cached_header({ 1 }, std::string(40000, 'a')));
	uint32_t used = cache->hdr->used_file_size;
	mail_index_transaction_rollback(&f.t);

	// only the flushed records come back; the field header stays where it is
	EXPECT_LE(cache->hdr->used_file_size, used);
	// 0 means no hole. One at or past the used size would be space freed twice: once when the
	// reservation was given back and again by the rollback.
	uint32_t hole = cache->hdr->hole_offset;
	if (hole != 0) {
		EXPECT_LT(hole, cache->hdr->used_file_size);
	}
	// The list of field headers must still be readable after the rollback, with "late" in it,
	// because its header was not part of what was freed.
	EXPECT_EQ(mail_cache_header_fields_read(cache), 0);
	EXPECT_NE(cache->field_file_map[late.idx], (uint32_t)-1);

	// the file is still sound for the next writer
	f.refresh_views();
	f.cache_one(2, TF_TEXT, std::string(2000, 'n'));
	EXPECT_EQ(f.lookup(2, TF_TEXT), std::string(2000, 'n'));
	EXPECT_EQ(f.lookup(1, TF_TEXT), "a");
	EXPECT_NE(cache->hdr, nullptr);
}

/* Sync and expunge handlers */

TEST(MailCacheHandlers, NotLockedStillLetsTheUpdateThrough)
{
	cache_fixture f;
	f.cache_one(1, TF_TEXT, "a");

	struct mail_index_sync_map_ctx sctx = f.handler_ctx(MAIL_INDEX_SYNC_HANDLER_HEAD);
	// The view's log position is set aside, as in a replay without one, and restored at the end
	// because the view owns it.
	struct mail_transaction_log_view *log_view = f.view->log_view;
	f.view->log_view = NULL;
	void *context = NULL;
	// the index names another file: the cache cannot be locked for it
	uint32_t idx;
	ASSERT_TRUE(mail_index_map_get_ext_idx(f.idx.index->map, f.idx.cache->ext_id, &idx));
	array_idx_modifiable(&f.idx.index->map->extensions, idx)->reset_id += 3;
	uint32_t old_offset = 64, new_offset = 128;
	// A result of 1 lets the index take the new offset. That has to happen even without a lock, or
	// the index would fall behind its log; only the link between the records is lost.
	EXPECT_EQ(mail_cache_sync_handler(&sctx, 1, &old_offset, &new_offset, &context), 1);
	EXPECT_EQ(mail_cache_sync_handler(&sctx, 2, &old_offset, &new_offset, &context), 1);
	// The call with sequence 0 and no offsets closes the run: it ends what the context holds and
	// sets it to NULL.
	EXPECT_EQ(mail_cache_sync_handler(&sctx, 0, NULL, NULL, &context), 1);
	EXPECT_EQ(context, nullptr);
	EXPECT_FALSE(f.idx.cache->locked);
	// a view sync never links
	sctx.type = MAIL_INDEX_SYNC_HANDLER_VIEW;
	EXPECT_EQ(mail_cache_sync_handler(&sctx, 1, &old_offset, &new_offset, &context), 1);
	EXPECT_EQ(mail_cache_sync_handler(&sctx, 0, NULL, NULL, &context), 1);
	f.view->log_view = log_view;
}

// Writing the index file replays the log from the mailbox's synchronised position, so a map
// that already holds a message's newest record sees the changes to its older records again:
// linking one of them to the newer data would make the chain loop.
TEST(MailCacheHandlers, AReplayedOlderChangeLeavesTheChainAsItIs)
{
	// The chain runs 2 -> 1 -> 0. The case { 2, 0 } reports a change from record 2 to record 0;
	// linking it would make record 0 point back to 2 and give 2 -> 1 -> 0 -> 2. In all the cases
	// the "new" record is the older one.
	const struct {
		unsigned int old_rec, new_rec;  // records written, oldest first
	} cases[] = { { 2, 0 }, { 2, 1 }, { 1, 0 } };
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.old_rec << " -> " << c.new_rec);
		cache_fixture f;
		uint32_t reset_id, offsets[3];
		f.cache_one(1, TF_TEXT, "text");
		offsets[0] = mail_cache_lookup_cur_offset(f.view, 1, &reset_id);
		f.cache_one(1, TF_SIZE, u32(77));
		offsets[1] = mail_cache_lookup_cur_offset(f.view, 1, &reset_id);
		f.cache_one(1, TF_HDR_A, cached_header({ 1 }, "A: x\n"));
		offsets[2] = mail_cache_lookup_cur_offset(f.view, 1, &reset_id);
		// Records written later lie further on in the file, which gives the order the cases rely
		// on.
		ASSERT_LT(offsets[0], offsets[1]);
		ASSERT_LT(offsets[1], offsets[2]);
		uint32_t continued = f.idx.cache->hdr->continued_record_count;

		struct mail_index_sync_map_ctx sctx = f.handler_ctx(MAIL_INDEX_SYNC_HANDLER_FILE);
		struct mail_transaction_log_view *log_view = f.view->log_view;
		f.view->log_view = NULL;
		void *context = NULL;
		EXPECT_EQ(mail_cache_sync_handler(&sctx, 1, &offsets[c.old_rec],
						  &offsets[c.new_rec], &context), 1);
		EXPECT_EQ(mail_cache_sync_handler(&sctx, 0, NULL, NULL, &context), 1);
		f.view->log_view = log_view;

		// The repeated change must not be taken for damage either: the file stays open and in
		// place, and no further link is counted.
		ASSERT_NE(f.idx.cache->hdr, nullptr);
		EXPECT_EQ(f.idx.cache->hdr->continued_record_count, continued);
		struct stat st;
		EXPECT_EQ(stat(f.idx.cache_path().c_str(), &st), 0);
		// the map still names the newest record, which leads to all the older ones
		EXPECT_EQ(f.lookup(1, TF_TEXT), "text");
		EXPECT_EQ(f.lookup_u32(1, TF_SIZE), 77u);
		EXPECT_EQ(f.lookup(1, TF_HDR_A), cached_header({ 1 }, "A: x\n"));
	}
}

TEST(MailCacheHandlers, ExpungeCountsTheChainAsDeleted)
{
	cache_fixture f;
	f.cache_one(1, TF_TEXT, "a");
	f.cache_one(1, TF_HDR_A, cached_header({ 1 }, "A: 1\n"));

	struct mail_cache *cache = f.idx.cache;
	uint32_t reset_id, offset = mail_cache_lookup_cur_offset(f.view, 1, &reset_id);
	ASSERT_NE(offset, 0u);
	struct mail_index_sync_map_ctx sctx = f.handler_ctx(MAIL_INDEX_SYNC_HANDLER_HEAD);
	void *context = NULL;
	uint32_t zero = 0;
	// Offset 0 means that the message has nothing cached, so no lock is taken and no context is
	// made.
	EXPECT_EQ(mail_cache_expunge_handler(&sctx, 2, &zero, &context, cache), 0);
	EXPECT_EQ(context, nullptr);
	// The first real offset takes the lock, which is held across the messages of the run until the
	// closing call with sequence 0. The offset is that of the newest record, and the older one is
	// reached through it.
	EXPECT_EQ(mail_cache_expunge_handler(&sctx, 1, &offset, &context, cache), 0);
	EXPECT_TRUE(cache->locked);
	EXPECT_EQ(mail_cache_expunge_handler(&sctx, 0, NULL, &context, cache), 0);
	EXPECT_FALSE(cache->locked);
	// two records: 8 + 4 + 4 + "a" padded, and 8 + 4 + 4 + 13 padded
	EXPECT_EQ(cache->hdr->deleted_space, 20u + 32u);
}

/* Two processes adding at once */

TEST(MailCacheConcurrency, TwoProcessesAddAtOnce)
{
	const uint32_t messages = 40;
	cache_fixture f(messages);
	// Creates the file before the fork, so that both children add to one file instead of each
	// making its own.
	f.cache_one(1, TF_SIZE, u32(0));

	int pipes[2][2];
	pid_t pids[2];
	for (int child = 0; child < 2; child++) {
		ASSERT_EQ(pipe(pipes[child]), 0);
		fflush(NULL);
		pids[child] = fork();
		ASSERT_GE(pids[child], 0);
		if (pids[child] == 0) {
			// each child adds its own field for every message, in many flushes
			struct mail_cache_transaction_ctx *cctx = f.begin();
			test_field tf = child == 0 ? TF_HDR_A : TF_HDR_B;
			for (uint32_t seq = 1; seq <= messages; seq++) {
				// Length and letter depend on the message and the child, so a record that was
				// overwritten or mixed up with another cannot pass for the right one.
				f.add(cctx, seq, tf, cached_header({ seq },
					std::string(3000 + seq, (char)('a' + child))));
			}
			// Only the cache's part is committed. The index changes stay in the transaction, from
			// where they are harvested and sent to the parent as 8 bytes each, sequence and
			// offset.
			int ret = mail_cache_transaction_commit(&f.t->cache_trans_ctx);
			cache_test_replay r = cache_test_harvest(f.t, f.idx.cache->ext_id);
			std::string out;
			for (const auto &u : r.updates)
				out += u32(u.first) + u32(u.second);
			ssize_t written = write(pipes[child][1], out.data(), out.size());
			_exit(ret == 0 && written == (ssize_t)out.size() ? 0 : 1);
		}
		// The parent drops its writing end at once: otherwise read() would not see the end of the
		// data, and the second child would inherit the descriptor. The 40 updates are 320 bytes,
		// which a pipe holds while nobody reads yet.
		close(pipes[child][1]);
	}
	std::vector<std::pair<uint32_t, uint32_t>> offsets[2];
	for (int child = 0; child < 2; child++) {
		char buf[8];
		while (read(pipes[child][0], buf, 8) == 8) {
			uint32_t seq, off;
			memcpy(&seq, buf, 4);
			memcpy(&off, buf + 4, 4);
			offsets[child].emplace_back(seq, off);
		}
		close(pipes[child][0]);
		int status;
		ASSERT_EQ(waitpid(pids[child], &status, 0), pids[child]);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		EXPECT_EQ(offsets[child].size(), (size_t)messages);
	}

	// both sets of records are intact: read each chain through the index
	for (int child = 0; child < 2; child++) {
		cache_test_replay r;
		// Names the file that the offsets belong to, since updates made for another file are
		// ignored by the replay.
		r.intro_reset_id = f.idx.cache->hdr->file_seq;
		r.updates = offsets[child];
		// The second child's offsets replace those of the first in the map. The handler links each
		// new record to the one named before, and that is how both headers of a message stay
		// reachable.
		cache_test_replay_apply(f.idx.index, r);
	}
	f.refresh_views();
	for (uint32_t seq = 1; seq <= messages; seq++) {
		EXPECT_EQ(f.lookup(seq, TF_HDR_A),
			  cached_header({ seq }, std::string(3000 + seq, 'a'))) << seq;
		EXPECT_EQ(f.lookup(seq, TF_HDR_B),
			  cached_header({ seq }, std::string(3000 + seq, 'b'))) << seq;
	}
}

// Another writer replaces the file while a transaction has records in the old one: the
// commit drops those values and still succeeds, so the index commit that carries the
// messages does not fail, and nothing points into the old file.
TEST(MailCacheConcurrency, CommitAfterTheFileWasReplacedDropsTheValues)
{
	cache_fixture f;
	f.cache_one(1, TF_TEXT, "a");
	struct mail_cache *cache = f.idx.cache;
	struct mail_cache_transaction_ctx *ctx = f.begin();
	// values larger than the buffer are flushed into the file before the commit
	for (uint32_t seq = 2; seq <= 5; seq++)
		f.add(ctx, seq, TF_TEXT, std::string(20000, (char)('a' + seq)));
	// Noted after the large values have gone into the file, so the transaction has records in
	// exactly the file that is replaced next.
	uint32_t old_file_seq = cache->hdr->file_seq;

	cache->need_compress_file_seq = old_file_seq;
	struct mail_index_view *cview = mail_index_view_open(f.idx.index);
	struct mail_index_transaction *ct =
		mail_index_transaction_begin(cview, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	// The replacement runs through a view and transaction of its own, while f.t stays open and
	// knows nothing of it.
	ASSERT_EQ(mail_cache_compress(cache, ct), 0);
	ASSERT_EQ(mail_index_transaction_commit(&ct, NULL, NULL), 0);
	mail_index_view_close(&cview);
	ASSERT_NE(cache->hdr->file_seq, old_file_seq);

	EXPECT_EQ(f.commit(), 0);
	EXPECT_FALSE(MAIL_CACHE_IS_UNUSABLE(cache));
	f.refresh_views();
	for (uint32_t seq = 2; seq <= 5; seq++)
		EXPECT_EQ(f.lookup(seq, TF_TEXT), "<none>") << seq;
	// The loss is limited to the one transaction: the next one writes to the new file as usual.
	f.cache_one(2, TF_TEXT, "b");
	EXPECT_EQ(f.lookup(2, TF_TEXT), "b");
}

TEST(MailCacheLocking, EveryLockMethodCreatesAddsAndCompresses)
{
	const enum file_lock_method methods[] = {
		FILE_LOCK_METHOD_FCNTL, FILE_LOCK_METHOD_FLOCK, FILE_LOCK_METHOD_DOTLOCK
	};
	for (enum file_lock_method method : methods) {
		SCOPED_TRACE((int)method);
		cache_fixture f;
		// Set before the first addition, so that creating the file already uses this method.
		f.idx.index->lock_method = method;
		f.cache_one(1, TF_TEXT, "one");
		f.cache_one(2, TF_TEXT, "two");
		struct stat st;
		// no lock file is left behind
		EXPECT_LT(stat((f.idx.cache_path() + ".lock").c_str(), &st), 0);

		struct mail_cache *cache = f.idx.cache;
		// Asks for the open file to be compressed, to have the lock taken and released around a
		// file replacement too.
		cache->need_compress_file_seq = cache->hdr->file_seq;
		struct mail_index_transaction *t =
			mail_index_transaction_begin(f.view, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
		ASSERT_EQ(mail_cache_compress(cache, t), 0);
		ASSERT_EQ(mail_index_transaction_commit(&t, NULL, NULL), 0);
		f.refresh_views();
		EXPECT_FALSE(cache->locked);
		EXPECT_LT(stat((f.idx.cache_path() + ".lock").c_str(), &st), 0);
		EXPECT_EQ(f.lookup(1, TF_TEXT), "one");
		EXPECT_EQ(f.lookup(2, TF_TEXT), "two");
	}
}

// The mailbox sync position tells nothing about links: the synchronisation's own changes are
// past it as soon as they are written.
TEST(MailCacheHandlers, LinksChangesBeforeAndAfterTheMailboxSyncPosition)
{
	const struct {
		const char *name;
		bool with_log_position;
		bool linked;
	} cases[] = {
		{ "logged before the mailbox sync", true, true },
		{ "replay without a log position", false, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		cache_fixture f;
		// The older record, which the handler must link the newer one to.
		f.cache_one(1, TF_TEXT, "old");
		uint32_t reset_id, old_offset = mail_cache_lookup_cur_offset(f.view, 1, &reset_id);

		// a new record written but not yet applied to the index
		struct mail_cache_transaction_ctx *ctx = f.begin();
		f.add(ctx, 1, TF_HDR_A, cached_header({ 1 }, "A: 1\n"));
		// Writes the record to the file without committing the index transaction, so the map still
		// names the old offset, as it does just before a synchronisation applies the change.
		ASSERT_EQ(mail_cache_transaction_commit(&f.t->cache_trans_ctx), 0);
		cache_test_replay r = cache_test_harvest(f.t, f.idx.cache->ext_id);
		mail_index_transaction_rollback(&f.t);
		ASSERT_EQ(r.updates.size(), 1u);
		uint32_t new_offset = r.updates[0].second;

		struct mail_index_sync_map_ctx sctx = f.handler_ctx(MAIL_INDEX_SYNC_HANDLER_FILE);
		struct mail_transaction_log_view *log_view = f.view->log_view;
		if (!c.with_log_position)
			f.view->log_view = NULL;
		void *context = NULL;
		EXPECT_EQ(mail_cache_sync_handler(&sctx, 1, &old_offset, &new_offset, &context), 1);
		// The handler may have left no context, and then there is nothing to close.
		if (context != NULL) {
			EXPECT_EQ(mail_cache_sync_handler(&sctx, 0, NULL, NULL, &context), 1);
		}
		f.view->log_view = log_view;

		struct mail_cache_record rec;
		int fd = open(f.idx.cache_path().c_str(), O_RDONLY);
		// Read through a separate descriptor, to see what is in the file and not what the cache
		// holds in memory.
		ASSERT_EQ(pread(fd, &rec, sizeof(rec), new_offset), (ssize_t)sizeof(rec));
		close(fd);
		EXPECT_EQ(rec.prev_offset, c.linked ? old_offset : 0u);

		// linking twice changes nothing
		if (c.linked) {
			f.view->log_view = NULL;
			ASSERT_EQ(mail_cache_lock(f.idx.cache, true), 1);
			// The same log part can be replayed more than once. The pair is already linked, so
			// this must succeed without counting a second continued record.
			EXPECT_EQ(mail_cache_link(f.idx.cache, old_offset, new_offset), 0);
			EXPECT_EQ(f.idx.cache->hdr_copy.continued_record_count, 1u);
			ASSERT_EQ(mail_cache_unlock(f.idx.cache), 0);
			f.view->log_view = log_view;
		}
	}
}

TEST(MailCacheFields, FieldsAddedByAnotherProcessAreFoundNotAddedTwice)
{
	cache_fixture f;
	f.cache_one(1, TF_TEXT, "a");

	// a second process: its own index and cache on the same files
	struct mail_index *other = test_index_open(f.idx.dir.path());
	// The fixture adds the extension to a map in memory, so the second index needs it added as
	// well, and then the reset id of the file in use.
	cache_test_map_add_ext(other);
	uint32_t idx;
	ASSERT_TRUE(mail_index_map_get_ext_idx(other->map, other->cache->ext_id, &idx));
	array_idx_modifiable(&other->map->extensions, idx)->reset_id = f.idx.cache->hdr->file_seq;
	struct mail_cache_field late = { "late", 0, MAIL_CACHE_FIELD_STRING, 0,
					 MAIL_CACHE_DECISION_TEMP };
	mail_cache_register_fields(other->cache, &late, 1);
	struct mail_index_view *oview = mail_index_view_open(other);
	struct mail_cache_view *ocview = mail_cache_view_open(other->cache, oview);
	struct mail_index_transaction *ot =
		mail_index_transaction_begin(oview, (enum mail_index_transaction_flags)0);
	struct mail_cache_transaction_ctx *octx = mail_cache_get_transaction(ocview, ot);
	mail_cache_add(octx, 2, late.idx, "x", 1);
	// a value larger than the buffer writes the one before, and the field header with it
	const std::string big(40000, 'b');
	mail_cache_add(octx, 3, late.idx, big.data(), big.size());
	// The values are dropped, but the field header already in the file stays, and that is what
	// this process has to find.
	mail_index_transaction_rollback(&ot);
	uint32_t other_header = other->cache->last_field_header_offset;
	mail_cache_view_close(ocview);
	mail_index_view_close(&oview);
	mail_index_free(&other);

	// this process registers the same field and finds it in the file when adding
	struct mail_cache_field mine = late;
	mail_cache_register_fields(f.idx.cache, &mine, 1);
	EXPECT_EQ(f.idx.cache->field_file_map[mine.idx], (uint32_t)-1);
	struct mail_cache_transaction_ctx *ctx = f.begin();
	mail_cache_add(ctx, 3, mine.idx, "y", 1);
	ASSERT_EQ(f.commit(), 0);
	f.refresh_views();
	// The last header is still the one that the other process wrote, so no second one was added.
	// The file had fields 0 to 4 before, which makes "late" number 5, the value of TF_COUNT.
	EXPECT_EQ(f.idx.cache->last_field_header_offset, other_header);
	EXPECT_EQ(f.idx.cache->field_file_map[mine.idx], (uint32_t)TF_COUNT);
	buffer_t *buf = buffer_create_dynamic(default_pool, 16);
	EXPECT_EQ(mail_cache_lookup_field(f.cview, buf, 3, mine.idx), 1);
	EXPECT_EQ(std::string((const char *)buf->data, buf->used), "y");
	buffer_free(&buf);
}

TEST(MailCacheFields, ManyFieldHeadersAskForCompression)
{
	cache_fixture f;
	f.cache_one(1, TF_TEXT, "a");
	for (unsigned int i = 0; i < 5; i++) {
		std::string name = "extra" + std::to_string(i);
		struct mail_cache_field field = { name.c_str(), 0, MAIL_CACHE_FIELD_STRING, 0,
						  MAIL_CACHE_DECISION_TEMP };
		mail_cache_register_fields(f.idx.cache, &field, 1);
		struct mail_cache_transaction_ctx *ctx = f.begin();
		mail_cache_add(ctx, 1, field.idx, "v", 1);
		ASSERT_EQ(f.commit(), 0);
		f.refresh_views();
		// the chain is walked from its start, as a new process does
		f.idx.cache->last_field_header_offset = 0;
		// Cleared so that only the walk below can set it.
		f.idx.cache->need_compress_file_seq = 0;
		ASSERT_EQ(mail_cache_header_fields_read(f.idx.cache), 0);
		// headers: the first one plus i + 1 added
		EXPECT_EQ(f.idx.cache->need_compress_file_seq != 0, i + 2 > 4) << i;
	}
}

TEST(MailCacheFields, ForcedYesFromTheFileIsAccepted)
{
	cache_fixture f;
	f.cache_one(1, TF_TEXT, "a");
	uint32_t fh = f.idx.cache->last_field_header_offset;
	int fd = open(f.idx.cache_path().c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	uint8_t decision = MAIL_CACHE_DECISION_YES | MAIL_CACHE_DECISION_FORCED;
	// A field header starts with three 32-bit words, 12 bytes. Then come 8 bytes per field, a type
	// byte per field, a decision byte per field and the names. With 5 fields the decisions start
	// at 12 + 45 = 57, and that of "text" is at 58.
	ASSERT_EQ(pwrite(fd, &decision, 1, fh + 12 + 9 * TF_COUNT + f.fields[TF_TEXT].idx), 1);
	close(fd);
	ASSERT_EQ(mail_cache_header_fields_read(f.idx.cache), 0);
	EXPECT_EQ(mail_cache_field_get_decision(f.idx.cache, f.fields[TF_TEXT].idx),
		  MAIL_CACHE_DECISION_YES | MAIL_CACHE_DECISION_FORCED);
}

/* Damaged files: reported, deleted, rebuilt; never the end of the process */

struct damage_layout {
	// A descriptor of its own, so that damage goes to the file behind the cache's back. put32(),
	// put8() and put_hole() use nothing else of this struct, so a test that calls only these may
	// leave the rest unset.
	int fd;
	struct mail_cache *cache;
	struct mail_index *index;
	uint32_t rec1;         // message 1's record: text field first, then size
	uint32_t rec1_size;
	uint32_t rec2;         // message 2's record
	uint32_t fh;           // the last field header
	uint32_t fh_size;
	uint32_t fields_count;
	uint32_t used_file_size;
};

void put32(const damage_layout &d, uoff_t offset, uint32_t value)
{
	ASSERT_EQ(pwrite(d.fd, &value, sizeof(value), offset), (ssize_t)sizeof(value));
}

void put8(const damage_layout &d, uoff_t offset, uint8_t value)
{
	ASSERT_EQ(pwrite(d.fd, &value, sizeof(value), offset), (ssize_t)sizeof(value));
}

// The index names another record offset for message 1.
void set_index_offset(const damage_layout &d, uint32_t offset)
{
	// Changes the map in memory, not the file, so the damage survives closing and reopening the
	// cache.
	struct mail_index_map *map = d.index->map;
	uint32_t idx;
	ASSERT_TRUE(mail_index_map_get_ext_idx(map, d.cache->ext_id, &idx));
	const struct mail_index_ext *ext = array_idx(&map->extensions, idx);
	memcpy((char *)MAIL_INDEX_REC_AT_SEQ(map, 1) + ext->record_offset, &offset, 4);
}

// A hole header at a free place past the data, inside a used size made larger.
void put_hole(const damage_layout &d, uint32_t offset, uint32_t next, uint32_t size,
	      uint32_t magic)
{
	// The used size is raised first, or a hole at 4096 would be refused for lying outside it
	// before its own words are looked at. A hole starts with three words: the next hole, its size
	// and the magic.
	put32(d, offsetof(struct mail_cache_header, used_file_size), 8192);
	put32(d, offsetof(struct mail_cache_header, hole_offset), offset);
	put32(d, offset, next);
	put32(d, offset + 4, size);
	put32(d, offset + 8, magic);
}

struct damage_case {
	const char *name;
	void (*damage)(const damage_layout &d);
	// NULL: removed without a corruption message
	const char *reason;
};

// Plain numbers are places in the file header: 0 version, 4 index id, 8 file sequence, 20 used
// size, 28 first field header. From d.fh on, 0 is the next header, 4 the size and 8 the field
// count; in a record, 0 is the previous record and 4 the size, with the first field's number at 8
// and its data size at 12. A reason must match the whole message after the path, and an empty one
// leaves the message unchecked.
const damage_case damage_cases[] = {
	{ "other version", [](const damage_layout &d) { put8(d, 0, 2); }, NULL },
	{ "other index", [](const damage_layout &d) { put32(d, 4, 999); }, NULL },
	{ "file_seq 0", [](const damage_layout &d) { put32(d, 8, 0); }, "file_seq is 0" },
	{ "truncated", [](const damage_layout &d) { ASSERT_EQ(ftruncate(d.fd, 20), 0); },
	  "File too small" },
	{ "no field header", [](const damage_layout &d) { put32(d, 28, 0); },
	  "missing header fields" },
	{ "field header points to itself",
	  [](const damage_layout &d) { put32(d, d.fh, mail_index_uint32_to_offset(d.fh)); },
	  "next_offset in field header loops" },
	{ "field headers loop through two",
	  [](const damage_layout &d) {
		  // Makes the walk go from d.fh to 8192 and back to d.fh. Neither header points to itself,
		  // so a check for that alone would not end it.
		  put32(d, 8192, mail_index_uint32_to_offset(d.fh));
		  put32(d, d.fh, mail_index_uint32_to_offset(8192));
	  }, "next_offset in field header loops" },
	{ "field header next outside file",
	  [](const damage_layout &d) {
		  put32(d, d.fh, mail_index_uint32_to_offset(0x1000000));
	  }, "header field next_offset points outside file" },
	{ "field header size outside file",
	  [](const damage_layout &d) { put32(d, d.fh + 4, 0xfffffff0); },
	  "field header points outside file" },
	{ "field count overflowing 32 bits",
	  [](const damage_layout &d) { put32(d, d.fh + 8, 0x40000000); },
	  "invalid field header size" },
	{ "field type 5",
	  [](const damage_layout &d) { put8(d, d.fh + 12 + 8 * d.fields_count, 5); },
	  "field type corrupted" },
	{ "field decision 0x83",
	  [](const damage_layout &d) { put8(d, d.fh + 12 + 9 * d.fields_count, 0x83); },
	  "field decision type corrupted" },
	{ "field names unterminated",
	  [](const damage_layout &d) {
		  // Names start after 12 + 10 bytes per field, at 62 for 5 fields. Every byte from there
		  // to the end of the header is overwritten, so no ending zero is left to stop a reader.
		  for (uint32_t pos = d.fh + 12 + 10 * d.fields_count; pos < d.fh + d.fh_size; pos++)
			  put8(d, pos, 'x');
	  }, "field header names corrupted" },
	{ "record points to itself", [](const damage_layout &d) { put32(d, d.rec1, d.rec1); },
	  "record list is circular" },
	{ "records point to each other",
	  [](const damage_layout &d) { put32(d, d.rec1, d.rec2); put32(d, d.rec2, d.rec1); },
	  "record list is circular" },
	{ "record size below header",
	  [](const damage_layout &d) { put32(d, d.rec1 + 4, 4); }, "invalid record size" },
	{ "record size outside file",
	  [](const damage_layout &d) { put32(d, d.rec1 + 4, 0x7ffffff0); },
	  "record points outside file" },
	{ "record size not ending at a field",
	  [](const damage_layout &d) { put32(d, d.rec1 + 4, d.rec1_size + 2); },
	  "record has invalid size" },
	{ "record field index too large",
	  [](const damage_layout &d) { put32(d, d.rec1 + 8, 99); },
	  "field index too large (99 >= 5)" },
	{ "record data size outside record",
	  [](const damage_layout &d) { put32(d, d.rec1 + 12, 0xfffffff0); },
	  "record continues outside its allocated size" },
	{ "index offset outside file",
	  [](const damage_layout &d) { set_index_offset(d, 0x7ffffff0); },
	  "record points outside file" },
	{ "index offset unaligned into the header",
	  [](const damage_layout &d) { set_index_offset(d, 3); }, "" },
	{ "used size too small for a writer",
	  [](const damage_layout &d) { put32(d, 20, 30); }, "used_file_size too small" },
	{ "used size unaligned for a writer",
	  [](const damage_layout &d) { put32(d, 20, d.used_file_size + 2); },
	  "used_file_size not aligned" },
	{ "used size past the end for a writer",
	  [](const damage_layout &d) { put32(d, 20, 0x100000); }, "used_file_size too large" },
	{ "hole with a bad magic",
	  [](const damage_layout &d) { put_hole(d, 4096, 0, 2048, 0x12345678); },
	  "Invalid magic in hole header" },
	{ "hole unaligned",
	  [](const damage_layout &d) { put_hole(d, 4098, 0, 2048, MAIL_CACHE_HOLE_MAGIC); },
	  "hole offset 4098 points outside file" },
	{ "hole inside the file header",
	  [](const damage_layout &d) {
		  // Writes just the two header words. put_hole() would also write 12 bytes at 24, over the
		  // field header offset at 28, and a different error would be found first.
		  put32(d, offsetof(struct mail_cache_header, used_file_size), 8192);
		  put32(d, offsetof(struct mail_cache_header, hole_offset), 24);
	  }, "hole offset 24 points outside file" },
	{ "hole past the used size",
	  [](const damage_layout &d) { put_hole(d, 8188, 0, 2048, MAIL_CACHE_HOLE_MAGIC); },
	  "hole offset 8188 points outside file" },
	{ "hole larger than the used size",
	  [](const damage_layout &d) { put_hole(d, 4096, 0, 0x10000, MAIL_CACHE_HOLE_MAGIC); },
	  "hole at 4096 has invalid size 65536" },
	{ "hole list loops",
	  [](const damage_layout &d) { put_hole(d, 4096, 4096, 16, MAIL_CACHE_HOLE_MAGIC); },
	  "hole list loops" },
};

void run_damage_case(const damage_case &c, enum mail_index_open_flags flags)
{
	SCOPED_TRACE(c.name);
	cache_fixture f(5, 0, 0, flags);
	struct mail_cache_transaction_ctx *ctx = f.begin();
	// Text comes before size in message 1's record, because the damages aimed at the first field's
	// number and size rely on it.
	f.add(ctx, 1, TF_TEXT, "value one");
	f.add_u32(ctx, 1, TF_SIZE, 5);
	f.add(ctx, 2, TF_TEXT, "value two");
	ASSERT_EQ(f.commit(), 0);
	f.refresh_views();
	ASSERT_EQ(f.lookup(1, TF_TEXT), "value one");

	damage_layout d;
	d.cache = f.idx.cache;
	d.index = f.idx.index;
	d.fd = open(f.idx.cache_path().c_str(), O_RDWR);
	ASSERT_GE(d.fd, 0);
	uint32_t reset_id;
	// All places are taken while the file is still sound, since after the damage they could no
	// longer be found through the cache.
	d.rec1 = mail_cache_lookup_cur_offset(f.view, 1, &reset_id);
	struct mail_cache_record rec;
	ASSERT_EQ(pread(d.fd, &rec, sizeof(rec), d.rec1), (ssize_t)sizeof(rec));
	d.rec1_size = rec.size;
	d.rec2 = mail_cache_lookup_cur_offset(f.view, 2, &reset_id);
	d.fh = f.idx.cache->last_field_header_offset;
	d.fields_count = f.idx.cache->file_fields_count;
	ASSERT_EQ(pread(d.fd, &d.fh_size, 4, d.fh + 4), 4);
	d.used_file_size = f.idx.cache->hdr->used_file_size;

	// Capturing starts after the set-up, so the lines come from the damaged file alone.
	index_log_capture log;
	c.damage(d);
	close(d.fd);
	// read it again, as a new process would
	mail_cache_file_close(f.idx.cache);
	f.idx.cache->opened = false;

	f.refresh_views();
	std::string value = f.lookup(1, TF_TEXT);
	// Some damages concern only a writer and leave the value readable, others lose it. Any of the
	// three results will do, but not other bytes.
	EXPECT_TRUE(value == "value one" || value == "<none>" || value == "<error>") << value;
	// a field the message lacks: the whole chain is walked
	value = f.lookup(1, TF_HDR_A);
	EXPECT_TRUE(value == "<none>" || value == "<error>") << value;
	// a writer: takes the lock, walks the holes
	f.cache_one(3, TF_TEXT, std::string(1500, 'z'));

	bool found = false, any = false;
	for (const std::string &line : log.lines()) {
		if (line.find("Corrupted index cache file") == std::string::npos)
			continue;
		any = true;
		if (c.reason != NULL &&
		    line == "Corrupted index cache file " + f.idx.cache_path() + ": " + c.reason)
			found = true;
	}
	if (c.reason == NULL) {
		// A file of another version or index is not corrupt, so it has to go without such a
		// message.
		EXPECT_FALSE(any);
	} else if (*c.reason != '\0') {
		EXPECT_TRUE(found) << (log.lines().empty() ? "nothing logged" : log.lines()[0]);
	}

	// the values come again from the message itself and are cached once more
	if (f.lookup(1, TF_TEXT) != "value one")
		f.cache_one(1, TF_TEXT, "value one");
	// Whatever was lost, the cache must be able to take and return the value again, in the old
	// file or a rebuilt one.
	EXPECT_EQ(f.lookup(1, TF_TEXT), "value one");
	ASSERT_NE(f.idx.cache->hdr, nullptr);
	// The count is unsigned, so taking too much from it would wrap to a huge number: 100 - 2048
	// would become 4294965348.
	EXPECT_LT(f.idx.cache->hdr->deleted_space, 0x80000000u);
}

TEST(MailCacheDamage, EveryStructureRepairs)
{
	for (const damage_case &c : damage_cases)
		run_damage_case(c, (enum mail_index_open_flags)0);
}

TEST(MailCacheDamage, EveryStructureRepairsThroughTheReadCache)
{
	// With mapping disabled the file is read into buffers instead, and every check has to hold on
	// that path as well.
	for (const damage_case &c : damage_cases)
		run_damage_case(c, MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE);
}

TEST(MailCacheDamage, AHoleLargerThanTheDeletedSpaceLeavesItAtZero)
{
	cache_fixture f;
	f.cache_one(1, TF_TEXT, "a");
	int fd = open(f.idx.cache_path().c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	damage_layout d;
	d.fd = fd;
	put_hole(d, 4096, 0, 2048, MAIL_CACHE_HOLE_MAGIC);
	// The header admits to only 100 deleted bytes while the hole has 2048. Using the hole takes
	// its whole size off the count, which must stop at 0.
	put32(d, offsetof(struct mail_cache_header, deleted_space), 100);
	close(fd);

	f.cache_one(2, TF_TEXT, std::string(1500, 'q'));
	ASSERT_NE(f.idx.cache->hdr, nullptr);
	uint32_t reset_id;
	// The 1500 bytes fit into the hole, so the record must lie at its start; otherwise the test
	// would not have reached the subtraction.
	EXPECT_EQ(mail_cache_lookup_cur_offset(f.view, 2, &reset_id), 4096u);
	EXPECT_EQ(f.idx.cache->hdr->deleted_space, 0u);
	EXPECT_EQ(f.lookup(2, TF_TEXT), std::string(1500, 'q'));
}

// Space is reused only where no record of a message lies: a used size lowered over live
// records, or a hole grown over them, is damage, never free space.
TEST(MailCacheSpace, DamagedFreeSpaceNeverOverwritesLiveRecords)
{
	for (bool hole : { false, true }) {
		SCOPED_TRACE(hole ? "hole grown over a record" : "used size lowered");
		cache_fixture f;
		f.cache_one(1, TF_TEXT, "a");
		struct mail_cache *cache = f.idx.cache;
		// a hole past the data, then message 2's record behind it
		ASSERT_EQ(mail_cache_lock(cache, false), 1);
		// Lays out, from free_at on, a hole of 2048 bytes, then 2048 that stay in use, and the new
		// end of the used space at free_at + 4096.
		uint32_t free_at = cache->hdr_copy.used_file_size;
		cache->hdr_copy.used_file_size = free_at + 4096;
		mail_cache_free_space(cache, free_at, 2048);
		ASSERT_EQ(cache->hdr_copy.hole_offset, free_at);
		ASSERT_EQ(mail_cache_unlock(cache), 0);
		const std::string two(3000, '2');
		// 3000 bytes do not fit into the 2048 of the hole, so this record goes behind it, at
		// free_at + 4096 or later.
		f.cache_one(2, TF_TEXT, two);
		uint32_t reset_id;
		uint32_t rec2 = mail_cache_lookup_cur_offset(f.view, 2, &reset_id);
		ASSERT_GE(rec2, free_at + 4096);

		int fd = open(f.idx.cache_path().c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		damage_layout d;
		d.fd = fd;
		// Grown to 8192, the hole would reach from free_at over the record at free_at + 4096. In
		// the other case the used size ends where that record starts, so the next append would
		// land on it.
		if (hole)
			put32(d, free_at + 4, 8192);
		else
			put32(d, offsetof(struct mail_cache_header, used_file_size), rec2);
		close(fd);
		mail_cache_file_close(cache);
		cache->opened = false;

		index_log_capture log;
		f.refresh_views();
		// With 5000 bytes this record is too large for the real hole but not for the grown one, so
		// a writer that believed the damaged numbers would overwrite message 2.
		f.cache_one(3, TF_TEXT, std::string(5000, '3'));
		std::string value = f.lookup(2, TF_TEXT);
		// Losing the value is allowed, since it can be cached again; returning bytes of another
		// record is not.
		EXPECT_TRUE(value == two || value == "<none>") << value.substr(0, 40);
		// Only the start of the line is compared, because the two damages are found by different
		// checks and give different reasons.
		bool reported = false;
		for (const std::string &line : log.lines())
			reported |= line.rfind("Corrupted index cache file " + f.idx.cache_path(), 0) == 0;
		EXPECT_TRUE(reported);
	}
}

}
