// The "skiv.index" file: its header and record lines read and refused (a broken file is
// removed and made again from what could be read, every record's lock byte at the start
// of its new line), two processes making a missing file at once, file ids never handed
// out twice, and the header write at append commit failing the commit.
#include "lib.h"
#include "ioloop.h"
#include "skiv-fixture.h"
#include "skiv-file.h"
#include "skiv-index.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// pwrite() at offset 0 of this descriptor fails with EIO
static int pwrite_fail_fd = -1;

extern "C" ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
	if (fd == pwrite_fail_fd && offset == 0) {
		errno = EIO;
		return -1;
	}
	return (ssize_t)syscall(SYS_pwrite64, fd, buf, count, offset);
}

namespace {

const std::string HEADER = "1 0000ABCD 00000001 00000001\n";

class SkivIndexTest : public SkivMailboxTest {
protected:
	void SetUp() override
	{
		SkivMailboxTest::SetUp();
		path = mail_dir() + "/skiv.index";
	}
	void TearDown() override
	{
		if (index != NULL)
			skiv_index_deinit(&index);
		SkivMailboxTest::TearDown();
	}
	// A fresh index object over the file holding content.
	struct skiv_index *reopen(const std::string &content)
	{
		if (index != NULL)
			skiv_index_deinit(&index);
		write_file(path, content);
		index = skiv_index_init(mbox);
		return index;
	}

	struct skiv_index *index = NULL;
	std::string path;
};

TEST_F(SkivIndexTest, RecordLines)
{
	const struct {
		const char *line;
		bool valid;
		enum skiv_index_file_status status;
		bool expunges, dirty;
		uint32_t maildir_uid;
		const char *maildir_name;
	} cases[] = {
		{"5 N00", true, SKIV_INDEX_FILE_STATUS_NONAPPENDABLE, false, false, 0, NULL},
		{"5 0ED 00000000", true, SKIV_INDEX_FILE_STATUS_APPENDABLE, true, true, 0, NULL},
		{"5 1x0", true, SKIV_INDEX_FILE_STATUS_SINGLE_MESSAGE, true, false, 0, NULL},
		{"5 M00 42 1700000000.M1P2.host:2,S", true, SKIV_INDEX_FILE_STATUS_MAILDIR, false,
		 false, 42, "1700000000.M1P2.host:2,S"},
		{"5 M00 0 name", false, {}, false, false, 0, NULL},
		{"5 M00 42", false, {}, false, false, 0, NULL},
		{"5 M00 42 ", false, {}, false, false, 0, NULL},
		{"5 M0042 name", false, {}, false, false, 0, NULL},
		{"5 M00 4294967295 name", false, {}, false, false, 0, NULL},
		{"5N00", false, {}, false, false, 0, NULL},
		{"5 N0", false, {}, false, false, 0, NULL},
		{"x N00", false, {}, false, false, 0, NULL},
		{"2147483653 N00", false, {}, false, false, 0, NULL},
		{"5 Q00", false, {}, false, false, 0, NULL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		log_capture log;
		reopen(HEADER + c.line + "\n");
		struct skiv_index_record *rec = skiv_index_record_lookup(index, 5);
		if (!c.valid) {
			EXPECT_EQ(rec, nullptr);
			ASSERT_FALSE(log.errors.empty());
			EXPECT_EQ(log.errors[0].find("skiv index " + path + " corrupted: "), 0u)
				<< log.errors[0];
			// made again without the broken line
			EXPECT_EQ(read_file(path), HEADER);
			continue;
		}
		EXPECT_TRUE(log.errors.empty());
		ASSERT_NE(rec, nullptr);
		EXPECT_EQ(rec->status, c.status);
		EXPECT_EQ(rec->expunges, c.expunges);
		EXPECT_EQ(rec->dirty, c.dirty);
		EXPECT_EQ(rec->file_offset, HEADER.size());
		uint32_t uid;
		const char *name;
		EXPECT_EQ(skiv_index_record_get_maildir(rec, &uid, &name), c.maildir_name != NULL);
		if (c.maildir_name != NULL) {
			EXPECT_EQ(uid, c.maildir_uid);
			EXPECT_STREQ(name, c.maildir_name);
		}
	}
}

TEST_F(SkivIndexTest, BrokenHeadersAreRemadeFromTheMailIndex)
{
	const struct {
		std::string content;
		const char *reason;
	} cases[] = {
		{"", "Missing header"},
		{"1 0000ABCD 00000001 0000000\n", "Header too short"},
		{"2 0000ABCD 00000001 00000001\n", "Invalid version"},
		{"1 00000000 00000001 00000001\n", "uid_validity = 0"},
		{"1 0000ABCD 00000000 00000001\n", "next_uid = 0"},
	};
	uint32_t mail_index_validity = mail_index_get_header(mbox->ibox.view)->uid_validity;
	ASSERT_NE(mail_index_validity, 0u);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.reason);
		log_capture log;
		reopen(c.content);
		uint32_t uid_validity = 0;
		ASSERT_EQ(skiv_index_get_uid_validity(index, &uid_validity), 0);
		EXPECT_EQ(uid_validity, mail_index_validity);
		ASSERT_FALSE(log.errors.empty());
		EXPECT_EQ(log.errors[0], "skiv index " + path + " corrupted: " + c.reason);
		char expected[64];
		snprintf(expected, sizeof(expected), "1 %08X 00000001 00000001\n",
			 mail_index_validity);
		EXPECT_EQ(read_file(path), expected);
	}
}

// Only the broken line is lost; in the file made again every record's lock byte is the
// first byte of its new line.
TEST_F(SkivIndexTest, BrokenRecordKeepsTheOthers)
{
	log_capture log;
	reopen("1 0000ABCD 00000001 00000009\n3 N00\n4 U00\nbroken\n8 0E0 00000000\n"
	       "9 M00 12 name:2,\n");
	ASSERT_NE(skiv_index_record_lookup(index, 3), nullptr);
	std::string content = read_file(path);
	EXPECT_EQ(content, "1 0000ABCD 00000001 00000009\n3 N00\n8 0E0 00000000\n"
		  "9 M00 12 name:2,\n");
	for (unsigned int id : {3u, 8u, 9u}) {
		struct skiv_index_record *rec = skiv_index_record_lookup(index, id);
		ASSERT_NE(rec, nullptr) << id;
		ASSERT_LT(rec->file_offset, content.size());
		EXPECT_EQ(content.compare(rec->file_offset, std::to_string(id).size() + 1,
					  std::to_string(id) + " "), 0) << id;
		EXPECT_EQ(content[rec->file_offset - 1], '\n');
	}
	EXPECT_EQ(skiv_index_record_lookup(index, 4), nullptr);

	// the record lock is the one byte at that offset
	enum skiv_index_file_lock_status status;
	EXPECT_EQ(skiv_index_try_lock_file(index, 8, &status), 1);
	EXPECT_EQ(status, SKIV_INDEX_FILE_LOCKED);
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	fl.l_start = (off_t)skiv_index_record_lookup(index, 8)->file_offset;
	fl.l_len = 1;
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(path.c_str(), O_RDWR);
		_exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) < 0 ? 0 : 1);
	}
	int st;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	skiv_index_unlock_file(index, 8);
	EXPECT_EQ(skiv_index_try_lock_file(index, 3, &status), 1);
	EXPECT_EQ(status, SKIV_INDEX_FILE_LOCK_NOT_NEEDED);
	EXPECT_EQ(skiv_index_try_lock_file(index, 5, &status), 0);
	EXPECT_EQ(status, SKIV_INDEX_FILE_LOCK_UNLINKED);
}

// Two processes finding the file missing at once both end up reading the one that was
// linked into place first.
TEST_F(SkivIndexTest, TwoProcessesCreateTheMissingFile)
{
	mailbox_close(&box);
	box = open_box("INBOX", MAILBOX_OPEN_FAST);
	ASSERT_NE(box, nullptr);
	mbox = skiv(box);
	ASSERT_EQ(unlink(path.c_str()), 0);
	int start[2], result[2];
	ASSERT_EQ(pipe(start), 0);
	ASSERT_EQ(pipe(result), 0);
	pid_t pids[2];
	for (pid_t &pid : pids) {
		pid = fork();
		if (pid == 0) {
			char c;
			uint32_t uid_validity = 0;
			if (read(start[0], &c, 1) != 1)
				_exit(1);
			struct skiv_index *idx = skiv_index_init(mbox);
			int ret = skiv_index_get_uid_validity(idx, &uid_validity);
			_exit(ret == 0 && write(result[1], &uid_validity, sizeof(uid_validity)) ==
			      (ssize_t)sizeof(uid_validity) ? 0 : 1);
		}
		ASSERT_GT(pid, 0);
	}
	ASSERT_EQ(write(start[1], "go", 2), 2);
	uint32_t values[2];
	for (uint32_t &v : values)
		ASSERT_EQ(read(result[0], &v, sizeof(v)), (ssize_t)sizeof(v));
	for (pid_t pid : pids) {
		int st;
		ASSERT_EQ(waitpid(pid, &st, 0), pid);
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	}
	EXPECT_EQ(values[0], values[1]);
	char expected[16];
	snprintf(expected, sizeof(expected), "1 %08X ", values[0]);
	EXPECT_EQ(read_file(path).substr(0, 11), expected);
	for (int fd : {start[0], start[1], result[0], result[1]})
		close(fd);
	// no temporary file stays behind
	for (const std::string &name : list_dir(mail_dir()))
		EXPECT_EQ(name.find("skiv.index."), std::string::npos) << name;
}

// A file id that a record names is not handed out again even when the header's next
// file id says so; a failed header write at commit fails the commit.
TEST_F(SkivIndexTest, FileIdsAreNeverReused)
{
	reopen("1 0000ABCD 00000001 00000001\n5 N00\n");
	const std::string name = "1700000000.M1P2.host:2,S";
	write_file(mail_dir() + "/" + name, "Subject: m\n\nx\n");

	struct skiv_index_append_context *ctx = skiv_index_append_begin(index);
	struct skiv_file *file = skiv_file_init_new_maildir(mbox, name.c_str());
	file->last_append_uid = 3;
	skiv_index_append_file(ctx, file);
	skiv_file_unref(&file);
	ASSERT_EQ(skiv_index_append_assign_file_ids(ctx), 0);
	pwrite_fail_fd = index->fd;
	log_capture log;
	EXPECT_EQ(skiv_index_append_commit(&ctx), -1);
	pwrite_fail_fd = -1;
	ASSERT_FALSE(log.errors.empty());
	EXPECT_NE(log.errors[0].find("pwrite(" + path + ") failed"), std::string::npos);

	// the record was written; the header still says 1
	EXPECT_EQ(read_file(path), "1 0000ABCD 00000001 00000001\n5 N00\n6 M00 3 " + name + "\n");
	ctx = skiv_index_append_begin(index);
	file = skiv_file_init_new_maildir(mbox, name.c_str());
	file->last_append_uid = 4;
	skiv_index_append_file(ctx, file);
	skiv_file_unref(&file);
	ASSERT_EQ(skiv_index_append_assign_file_ids(ctx), 0);
	EXPECT_EQ(skiv_index_append_commit(&ctx), 0);
	std::string content = read_file(path);
	EXPECT_EQ(content.substr(0, HEADER.size()), "1 0000ABCD 00000001 00000008\n");
	EXPECT_NE(content.find("\n7 M00 4 " + name + "\n"), std::string::npos) << content;
}

}  // namespace
