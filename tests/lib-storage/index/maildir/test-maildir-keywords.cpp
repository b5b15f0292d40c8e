// The maildir keywords file: reading, letters for index keywords (26 at most), unknown
// letters, and the rewrite under the UID list lock.
#include "lib.h"
#include "ioloop.h"
#include "mail-index.h"
#include "maildir-keywords.h"
#include "maildir-uidlist.h"
#include "maildir-fixture.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <utime.h>

class MaildirKeywords : public MaildirTest {
protected:
	void SetUp() override
	{
		MaildirTest::SetUp();
		path = dir + "/pelmora-keywords";
		saved_time = ioloop_time;
		ioloop_time = time(NULL);
		index = mail_index_alloc(NULL, "test");
		ASSERT_EQ(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL), 1);
		mbox->uidlist = maildir_uidlist_init(mbox);
		ASSERT_EQ(maildir_uidlist_lock(mbox->uidlist), 1);
	}
	void TearDown() override
	{
		if (ctx != NULL)
			maildir_keywords_sync_deinit(&ctx);
		if (mk != NULL)
			maildir_keywords_deinit(&mk);
		maildir_uidlist_unlock(mbox->uidlist);
		maildir_uidlist_deinit(&mbox->uidlist);
		mail_index_free(&index);
		ioloop_time = saved_time;
		MaildirTest::TearDown();
	}
	void begin(bool readonly = false)
	{
		if (mk == NULL)
			mk = readonly ? maildir_keywords_init_readonly(&mbox->ibox.box) :
				maildir_keywords_init(mbox);
		ctx = maildir_keywords_sync_init(mk, index);
	}
	void end() { maildir_keywords_sync_deinit(&ctx); }
	unsigned int idx(const char *name)
	{
		unsigned int i;
		mail_index_keyword_lookup_or_create(index, name, &i);
		return i;
	}
	std::string name_of_letter(char c)
	{
		return *array_idx(mail_index_get_keywords(index), maildir_keywords_char_idx(ctx, c));
	}
	time_t mtime()
	{
		struct stat st;
		return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
	}

	std::string path;
	time_t saved_time = 0;
	struct mail_index *index = NULL;
	struct maildir_keywords *mk = NULL;
	struct maildir_keywords_sync_ctx *ctx = NULL;
};

TEST_F(MaildirKeywords, InvalidLinesAreIgnored)
{
	write_file(path, "30 bad\n-1 neg\n5\n4 \n2 two\n0 zero\nx y\n");
	begin();
	EXPECT_EQ(name_of_letter('a'), "zero");
	EXPECT_EQ(name_of_letter('c'), "two");
	// names are matched without regard to case
	EXPECT_EQ(maildir_keywords_idx_char(ctx, idx("TWO")), 'c');
	// the lines that were ignored give their names no letter: a new one takes the hole
	EXPECT_EQ(maildir_keywords_idx_char(ctx, idx("bad")), 'b');
	EXPECT_EQ(maildir_keywords_idx_char(ctx, idx("neg")), 'd');
	end();
	EXPECT_EQ(read_file(path), "0 zero\n1 bad\n2 two\n3 neg\n");
}

TEST_F(MaildirKeywords, AtMost26Letters)
{
	std::string text;
	for (int i = 0; i < 26; i++)
		text += std::to_string(i) + " k" + std::to_string(i) + "\n";
	write_file(path, text);
	time_t before = mtime();
	begin();
	EXPECT_EQ(maildir_keywords_idx_char(ctx, idx("k25")), 'z');
	EXPECT_EQ(maildir_keywords_idx_char(ctx, idx("k26")), '\0');
	end();
	EXPECT_EQ(read_file(path), text);
	EXPECT_EQ(mtime(), before);
}

TEST_F(MaildirKeywords, UnknownLettersGetUniqueNames)
{
	write_file(path, "0 unknown-3\n");
	begin();
	EXPECT_EQ(name_of_letter('d'), "unknown-3?");
	EXPECT_EQ(name_of_letter('z'), "unknown-25");
	// known letters are remembered for the synchronisation
	EXPECT_EQ(maildir_keywords_char_idx(ctx, 'd'), idx("unknown-3?"));
	end();
	EXPECT_EQ(read_file(path), "0 unknown-3\n3 unknown-3?\n25 unknown-25\n");
}

TEST_F(MaildirKeywords, RewriteReplacesAStaleLockAndMovesTheTimeOn)
{
	write_file(path + ".lock", "stale");
	begin();
	EXPECT_EQ(maildir_keywords_idx_char(ctx, idx("first")), 'a');
	end();
	EXPECT_EQ(read_file(path), "0 first\n");
	EXPECT_FALSE(file_exists(path + ".lock"));
	time_t first = mtime();

	// within the same second: the modification time still changes
	begin();
	EXPECT_EQ(maildir_keywords_idx_char(ctx, idx("second")), 'b');
	end();
	EXPECT_EQ(read_file(path), "0 first\n1 second\n");
	EXPECT_GT(mtime(), first);

	// another process's keywords file is read when its time changed
	write_file(path, "0 first\n1 second\n7 other\n");
	struct utimbuf ut = { ioloop_time, mtime() + 5 };
	ASSERT_EQ(utime(path.c_str(), &ut), 0);
	begin();
	EXPECT_EQ(name_of_letter('h'), "other");
	end();
}

TEST_F(MaildirKeywords, ReadonlyNeverWrites)
{
	begin(true);
	EXPECT_EQ(maildir_keywords_idx_char(ctx, idx("kw")), 'a');
	end();
	EXPECT_FALSE(file_exists(path));
}

TEST_F(MaildirKeywords, NoLetterWhenTheFileCannotBeRead)
{
	// a directory in place of the file cannot be opened for reading lines
	ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
	log_capture log;
	begin();
	EXPECT_EQ(maildir_keywords_idx_char(ctx, idx("kw")), '\0');
	end();
	EXPECT_THAT(log.errors, ::testing::Contains("read(" + path + ") failed: Is a directory"));
}
