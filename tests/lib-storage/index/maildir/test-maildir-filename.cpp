// Maildir file names: generation, flag letters with keywords, size fields, arrival order
// and base hashing.
#include "lib.h"
#include "array.h"
#include "ioloop.h"
#include "hostpid.h"
#include "mail-index.h"
#include "maildir-filename.h"
#include "maildir-keywords.h"
#include "maildir-uidlist.h"
#include "maildir-fixture.h"

#include <set>

// Checks the maildir file name functions mostly with tables of names and expected results, and the
// generator by setting the global clock by hand. The plain tests pass no keyword context, so only
// the standard flag letters count there. The fixture at the end adds a real keywords file, a
// locked UID list and an index, so that letters can be turned into index keywords and back.
// Changes to the keywords reach the file only when its ctx is ended, which is why those tests end
// it before reading the file.
TEST(MaildirFilename, GenerateIsUniqueWhileTheClockStands)
{
	if (my_hostname == NULL)
		hostpid_init();
	std::string suffix = std::string("P") + my_pid + "." + my_hostname;
	// The clock is shared by the whole process and is put back at the end for the tests that
	// follow.
	struct timeval saved = ioloop_timeval;

	ioloop_timeval = { 2000000000, 999998 };
	EXPECT_EQ(maildir_filename_generate(), "2000000000.M999998" + suffix);
	EXPECT_EQ(maildir_filename_generate(), "2000000000.M999999" + suffix);
	// 999999 microseconds roll over into the next second
	EXPECT_EQ(maildir_filename_generate(), "2000000001.M0" + suffix);
	// a clock that went back does not repeat a name
	ioloop_timeval = { 1999999999, 5 };
	EXPECT_EQ(maildir_filename_generate(), "2000000001.M1" + suffix);
	// a clock that moved on is used as it is
	ioloop_timeval = { 2000000005, 42 };
	EXPECT_EQ(maildir_filename_generate(), "2000000005.M42" + suffix);

	// The clock still stands at M42, which has been used, so the names differ only because the
	// generator counts the microseconds on by itself.
	std::set<std::string> names;
	for (int i = 0; i < 1000; i++)
		names.insert(maildir_filename_generate());
	EXPECT_EQ(names.size(), 1000u);
	ioloop_timeval = saved;
}

TEST(MaildirFilename, GetFlags)
{
	// Letters that are no known flag, such as P, are skipped, and reading stops at the next comma:
	// "S,T" gives only seen. Information of another version, ":1,", gives no flags at all.
	static const struct {
		const char *name;
		enum mail_flags flags;
	} cases[] = {
		{ "1000.M1P2.h", (enum mail_flags)0 },
		{ "1000.M1P2.h:2,", (enum mail_flags)0 },
		{ "1000.M1P2.h:2,DFRST", MAIL_DRAFT | MAIL_FLAGGED | MAIL_ANSWERED | MAIL_SEEN | MAIL_DELETED },
		{ "1000.M1P2.h:2,PS", MAIL_SEEN },
		{ "1000.M1P2.h:2,S,T", MAIL_SEEN },
		{ "1000.M1P2.h:1,S", (enum mail_flags)0 },
		{ "1000.M1P2.h,W=5:2,FR", MAIL_FLAGGED | MAIL_ANSWERED },
		// only the last ':' starts the information part
		{ "a:2,S:2,D", MAIL_DRAFT },
	};
	ARRAY_TYPE(keyword_indexes) keywords;
	// The array must stay empty for each row, since without a context no letter can stand for a
	// keyword.
	array_create(&keywords, pool_datastack_create(), 4);
	for (const auto &c : cases) {
		enum mail_flags flags;
		maildir_filename_get_flags(NULL, c.name, &flags, &keywords);
		EXPECT_EQ(flags, c.flags) << c.name;
		EXPECT_EQ(array_count(&keywords), 0u) << c.name;
	}
}

TEST(MaildirFilename, SetFlagsWithoutKeywords)
{
	// Only the part between "2," and the next comma is rewritten. In "2,PS" with answered and seen
	// set, P is kept although it is no known flag, and R is put in its alphabetical place, giving
	// "2,PRS". Clearing the flags of "2,DS,foo" leaves "2,,foo".
	static const struct {
		const char *name;
		enum mail_flags flags;
		const char *result;
	} cases[] = {
		{ "x", MAIL_SEEN, "x:2,S" },
		{ "x:2,FS", MAIL_FLAGGED | MAIL_SEEN | MAIL_DELETED, "x:2,FST" },
		{ "x:2,S,foo", MAIL_SEEN, "x:2,S,foo" },
		{ "x:2,DS,foo", (enum mail_flags)0, "x:2,,foo" },
		{ "1000.M1P2.h:2,PS", MAIL_ANSWERED | MAIL_SEEN, "1000.M1P2.h:2,PRS" },
		{ "1000.M1P2.h:2,PS", MAIL_DRAFT, "1000.M1P2.h:2,DP" },
		// unknown letters keep their place between the flags around them
		{ "x:2,EQ", MAIL_DRAFT | MAIL_FLAGGED | MAIL_SEEN | MAIL_DELETED, "x:2,DEFQST" },
		{ "x:2,DFRST", (enum mail_flags)0, "x:2," },
		// another information version is replaced
		{ "x:1,foo", MAIL_SEEN, "x:2,S" },
		// a ':' before a '/' belongs to a path, not to an information part
		{ "dir:a/x", MAIL_SEEN, "dir:a/x:2,S" },
		{ "x,W=12:2,S", MAIL_FLAGGED, "x,W=12:2,F" },
	};
	for (const auto &c : cases) {
		EXPECT_STREQ(maildir_filename_set_flags(NULL, c.name, c.flags, NULL), c.result)
			<< c.name;
	}
}

TEST(MaildirFilename, GetSize)
{
	// The digits must run up to a comma, a colon or the end, so "W=12a" is refused. An empty value
	// counts as 0 before a comma or colon but is not found at the end of the name. The largest
	// size accepted is 2^64 - 1.
	static const struct {
		const char *name;
		char type;
		bool found;
		uoff_t size;
	} cases[] = {
		{ "x,W=1234:2,S", 'W', true, 1234 },
		{ "x,W=12a", 'W', false, 0 },
		{ "x,S=5,W=7", 'S', true, 5 },
		{ "x,S=5,W=7", 'W', true, 7 },
		{ "x,S=5", 'W', false, 0 },
		{ "x,W=", 'W', false, 0 },
		{ "x,W=:2,S", 'W', true, 0 },
		{ "x,W=,S=3", 'W', true, 0 },
		{ "x,W=18446744073709551615", 'W', true, 18446744073709551615ULL },
		// a value past 64 bits is refused, not wrapped
		{ "x,W=18446744073709551616", 'W', false, 0 },
		{ "x,W=99999999999999999999:2,S", 'W', false, 0 },
		{ "x,S=184467440737095516150", 'S', false, 0 },
		{ "x", 'S', false, 0 },
	};
	for (const auto &c : cases) {
		// A value that no row expects, so a found size of 0 must really have been written by the
		// call.
		uoff_t size = 999;
		EXPECT_EQ(maildir_filename_get_size(c.name, c.type, &size), c.found) << c.name;
		if (c.found) {
			EXPECT_EQ(size, c.size) << c.name;
		}
	}
}

TEST(MaildirFilename, SortOrderIsArrival)
{
	// As text "M20" would sort after "M100"; as numbers 20 comes before 100, which is the order of
	// arrival. Numbers too long for 64 bits and numbers with leading zeros have to follow the same
	// rule.
	static const struct {
		const char *a, *b;
		int sign;
	} cases[] = {
		// microseconds compare as numbers
		{ "1000.M20P1.h", "1000.M100P1.h", -1 },
		{ "999.M5P1.h", "1000.M20P1.h", -1 },
		{ "999.M5P1.h", "1000.M100P1.h", -1 },
		{ "1000.M5P1.h", "1000.M5P2.h", -1 },
		{ "1000.M5P1.h:2,S", "1000.M5P1.h", 0 },
		// without microseconds the rest of the names decide
		{ "1000.a", "1000.b", -1 },
		{ "1000.M5P1.h", "1000.P1.h", -1 },
		{ "2.x", "10.x", -1 },
		// real times have ten digits; longer numbers still compare as numbers
		{ "999999999.M5P1.h", "1000000000.M5P1.h", -1 },
		{ "1798363266.M900P1.h", "1798363267.M100P1.h", -1 },
		{ "1798363266.M900P9.h", "1798363266.M1000P1.h", -1 },
		{ "0001798363266.M5P1.h", "1798363267.M5P1.h", -1 },
		{ "99999999999999999999.x", "100000000000000000000.x", -1 },
		{ "1798363266.M99999999999P1.h", "1798363266.M100000000000P1.h", -1 },
	};
	for (const auto &c : cases) {
		int ab = maildir_filename_sort_cmp(c.a, c.b);
		// Each pair is compared both ways round, because sorting relies on the two results having
		// opposite signs.
		int ba = maildir_filename_sort_cmp(c.b, c.a);
		// Only the sign of the result matters, so it is reduced to -1, 0 or 1 before the
		// comparison.
		EXPECT_EQ(ab < 0 ? -1 : ab > 0 ? 1 : 0, c.sign) << c.a << " vs " << c.b;
		EXPECT_EQ(ba < 0 ? -1 : ba > 0 ? 1 : 0, -c.sign) << c.b << " vs " << c.a;
	}
}

TEST(MaildirFilename, BaseHashAndCompare)
{
	// The base name ends at the colon, so the flags do not count, but a size field such as ",W=5"
	// belongs to it.
	static const struct {
		const char *a, *b;
		bool equal;
	} cases[] = {
		{ "a,W=5:2,S", "a,W=5", true },
		{ "a,W=5", "a", false },
		{ "a:2,S", "a:2,FT", true },
		{ "a", "ab", false },
		{ "", ":2,S", true },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(maildir_filename_base_cmp(c.a, c.b) == 0, c.equal) << c.a << " vs " << c.b;
		// Equal base names must share a hash or lookups would miss them; different names may
		// collide, so nothing is asked of their hashes.
		if (c.equal) {
			EXPECT_EQ(maildir_filename_base_hash(c.a), maildir_filename_base_hash(c.b))
				<< c.a;
		}
	}
	// the ELF hash of "abcdefgh" folds its top bits
	unsigned int h = 0;
	// Every letter shifts the hash by four bits, so six letters do not reach the top four. The
	// seventh makes it 0x6789abc7, which folds to 0x0789aba7, and the eighth folds once more to
	// 0x089abaa8. A shorter name would leave the folding untested.
	for (const char *p = "abcdefgh"; *p != '\0'; p++) {
		h = (h << 4) + (unsigned char)*p;
		unsigned int g = h & 0xf0000000U;
		if (g != 0)
			h = (h ^ (g >> 24)) ^ g;
	}
	EXPECT_EQ(maildir_filename_base_hash("abcdefgh:2,S"), h);
}

// Keyword letters need the keywords file and an index's keyword list.
class MaildirFilenameKeywords : public MaildirTest {
protected:
	void SetUp() override
	{
		MaildirTest::SetUp();
		index = mail_index_alloc(NULL, "test");
		ASSERT_EQ(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL), 1);
		// Each line pairs a number with a keyword, and number 0 is the letter a. So a, b and d are
		// taken and c is free. The file has to exist before the keywords are loaded from it.
		write_file(dir + "/pelmora-keywords", "0 alpha\n1 beta\n3 delta\n");
		mbox->uidlist = maildir_uidlist_init(mbox);
		// The lock stays held until TearDown, after ctx has ended and written its changes.
		ASSERT_EQ(maildir_uidlist_lock(mbox->uidlist), 1);
		mbox->keywords = maildir_keywords_init(mbox);
		ctx = maildir_keywords_sync_init(mbox->keywords, index);
	}
	void TearDown() override
	{
		// A test that has ended ctx itself leaves NULL here, so it is not ended twice. The rest
		// follows in reverse order of SetUp, with the index last because ctx refers to it.
		if (ctx != NULL)
			maildir_keywords_sync_deinit(&ctx);
		if (mbox->keywords != NULL)
			maildir_keywords_deinit(&mbox->keywords);
		if (mbox->uidlist != NULL) {
			maildir_uidlist_unlock(mbox->uidlist);
			maildir_uidlist_deinit(&mbox->uidlist);
		}
		if (index != NULL)
			mail_index_free(&index);
		MaildirTest::TearDown();
	}
	// Gives the keyword's position in the index, adding the keyword when it is new. This is not
	// its letter in file names, which comes from the keywords file.
	unsigned int idx(const char *name)
	{
		unsigned int i;
		mail_index_keyword_lookup_or_create(index, name, &i);
		return i;
	}
	std::vector<std::string> names(const ARRAY_TYPE(keyword_indexes) *kw)
	{
		std::vector<std::string> ret;
		const ARRAY_TYPE(const_string) *all = mail_index_get_keywords(index);
		// Each entry of kw is a position in the index's keyword list, hence the two lookups.
		for (unsigned int i = 0; i < array_count(kw); i++)
			ret.push_back(*array_idx(all, *array_idx(kw, i)));
		return ret;
	}

	struct mail_index *index = NULL;
	struct maildir_keywords_sync_ctx *ctx = NULL;
};

TEST_F(MaildirFilenameKeywords, GetFlagsMapsLettersToIndexKeywords)
{
	ARRAY_TYPE(keyword_indexes) kw;
	enum mail_flags flags;

	array_create(&kw, pool_datastack_create(), 4);
	maildir_filename_get_flags(ctx, "x:2,Sabd", &flags, &kw);
	EXPECT_EQ(flags, MAIL_SEEN);
	EXPECT_EQ(names(&kw), (std::vector<std::string>{ "alpha", "beta", "delta" }));

	// a letter the file does not name becomes unknown-N, written back at the end
	maildir_filename_get_flags(ctx, "x:2,Sz", &flags, &kw);
	// z is number 25 when a is 0. The keywords of the call before are gone from the array, so each
	// call starts it afresh.
	EXPECT_EQ(names(&kw), (std::vector<std::string>{ "unknown-25" }));
	maildir_keywords_sync_deinit(&ctx);
	EXPECT_EQ(read_file(dir + "/pelmora-keywords"),
		  "0 alpha\n1 beta\n3 delta\n25 unknown-25\n");
}

TEST_F(MaildirFilenameKeywords, SetFlagsWritesSortedKeywordLetters)
{
	ARRAY_TYPE(keyword_indexes) kw;
	array_create(&kw, pool_datastack_create(), 4);
	// The keywords are appended out of letter order on purpose: alpha is a, newone gets c and
	// delta is d, so the expected "acd" shows that the letters are sorted.
	unsigned int d = idx("delta"), a = idx("alpha"), n = idx("newone");
	array_append(&kw, &d, 1);
	array_append(&kw, &a, 1);
	array_append(&kw, &n, 1);

	// a new keyword takes the first free letter (c), the run is sorted
	EXPECT_STREQ(maildir_filename_set_flags(ctx, "1000.M1P2.h:2,PS", MAIL_DRAFT, &kw),
		     "1000.M1P2.h:2,DPacd");
	// With only beta left in the list, the name gets b alone; letters given to the earlier name do
	// not carry over.
	array_clear(&kw);
	unsigned int b = idx("beta");
	array_append(&kw, &b, 1);
	EXPECT_STREQ(maildir_filename_set_flags(ctx, "1000.M1P2.h:2,PS", MAIL_DRAFT, &kw),
		     "1000.M1P2.h:2,DPb");
	EXPECT_STREQ(maildir_filename_set_flags(ctx, "x:2,S,rest", MAIL_SEEN, &kw),
		     "x:2,Sb,rest");
	// an unknown letter before 'a' keeps the keywords after it
	EXPECT_STREQ(maildir_filename_set_flags(ctx, "x:2,Z", (enum mail_flags)0, &kw), "x:2,Zb");
	maildir_keywords_sync_deinit(&ctx);
	// The new keyword is written at its number, between beta and delta, and not at the end of the
	// file.
	EXPECT_EQ(read_file(dir + "/pelmora-keywords"),
		  "0 alpha\n1 beta\n2 newone\n3 delta\n");
}
