// The maildir UID list: reading both versions, every corruption with its log line,
// incremental reads, appends against rewrites, UID assignment, locking, iteration and the
// fast start from the index.
#include "lib.h"
#include "mail-index.h"
#include "maildir-uidlist.h"
#include "maildir-fixture.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test writes the list file's text by hand, drives it through the maildir_uidlist functions,
// and compares return values, log lines and the bytes left on disk. SetUp() opens uidlist without
// reading the file; a test reads it with a refresh or lets sync() do so. The second handle, other,
// stands in for another process on the same file. Whether a save appended or rewrote shows in two
// ways: a rewrite gives the file a new inode and a current next UID in its header, while an append
// leaves both as they were. Tests that reuse the path for a new scenario close and reopen the
// list, as its read state would otherwise carry over.
class MaildirUidlist : public MaildirTest {
protected:
	void SetUp() override
	{
		MaildirTest::SetUp();
		path = dir + "/pelmora-uidlist";
		uidlist = maildir_uidlist_init(mbox);
	}
	void TearDown() override
	{
		// Tests may close a list themselves, so these checks rely on deinit clearing the pointer
		// it is given. The lists go before the base class tears down the mailbox they were created
		// from.
		if (uidlist != NULL)
			maildir_uidlist_deinit(&uidlist);
		if (other != NULL)
			maildir_uidlist_deinit(&other);
		MaildirTest::TearDown();
	}

	// One synchronisation context over names; the result of its deinit.
	int sync(struct maildir_uidlist *list, enum maildir_uidlist_sync_flags flags,
		 const std::vector<std::string> &names,
		 enum maildir_uidlist_rec_flag rec_flags = (enum maildir_uidlist_rec_flag)0)
	{
		struct maildir_uidlist_sync_ctx *ctx;
		// EXPECT stands here because gtest's ASSERT macros cannot be used in a function that
		// returns a value.
		EXPECT_EQ(maildir_uidlist_sync_init(list, flags, &ctx), 1);
		for (const auto &name : names)
			EXPECT_EQ(maildir_uidlist_sync_next(ctx, name.c_str(), rec_flags), 1) << name;
		return maildir_uidlist_sync_deinit(&ctx);
	}
	// A missing UID becomes the text "(none)", since a std::string cannot be built from NULL and
	// the tests can then compare plain strings.
	std::string name_of(struct maildir_uidlist *list, uint32_t uid)
	{
		enum maildir_uidlist_rec_flag flags;
		const char *name = maildir_uidlist_lookup_nosync(list, uid, &flags);
		return name == NULL ? "(none)" : name;
	}
	ino_t inode()
	{
		struct stat st;
		return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
	}
	// A file of count records "<uid> :1000.M<uid>P1.h", UIDs 1..count.
	std::string numbered(unsigned int count)
	{
		// The next UID is one past the last record, so numbered(100) begins with "3 V1 N101".
		std::string text = "3 V1 N" + std::to_string(count + 1) + "\n";
		for (unsigned int i = 1; i <= count; i++)
			text += std::to_string(i) + " :" + fname(i) + "\n";
		return text;
	}
	static std::string fname(unsigned int n)
	{
		return "1000.M" + std::to_string(n) + "P1.h";
	}

	std::string path;
	struct maildir_uidlist *uidlist = NULL, *other = NULL;
	const enum maildir_uidlist_sync_flags full = (enum maildir_uidlist_sync_flags)0;
	const enum maildir_uidlist_sync_flags partial = MAILDIR_UIDLIST_SYNC_PARTIAL;
};

TEST_F(MaildirUidlist, Version1IsUpgradedToVersion3)
{
	// In version 1 the header is the version, UIDVALIDITY and next UID as bare numbers, and a
	// record has no colon before its name.
	write_file(path, "1 1234 5\n1 a\n3 b\n");
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
	EXPECT_EQ(maildir_uidlist_get_uid_validity(uidlist), 1234u);
	EXPECT_EQ(maildir_uidlist_get_next_uid(uidlist), 5u);
	EXPECT_EQ(name_of(uidlist, 3), "b");
	// Both names are already listed, so the old version alone is what makes this synchronisation
	// write the file.
	EXPECT_EQ(sync(uidlist, full, { "a", "b" }), 0);
	EXPECT_EQ(read_file(path), "3 V1234 N5\n1 :a\n3 :b\n");
}

TEST_F(MaildirUidlist, HeaderExtensionsAreKeptWhenRewritten)
{
	write_file(path, "3 V1 N3 Pabc\n1 :a\n2 :b\n");
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
	// Setting an extension changes the record in memory; the file follows at the update. The VSIZE
	// key is written as the letter W.
	maildir_uidlist_set_ext(uidlist, 1, MAILDIR_UIDLIST_REC_EXT_VSIZE, "1200");
	EXPECT_EQ(maildir_uidlist_update(uidlist), 0);
	EXPECT_EQ(read_file(path), "3 V1 N3 Pabc\n1 W1200 :a\n2 :b\n");

	// removing the only extension leaves a plain record
	maildir_uidlist_set_ext(uidlist, 1, MAILDIR_UIDLIST_REC_EXT_VSIZE, NULL);
	EXPECT_EQ(maildir_uidlist_update(uidlist), 0);
	EXPECT_EQ(read_file(path), "3 V1 N3 Pabc\n1 :a\n2 :b\n");
}

TEST_F(MaildirUidlist, RecordExtensionsAndLookups)
{
	// Runs of spaces between fields are accepted, and the name keeps its own later colon with the
	// flags behind it.
	write_file(path, "3  V1   N8\n7 W1200  S1150 :1000.M1P2.h:2,S\n");
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
	EXPECT_STREQ(maildir_uidlist_lookup_ext(uidlist, 7, 'W'), "1200");
	EXPECT_STREQ(maildir_uidlist_lookup_ext(uidlist, 7, 'S'), "1150");
	EXPECT_EQ(maildir_uidlist_lookup_ext(uidlist, 7, 'P'), nullptr);
	EXPECT_EQ(name_of(uidlist, 7), "1000.M1P2.h:2,S");

	uint32_t uid = 0;
	// Names are matched by the part before the flags: ":2,ST" finds the record stored with ":2,S",
	// while a different base name such as 1000.M1P3.h does not.
	EXPECT_TRUE(maildir_uidlist_get_uid(uidlist, "1000.M1P2.h:2,ST", &uid));
	EXPECT_EQ(uid, 7u);
	EXPECT_STREQ(maildir_uidlist_get_full_filename(uidlist, "1000.M1P2.h"), "1000.M1P2.h:2,S");
	EXPECT_FALSE(maildir_uidlist_get_uid(uidlist, "1000.M1P3.h", &uid));
	EXPECT_EQ(name_of(uidlist, 6), "(none)");
}

TEST_F(MaildirUidlist, CorruptionIsLoggedAndTheFileDeleted)
{
	static const struct {
		const char *text;
		// after "Broken file <path> line "; NULL: deleted silently
		const char *log;
	} cases[] = {
		{ "", NULL },
		{ "a 1 2\n", "1: Corrupted header (invalid version number)" },
		{ "33 V1 N2\n", "1: Corrupted header (invalid version number)" },
		{ "2 V1 N2\n", "1: Unsupported version 2" },
		{ "3 V0 N5\n", "1: Broken header (uidvalidity = 0, next_uid=5)" },
		{ "3 V5\n", "1: Broken header (uidvalidity = 5, next_uid=0)" },
		// no UID could follow: (uint32_t)-1 marks a file that has none yet
		{ "3 V5 N4294967295\n", "1: Broken header (uidvalidity = 5, next_uid=4294967295)" },
		{ "3 V5 N2\n4294967295 :a\n", "2: Invalid data: 4294967295 :a" },
		{ "3 V5 N2\n4294967294 :a\n", "2: Invalid data: 4294967294 :a" },
		{ "1 x 5\n", "1: Corrupted header (version 1)" },
		{ "1 0 5\n", "1: Broken header (uidvalidity = 0, next_uid=5)" },
		{ "3 V1 N5\n0 :a\n", "2: Invalid data: 0 :a" },
		{ "3 V1 N5\n1x :a\n", "2: Invalid data: 1x :a" },
		{ "3 V1 N5\nfoo\n", "2: Invalid data: foo" },
		{ "3 V1 N9\n5 :a\n4 :b\n", "3: UIDs not ordered (4 >= 5)" },
		{ "3 V1 N9\n5 :a\n5 :b\n", "3: UIDs not ordered (5 >= 5)" },
		{ "1 1 5\n7 a\n", "2: UID larger than next_uid (7 >= 5)" },
		{ "1 1 5\n3  \n", "2: Invalid data: 3  " },
		{ "3 V1 N5\n1 W5\n", "2: Invalid extended fields: 1 W5" },
		{ "3 V1 N5\n1 :\n", "2: Invalid extended fields: 1 :" },
	};
	for (const auto &c : cases) {
		write_file(path, c.text);
		{
			log_capture log;
			// An unchanged file also gives 0, so the deletion checked below is what tells
			// corruption apart.
			EXPECT_EQ(maildir_uidlist_refresh(uidlist), 0) << c.text;
			if (c.log == NULL) {
				EXPECT_THAT(log.errors, IsEmpty());
			} else {
				EXPECT_THAT(log.errors, ElementsAre("Broken file " + path + " line " +
								     c.log)) << c.text;
			}
		}
		EXPECT_FALSE(file_exists(path)) << c.text;
		// A new list for each case keeps the UIDs and next UID of one case from influencing the
		// next.
		maildir_uidlist_deinit(&uidlist);
		uidlist = maildir_uidlist_init(mbox);
	}
}

// The records read before the damage keep their UIDs: the next locked sync writes them back,
// with new names past the highest of them, even when no name is new.
TEST_F(MaildirUidlist, RecordsBeforeTheDamageAreWrittenBack)
{
	// The next UID comes from the highest UID read, not from the header's N2: after UID 7 it is 8,
	// so the first case writes N8, and in the second c takes 8 and the header becomes N9.
	static const struct {
		std::vector<std::string> names;
		const char *file;
	} cases[] = {
		{ { "a", "b" }, "3 V1 N8\n1 :a\n7 :b\n" },
		{ { "a", "b", "c" }, "3 V1 N9\n1 :a\n7 :b\n8 :c\n" },
	};
	for (const auto &c : cases) {
		// Reading stops at "foo", so the record "8 :c" behind it is not taken; c counts as a new
		// name in the second case.
		write_file(path, "3 V1 N2\n1 :a\n7 :b\nfoo\n8 :c\n");
		{
			log_capture log;
			EXPECT_EQ(maildir_uidlist_refresh(uidlist), 0);
		}
		EXPECT_FALSE(file_exists(path));
		// The file is gone by now, so UIDs 1 and 7 and the UIDVALIDITY can come just from what the
		// list kept in memory.
		EXPECT_EQ(sync(uidlist, full, c.names), 0);
		EXPECT_EQ(read_file(path), c.file);
		maildir_uidlist_deinit(&uidlist);
		uidlist = maildir_uidlist_init(mbox);
	}
}

TEST_F(MaildirUidlist, BrokenFilenameIsCorruption)
{
	write_file(path, "3 V1 N5\n1 :a/b\n");
	log_capture log;
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 0);
	// A name with a slash cannot be a single directory entry. This check has its own log format,
	// with the path first, but leads to the same deletion.
	EXPECT_THAT(log.errors, ElementsAre(path + ": Broken filename at line 2: a/b"));
	EXPECT_FALSE(file_exists(path));
}

TEST_F(MaildirUidlist, DuplicateEntryKeepsTheLaterAndRewrites)
{
	// "a" and "a:2,S" are one message under two sets of flags, so they may not hold two UIDs.
	write_file(path, "3 V1 N5\n1 :a\n2 :a:2,S\n3 :b\n");
	{
		log_capture log;
		EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
		EXPECT_THAT(log.errors, ElementsAre(path + ": Duplicate file entry at line 3: "
						    "a:2,S (uid 1 -> 2)"));
	}
	EXPECT_EQ(name_of(uidlist, 1), "(none)");
	EXPECT_EQ(name_of(uidlist, 2), "a:2,S");
	// Nothing was changed through the list, so it is the duplicate found while reading that makes
	// the update write the file without UID 1.
	EXPECT_EQ(maildir_uidlist_update(uidlist), 0);
	EXPECT_EQ(read_file(path), "3 V1 N5\n2 :a:2,S\n3 :b\n");
}

TEST_F(MaildirUidlist, LoweredNextUidIsKeptAndRewritten)
{
	// This first read puts next UID 10 into memory, which the lower value in the replacement is
	// then measured against.
	write_file(path, "3 V1 N10\n1 :a\n");
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
	// another process replaces the file
	write_file(path + ".new", "3 V1 N5\n1 :a\n");
	ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
	{
		log_capture log;
		EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
		EXPECT_THAT(log.errors, ElementsAre(path + ": next_uid was lowered (10 -> 5)"));
	}
	// UIDs 5 to 9 may already have been given out, so the higher value wins and the update puts it
	// back into the file. The lowered header is logged but is not corruption: the refresh still
	// returns 1.
	EXPECT_EQ(maildir_uidlist_get_next_uid(uidlist), 10u);
	EXPECT_EQ(maildir_uidlist_update(uidlist), 0);
	EXPECT_EQ(read_file(path), "3 V1 N10\n1 :a\n");
}

TEST_F(MaildirUidlist, NextUidFollowsTheHighestUidRead)
{
	// Appends leave the header's next UID behind, so a version 3 file with N2 and a record 8 is
	// valid and yields 9.
	write_file(path, "3 V1 N2\n1 :a\n8 :b\n");
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
	EXPECT_EQ(maildir_uidlist_get_next_uid(uidlist), 9u);
}

TEST_F(MaildirUidlist, UnterminatedLastLineIsIgnoredUntilComplete)
{
	// Without its line feed, "2 :b" may be the start of a longer name, so it is neither used nor
	// reported.
	write_file(path, "3 V1 N5\n1 :a\n2 :b");
	log_capture log;
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
	EXPECT_EQ(name_of(uidlist, 1), "a");
	EXPECT_EQ(name_of(uidlist, 2), "(none)");
	EXPECT_TRUE(file_exists(path));

	// the writer finishes its line and appends half of another
	write_file(path, "3 V1 N5\n1 :a\n2 :b\n3 :c");
	// The read takes up again at the start of the unfinished line, not at the old end of the file;
	// otherwise the rest of record 2 would be parsed as a line of its own.
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
	EXPECT_EQ(name_of(uidlist, 2), "b");
	EXPECT_EQ(name_of(uidlist, 3), "(none)");
	write_file(path, "3 V1 N5\n1 :a\n2 :b\n3 :c\n");
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
	EXPECT_EQ(name_of(uidlist, 3), "c");
	EXPECT_THAT(log.errors, IsEmpty());

	// a header not yet complete is not taken for corruption either
	write_file(path, "3 V1 N");
	// A fresh list is needed, because uidlist has already read a complete header.
	other = maildir_uidlist_init(mbox);
	EXPECT_EQ(maildir_uidlist_refresh(other), 0);
	EXPECT_TRUE(file_exists(path));
	EXPECT_THAT(log.errors, IsEmpty());
}

// A writer killed in the middle of its append: the next append must not glue its record
// onto the unfinished line, or the message would get another UID from the next reader.
TEST_F(MaildirUidlist, AppendDropsATornLastLine)
{
	// The torn tail "3 :1000.M" is the 9 bytes named in the log. Appending straight after it would
	// give "3 :1000.M3 :2000.M5P1.h", a record with the wrong name.
	write_file(path, "3 V1 N3\n1 :a\n2 :b\n3 :1000.M");
	{
		log_capture log;
		EXPECT_EQ(sync(uidlist, partial, { "2000.M5P1.h" }), 0);
		EXPECT_THAT(log.errors, ElementsAre(path + ": Dropped an unfinished last line "
						      "(9 bytes)"));
	}
	EXPECT_EQ(read_file(path), "3 V1 N3\n1 :a\n2 :b\n3 :2000.M5P1.h\n");
	// A second list checks the result as another process would see it: UID 3 belongs to the new
	// file, and the torn record left no trace.
	other = maildir_uidlist_init(mbox);
	EXPECT_EQ(maildir_uidlist_refresh(other), 1);
	EXPECT_EQ(name_of(other, 3), "2000.M5P1.h");
	maildir_uidlist_deinit(&other);
	maildir_uidlist_deinit(&uidlist);

	// nothing but an unfinished header: the file is written anew
	write_file(path, "3 V1 N");
	uidlist = maildir_uidlist_init(mbox);
	// With no complete header there is no UIDVALIDITY to read, so the caller supplies the 7 that
	// ends up as V7.
	maildir_uidlist_set_uid_validity(uidlist, 7);
	EXPECT_EQ(sync(uidlist, partial, { "2000.M5P1.h" }), 0);
	EXPECT_EQ(read_file(path), "3 V7 N2\n1 :2000.M5P1.h\n");
}

TEST_F(MaildirUidlist, BrokenIncrementalReadStartsOverFromTheBeginning)
{
	write_file(path, "3 V1 N3\n1 :a\n2 :b\n");
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
	// changed in place: the next incremental read begins inside a line
	write_file(path, "3 V1 N4\n1 :aaaa\n3 :c\n");
	{
		log_capture log;
		// The second attempt from offset 0 parses cleanly, so the result is 1 and the file stays.
		EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
		EXPECT_THAT(log.errors, ElementsAre("Broken or unexpectedly changed file " + path +
						    " line 4: Invalid data: :c - re-reading "
						    "from beginning"));
	}
	EXPECT_EQ(name_of(uidlist, 3), "c");
	EXPECT_TRUE(file_exists(path));

	// still broken when read from the start: deleted
	write_file(path, "3 V1 N4\n1 :aaaa\n3 :c\nxx\n");
	// The previous read ended at byte 21, where "xx" now starts. Reading from the beginning meets
	// the same line again, which is why there are two messages, and only the second failure
	// deletes the file.
	log_capture log;
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 0);
	EXPECT_THAT(log.errors, ElementsAre(
		"Broken or unexpectedly changed file " + path +
		" line 4: Invalid data: xx - re-reading from beginning",
		"Broken file " + path + " line 4: Invalid data: xx"));
	EXPECT_FALSE(file_exists(path));
}

TEST_F(MaildirUidlist, UnchangedFileIsNotReadAgain)
{
	write_file(path, "3 V1 N3\n1 :a\n2 :b\n");
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
	// 0 means nothing was read, as the file is still the one the list knows.
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 0);
	// appended lines are read incrementally
	write_file(path, "3 V1 N4\n1 :a\n2 :b\n3 :c\n");
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
	EXPECT_EQ(name_of(uidlist, 3), "c");
}

TEST_F(MaildirUidlist, MissingFileIsAnEmptyList)
{
	// A missing file is no error: the list is empty and the first UID to give is 1.
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 0);
	EXPECT_EQ(maildir_uidlist_get_next_uid(uidlist), 1u);
	maildir_uidlist_set_uid_validity(uidlist, 77);
	// a directory scan numbers new files in arrival order
	EXPECT_EQ(sync(uidlist, full, { "1000.M20P1.h", "999.M5P1.h", "1000.M100P1.h:2,S" }), 0);
	// Arrival order goes by the seconds, then by the number after M: 999 comes before 1000, and
	// M20 before M100, which a plain text comparison would turn round.
	EXPECT_EQ(read_file(path),
		  "3 V77 N4\n1 :999.M5P1.h\n2 :1000.M20P1.h\n3 :1000.M100P1.h:2,S\n");
}

TEST_F(MaildirUidlist, SavesAreNumberedInSaveOrder)
{
	write_file(path, "3 V1 N3\n1 :a\n2 :b\n");
	ino_t ino = inode();
	// A partial synchronisation does not sort: 2000.M5P1.h was given first and gets UID 3 although
	// its time is later.
	EXPECT_EQ(sync(uidlist, partial, { "2000.M5P1.h", "1000.M1P1.h" }), 0);
	EXPECT_EQ(read_file(path), "3 V1 N3\n1 :a\n2 :b\n3 :2000.M5P1.h\n4 :1000.M1P1.h\n");
	// The same inode, and N3 still in the header, show that the two lines were appended. The list
	// itself already counts up to 5.
	EXPECT_EQ(inode(), ino);
	EXPECT_EQ(maildir_uidlist_get_next_uid(uidlist), 5u);
}

// At the highest next UID new files stay without UIDs and the synchronisation fails: nothing
// wraps into UIDs already given out. The last UID is still given.
TEST_F(MaildirUidlist, NoUidsLeftForNewFiles)
{
	// Both modes must stop at the limit, so the whole scenario runs once for each.
	for (const auto &flags : {full, partial}) {
		SCOPED_TRACE(flags);
		// One UID is left: 1000.M1P1.h takes 4294967293, which is MAIL_INDEX_MAX_UID, and the next
		// UID becomes 4294967294, which can't be given to a message.
		write_file(path, "3 V1 N4294967293\n4294967292 :a\n");
		ASSERT_EQ(maildir_uidlist_refresh(uidlist), 1);
		EXPECT_EQ(sync(uidlist, flags, { "a", "1000.M1P1.h" }), 0);
		EXPECT_EQ(maildir_uidlist_get_next_uid(uidlist), MAIL_INDEX_MAX_NEXT_UID);
		std::string full_text = read_file(path);
		{
			log_capture log;
			// Only 1000.M2P1.h is counted as new in the message, since the other two names already
			// have their UIDs.
			EXPECT_EQ(sync(uidlist, flags, { "a", "1000.M1P1.h", "1000.M2P1.h" }), -1);
			EXPECT_THAT(log.errors, ElementsAre(path + ": No UIDs left for 1 new files "
							     "(next_uid=4294967294)"));
		}
		EXPECT_EQ(read_file(path), full_text);
		EXPECT_EQ(name_of(uidlist, MAIL_INDEX_MAX_UID), "1000.M1P1.h");
		// the list stays usable
		struct maildir_uidlist_iter_ctx *iter = maildir_uidlist_iter_init(uidlist);
		uint32_t uid;
		enum maildir_uidlist_rec_flag rec_flags;
		const char *name;
		unsigned int count = 0;
		while (maildir_uidlist_iter_next(iter, &uid, &rec_flags, &name))
			count++;
		maildir_uidlist_iter_deinit(&iter);
		// The iteration gives the two files with UIDs; the one that got none must not show up with
		// an invented number.
		EXPECT_EQ(count, 2u);
		maildir_uidlist_deinit(&uidlist);
		uidlist = maildir_uidlist_init(mbox);
	}
}

TEST_F(MaildirUidlist, AppendsUnlessAQuarterIsStale)
{
	write_file(path, numbered(100));
	ino_t ino = inode();
	std::vector<std::string> names;
	for (unsigned int i = 1; i <= 103; i++)
		names.push_back(fname(i));
	// three new files, nothing expunged: three lines appended
	EXPECT_EQ(sync(uidlist, full, names), 0);
	// The replaced nine characters are the same "3 V1 N101" again, which spells out that the
	// header still says 101 although the records now reach 103.
	EXPECT_EQ(read_file(path), numbered(100).replace(0, 9, "3 V1 N101") +
		  "101 :" + fname(101) + "\n102 :" + fname(102) + "\n103 :" + fname(103) + "\n");
	EXPECT_EQ(inode(), ino);

	// 30 of the first 100 expunged and three more new: rewritten
	maildir_uidlist_deinit(&uidlist);
	write_file(path, numbered(100));
	uidlist = maildir_uidlist_init(mbox);
	names.erase(names.begin(), names.begin() + 30);
	// After the erase the names run from 31 to 103; cutting them to 70 leaves 31 to 100, so the
	// three files of the first half don't count as new here.
	names.resize(70);
	for (unsigned int i = 201; i <= 203; i++)
		names.push_back(fname(i));
	EXPECT_EQ(sync(uidlist, full, names), 0);
	std::string expected = "3 V1 N104\n";
	for (unsigned int i = 31; i <= 100; i++)
		expected += std::to_string(i) + " :" + fname(i) + "\n";
	// The new files carry 201 to 203 in their names but get the next free UIDs, 101 to 103, hence
	// the i - 100.
	for (unsigned int i = 201; i <= 203; i++)
		expected += std::to_string(i - 100) + " :" + fname(i) + "\n";
	EXPECT_EQ(read_file(path), expected);
	EXPECT_NE(inode(), ino);
}

TEST_F(MaildirUidlist, PartialRemoveRewrites)
{
	write_file(path, "3 V1 N4\n1 :a\n2 :b\n3 :c\n");
	struct maildir_uidlist_sync_ctx *ctx;
	ASSERT_EQ(maildir_uidlist_sync_init(uidlist, partial, &ctx), 1);
	// In a partial synchronisation names that aren't mentioned stay listed, as a and c do here, so
	// a removal has to be stated explicitly.
	maildir_uidlist_sync_remove(ctx, "b");
	EXPECT_EQ(maildir_uidlist_sync_next(ctx, "d", (enum maildir_uidlist_rec_flag)0), 1);
	EXPECT_EQ(maildir_uidlist_sync_deinit(&ctx), 0);
	// N5 in the header shows the rewrite; an append would have left N4 and the line of b.
	EXPECT_EQ(read_file(path), "3 V1 N5\n1 :a\n3 :c\n4 :d\n");
}

TEST_F(MaildirUidlist, ReaderNoticesARewrite)
{
	write_file(path, "3 V1 N3\n1 :a\n2 :b\n");
	other = maildir_uidlist_init(mbox);
	EXPECT_EQ(maildir_uidlist_refresh(other), 1);
	// the writer finds only c: half the lines are stale, so the file is rewritten
	// under a new inode
	ino_t ino = inode();
	// This list has not been refreshed, yet c gets UID 3 and not 1: the synchronisation reads the
	// file before it gives out UIDs.
	EXPECT_EQ(sync(uidlist, full, { "c" }), 0);
	EXPECT_EQ(read_file(path), "3 V1 N4\n3 :c\n");
	EXPECT_NE(inode(), ino);
	EXPECT_EQ(maildir_uidlist_refresh(other), 1);
	EXPECT_EQ(name_of(other, 3), "c");
	EXPECT_EQ(maildir_uidlist_get_next_uid(other), 4u);
}

TEST_F(MaildirUidlist, SyncNextRules)
{
	write_file(path, "3 V1 N2\n1 :x:2,S\n");
	struct maildir_uidlist_sync_ctx *ctx;
	ASSERT_EQ(maildir_uidlist_sync_init(uidlist, full, &ctx), 1);
	{
		log_capture log;
		// A name with a control character is skipped but still returns 1, so a directory scan goes
		// on. It gets no UID, as the file compared below shows.
		EXPECT_EQ(maildir_uidlist_sync_next(ctx, "a\rb", (enum maildir_uidlist_rec_flag)0), 1);
		EXPECT_THAT(log.errors, ElementsAre("Maildir " + dir +
						    ": Ignoring a file with #0xd: a\rb"));
	}
	// two files with one base name during a full scan
	EXPECT_EQ(maildir_uidlist_sync_next(ctx, "x:2,S", (enum maildir_uidlist_rec_flag)0), 1);
	// 0 tells the caller that the base name was already seen in this scan under other flags. The
	// record keeps the first name, ":2,S".
	EXPECT_EQ(maildir_uidlist_sync_next(ctx, "x:2,T", (enum maildir_uidlist_rec_flag)0), 0);
	// seen in new/ first, then in cur/ after being moved: not a duplicate
	EXPECT_EQ(maildir_uidlist_sync_next(ctx, "y", MAILDIR_UIDLIST_REC_FLAG_NEW_DIR), 1);
	EXPECT_EQ(maildir_uidlist_sync_next(ctx, "y:2,", (enum maildir_uidlist_rec_flag)0), 1);
	EXPECT_STREQ(maildir_uidlist_sync_get_full_filename(ctx, "y"), "y:2,");
	EXPECT_EQ(maildir_uidlist_sync_deinit(&ctx), 0);
	// appended: the header's next UID is left behind, readers go by the highest UID
	EXPECT_EQ(read_file(path), "3 V1 N2\n1 :x:2,S\n2 :y:2,\n");

	enum maildir_uidlist_rec_flag flags;
	ASSERT_STREQ(maildir_uidlist_lookup_nosync(uidlist, 2, &flags), "y:2,");
	// The later sighting in cur/ clears the NEW_DIR flag of the first one, while RECENT is set
	// although neither call passed it.
	EXPECT_EQ(flags & MAILDIR_UIDLIST_REC_FLAG_NEW_DIR, 0);
	EXPECT_NE(flags & MAILDIR_UIDLIST_REC_FLAG_RECENT, 0);
}

TEST_F(MaildirUidlist, LockingAndForcedUnlockedSync)
{
	write_file(path, "3 V1 N2\n1 :a\n");
	other = maildir_uidlist_init(mbox);
	ASSERT_EQ(maildir_uidlist_lock(uidlist), 1);
	// The lock nests within one list: two locks need two unlocks, and the lock file stays until
	// the second.
	EXPECT_EQ(maildir_uidlist_lock(uidlist), 1);
	EXPECT_TRUE(file_exists(path + ".lock"));
	EXPECT_EQ(maildir_uidlist_try_lock(other), 0);
	enum mail_error error;
	EXPECT_STREQ(mail_storage_get_last_error(storage, &error), "Timeout while waiting for lock");
	EXPECT_EQ(error, MAIL_ERROR_TEMP);

	struct maildir_uidlist_sync_ctx *ctx;
	// With 0 no synchronisation has begun, so there is no context to finish.
	EXPECT_EQ(maildir_uidlist_sync_init(other, MAILDIR_UIDLIST_SYNC_TRYLOCK, &ctx), 0);
	// forced: unlocked, so a new file waits for a locked synchronisation
	ASSERT_EQ(maildir_uidlist_sync_init(other, MAILDIR_UIDLIST_SYNC_TRYLOCK |
					    MAILDIR_UIDLIST_SYNC_FORCE, &ctx), 1);
	// The known message takes its new flags in memory, but without the lock neither the file nor
	// the next UID may change, so "new" stays without a UID and the deinit still succeeds.
	EXPECT_EQ(maildir_uidlist_sync_next(ctx, "a:2,S", (enum maildir_uidlist_rec_flag)0), 1);
	EXPECT_EQ(maildir_uidlist_sync_next(ctx, "new", (enum maildir_uidlist_rec_flag)0), 1);
	EXPECT_EQ(maildir_uidlist_sync_deinit(&ctx), 0);
	EXPECT_EQ(name_of(other, 1), "a:2,S");
	EXPECT_EQ(name_of(other, 2), "(none)");
	EXPECT_EQ(read_file(path), "3 V1 N2\n1 :a\n");

	maildir_uidlist_unlock(uidlist);
	EXPECT_TRUE(file_exists(path + ".lock"));
	maildir_uidlist_unlock(uidlist);
	EXPECT_FALSE(file_exists(path + ".lock"));
	EXPECT_EQ(maildir_uidlist_try_lock(other), 1);
	maildir_uidlist_unlock(other);
}

TEST_F(MaildirUidlist, IterationSurvivesARead)
{
	write_file(path, "3 V1 N3\n1 :a\n2 :b\n");
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
	// The iterator must not hold on to the list's storage, because the refresh below adds records
	// while it is halfway through.
	struct maildir_uidlist_iter_ctx *iter = maildir_uidlist_iter_init(uidlist);
	uint32_t uid;
	enum maildir_uidlist_rec_flag flags;
	const char *name;
	std::vector<std::string> seen;

	ASSERT_TRUE(maildir_uidlist_iter_next(iter, &uid, &flags, &name));
	// The name is copied into a string before the refresh, so the check does not depend on how
	// long the returned pointer stays valid.
	seen.push_back(std::to_string(uid) + name);
	write_file(path, "3 V1 N5\n1 :a\n2 :b\n3 :c\n4 :d\n");
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
	while (maildir_uidlist_iter_next(iter, &uid, &flags, &name))
		seen.push_back(std::to_string(uid) + name);
	maildir_uidlist_iter_deinit(&iter);
	EXPECT_THAT(seen, ElementsAre("1a", "2b", "3c", "4d"));
}

TEST_F(MaildirUidlist, NextUidOnlyRisesUnlessForced)
{
	write_file(path, "3 V1 N5\n1 :a\n");
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
	// Lowering without force is ignored, as it could hand out a UID twice; the forced call further
	// down does lower it, from 9 to 7.
	maildir_uidlist_set_next_uid(uidlist, 3, false);
	EXPECT_EQ(maildir_uidlist_get_next_uid(uidlist), 5u);
	maildir_uidlist_set_next_uid(uidlist, 9, false);
	EXPECT_EQ(maildir_uidlist_get_next_uid(uidlist), 9u);
	maildir_uidlist_set_next_uid(uidlist, 7, true);
	EXPECT_EQ(maildir_uidlist_get_next_uid(uidlist), 7u);
	// the deinit writes what is pending
	maildir_uidlist_deinit(&uidlist);
	EXPECT_EQ(read_file(path), "3 V1 N7\n1 :a\n");
}

TEST_F(MaildirUidlist, FastInitTrustsTheIndexWhileTheFileIsAsRecorded)
{
	write_file(path, "3 V5 N3\n1 :a\n2 :b\n");
	EXPECT_EQ(maildir_uidlist_refresh(uidlist), 1);
	EXPECT_NE(mbox->maildir_hdr.uidlist_mtime, 0u);
	// The refresh records the file's time and size in the mailbox header. The size is 8 + 5 + 5 =
	// 18 bytes, and the fast start compares the file with these values.
	EXPECT_EQ(mbox->maildir_hdr.uidlist_size, 18u);
	maildir_uidlist_deinit(&uidlist);

	struct mail_index *index = mail_index_alloc(NULL, "test");
	ASSERT_EQ(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL), 1);
	struct mail_index_view *view = mail_index_view_open(index);
	struct mail_index_transaction *t =
		mail_index_transaction_begin(view, (enum mail_index_transaction_flags)0);
	// These differ on purpose from the file's V5 and N3, so the values returned later show whether
	// the index or the file was the source.
	uint32_t uid_validity = 9, next_uid = 20;
	mail_index_update_header(t, offsetof(struct mail_index_header, uid_validity),
				 &uid_validity, sizeof(uid_validity), false);
	mail_index_update_header(t, offsetof(struct mail_index_header, next_uid),
				 &next_uid, sizeof(next_uid), false);
	ASSERT_EQ(mail_index_transaction_commit(&t, NULL, NULL), 0);
	mail_index_view_close(&view);
	// The view is opened after the commit, so that it shows the header just written.
	mbox->ibox.view = mail_index_view_open(index);

	// the file is exactly as the index recorded it: not read
	uidlist = maildir_uidlist_init(mbox);
	EXPECT_EQ(maildir_uidlist_refresh_fast_init(uidlist), 1);
	EXPECT_EQ(maildir_uidlist_get_uid_validity(uidlist), 9u);
	EXPECT_EQ(maildir_uidlist_get_next_uid(uidlist), 20u);
	maildir_uidlist_deinit(&uidlist);

	// changed: read
	write_file(path, "3 V5 N4\n1 :a\n2 :b\n3 :c\n");
	uidlist = maildir_uidlist_init(mbox);
	// The file has grown from 18 to 23 bytes and no longer matches the record, so its own values 5
	// and 4 win over the index's 9 and 20.
	EXPECT_EQ(maildir_uidlist_refresh_fast_init(uidlist), 1);
	EXPECT_EQ(maildir_uidlist_get_uid_validity(uidlist), 5u);
	EXPECT_EQ(maildir_uidlist_get_next_uid(uidlist), 4u);
	maildir_uidlist_deinit(&uidlist);

	// The view belongs to the index and has to be closed before the index is freed.
	mail_index_view_close(&mbox->ibox.view);
	mail_index_free(&index);
}

// A save reads only what follows the position the last one recorded; a rewrite, a lookup
// or another synchronisation reads the rest first, so nothing is lost from the file.
TEST_F(MaildirUidlist, ReadFromAPositionTakesOnlyTheAppendedRecords)
{
	// These 18 bytes end with UID 2, which makes offset 18 with last UID 2 the matching position
	// in the cases below.
	const std::string head = "3 V5 N3\n1 :a\n2 :b\n";
	// Device and inode are taken from the file as it is now, so the file has to be written before
	// this is called.
	auto position = [&](uint64_t offset, uint32_t last_uid) {
		struct stat st;
		EXPECT_EQ(stat(path.c_str(), &st), 0);
		struct maildir_uidlist_position pos{};
		pos.dev = st.st_dev;
		pos.ino = st.st_ino;
		pos.offset = offset;
		pos.uid_validity = 5;
		pos.last_uid = last_uid;
		return pos;
	};
	// Iterating does not load the skipped records, so this shows what the list holds at the
	// moment.
	auto uids = [](struct maildir_uidlist *list) {
		std::vector<uint32_t> res;
		struct maildir_uidlist_iter_ctx *iter = maildir_uidlist_iter_init(list);
		uint32_t uid;
		enum maildir_uidlist_rec_flag flags;
		const char *name;
		while (maildir_uidlist_iter_next(iter, &uid, &flags, &name))
			res.push_back(uid);
		maildir_uidlist_iter_deinit(&iter);
		return res;
	};

	write_file(path, head + "3 :c\n4 :d\n");
	struct maildir_uidlist_position pos = position(head.size(), 2);
	EXPECT_EQ(maildir_uidlist_refresh_from(uidlist, &pos), 1);
	// The head UID is the last UID skipped: records up to 2 are in the file but not in memory. It
	// is 0 once the whole file has been read.
	EXPECT_EQ(maildir_uidlist_get_head_uid(uidlist), 2U);
	EXPECT_EQ(maildir_uidlist_get_next_uid(uidlist), 5U);
	EXPECT_THAT(uids(uidlist), ElementsAre(3U, 4U));

	// a rewrite during the save writes every record, not just the ones read
	maildir_uidlist_set_next_uid(uidlist, 10, false);
	// The jump of the next UID to 10 forces the rewrite. Records 1 and 2 have to be read first, or
	// they would vanish from the new file; e then takes 10 and the header says N11.
	EXPECT_EQ(sync(uidlist, partial, { "e" }), 0);
	EXPECT_EQ(read_file(path), "3 V5 N11\n1 :a\n2 :b\n3 :c\n4 :d\n10 :e\n");
	maildir_uidlist_refresh_from_end(uidlist);
	EXPECT_THAT(uids(uidlist), ElementsAre(1U, 2U, 3U, 4U, 10U));
	maildir_uidlist_deinit(&uidlist);

	// once the save is over, a lookup of an earlier UID reads the rest
	write_file(path, head + "3 :c\n");
	pos = position(head.size(), 2);
	uidlist = maildir_uidlist_init(mbox);
	EXPECT_EQ(maildir_uidlist_refresh_from(uidlist, &pos), 1);
	maildir_uidlist_refresh_from_end(uidlist);
	// Looking up UID 1, which lies below the head UID, is what loads the skipped records; the head
	// UID then drops to 0.
	EXPECT_EQ(name_of(uidlist, 1), "a");
	EXPECT_EQ(maildir_uidlist_get_head_uid(uidlist), 0U);
	maildir_uidlist_deinit(&uidlist);

	// anything that does not match the position reads the whole file
	struct {
		// Each row spoils one condition: offset 23 in a file of 18 bytes, UID 1 where the record
		// ending there has 2, offset 17 just before the line feed, and UIDVALIDITY 6 against V5.
		const char *what;
		std::string text;
		uint64_t offset;
		uint32_t last_uid, uid_validity;
	} mismatches[] = {
		{ "cut below the position", head, head.size() + 5, 3, 5 },
		{ "another UID ends there", head + "3 :c\n", head.size(), 1, 5 },
		{ "not at a line end", head + "3 :c\n", head.size() - 1, 2, 5 },
		{ "another UIDVALIDITY", head + "3 :c\n", head.size(), 2, 6 },
	};
	for (const auto &m : mismatches) {
		SCOPED_TRACE(m.what);
		write_file(path, m.text);
		pos = position(m.offset, m.last_uid);
		pos.uid_validity = m.uid_validity;
		uidlist = maildir_uidlist_init(mbox);
		EXPECT_EQ(maildir_uidlist_refresh_from(uidlist, &pos), 1);
		// A refused position is not an error: the refresh still returns 1, with the file read from
		// the start and nothing skipped.
		EXPECT_EQ(maildir_uidlist_get_head_uid(uidlist), 0U);
		EXPECT_EQ(name_of(uidlist, 1), "a");
		maildir_uidlist_deinit(&uidlist);
	}

	// replaced by a rename: the old position names another inode
	write_file(path, head);
	// The position is taken before the rename and so keeps the old inode. Offset and last UID
	// would still fit the new file, so the inode alone must lead to the full read.
	pos = position(head.size(), 2);
	write_file(path + ".new", head + "3 :c\n");
	ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
	uidlist = maildir_uidlist_init(mbox);
	EXPECT_EQ(maildir_uidlist_refresh_from(uidlist, &pos), 1);
	EXPECT_EQ(maildir_uidlist_get_head_uid(uidlist), 0U);
	EXPECT_THAT(uids(uidlist), ElementsAre(1U, 2U, 3U));
}
