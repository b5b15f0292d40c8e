// Writing the index file: in place (changed records, base header last) or whole under a new
// name, the rules that choose between them, log rotation afterwards, and failing writes
// (out of space, failed rename) that move the index to memory.
#include "mail-index-fixture.h"
#include "mail-transaction-log-private.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Tests change the map in memory, mark what is to be written, call mail_index_write() and then
// compare inodes. An unchanged inode means an in-place write, since a whole rewrite renames a new
// file over the old name. Some tests replace functions in the global mail_index_io. TearDown()
// restores the saved copy before it frees the index, so a failing function can't affect the
// cleanup or the next test.
class MailIndexWriteTest : public ::testing::Test {
protected:
	temp_dir dir;
	struct mail_index *index = NULL;
	struct mail_index_io saved_io = mail_index_io;

	std::string path() const { return dir / "pelmora.index"; }
	// Gives 0 when the file can't be found.
	ino_t inode() const
	{
		struct stat st;
		return stat(path().c_str(), &st) == 0 ? st.st_ino : 0;
	}
	// The header takes 120 bytes, so 100 records of 16 bytes make a file of 1720 bytes and 50
	// records of 8 bytes one of 520. The size matters because small files are always written
	// whole.
	void open_records(unsigned int count, uint32_t record_size)
	{
		index_file_builder b;
		b.hdr.record_size = record_size;
		for (uint32_t uid = 1; uid <= count; uid++)
			b.add_record(uid);
		write_file(path(), b.bytes());
		index = test_index_open(dir.path());
	}
	// The range is inclusive and starts at 1 or above, because a write_seq_first of 0 stands for
	// nothing to write. A record changed outside the marked range would be missed by an in-place
	// write.
	void change_records(uint32_t seq1, uint32_t seq2)
	{
		struct mail_index_record_map *rec_map = index->map->rec_map;
		for (uint32_t seq = seq1; seq <= seq2; seq++)
			MAIL_INDEX_REC_AT_SEQ(index->map, seq)->flags = MAIL_FLAGGED;
		rec_map->write_seq_first = seq1;
		rec_map->write_seq_last = seq2;
	}
	void TearDown() override
	{
		mail_index_io = saved_io;
		if (index != NULL)
			mail_index_free(&index);
	}
};

TEST_F(MailIndexWriteTest, OnlyTheBaseHeaderInPlace)
{
	// 120 + 100 * 16 bytes
	open_records(100, 16);
	std::string before = read_file(path());
	ino_t ino = inode();
	index->map->hdr.sync_stamp = 12345;
	// The changed stamp alone doesn't cause a write; this mark does.
	index->map->write_base_header = true;
	mail_index_write(index, false);
	EXPECT_EQ(inode(), ino);
	std::string after = read_file(path());
	ASSERT_EQ(after.size(), before.size());
	// Bytes 0 to 119 are the base header. Everything from 120 on belongs to the records and must
	// be untouched.
	EXPECT_NE(after.substr(0, 120), before.substr(0, 120));
	EXPECT_EQ(after.substr(120), before.substr(120));
	EXPECT_FALSE(index->map->write_base_header);
	EXPECT_EQ(index->lock_type, F_UNLCK);
	EXPECT_FALSE(mail_index_is_in_memory(index));
}

TEST_F(MailIndexWriteTest, OneChangedRecordInPlace)
{
	open_records(100, 16);
	std::string before = read_file(path());
	ino_t ino = inode();
	change_records(50, 50);
	mail_index_write(index, false);
	EXPECT_EQ(inode(), ino);
	std::string after = read_file(path());
	// Sequences start at 1, so record 50 begins at 120 + 49 * 16 = 904 and ends before 920. Its
	// flags byte follows the four UID bytes, at 908.
	size_t rec_pos = 120 + 49 * 16;
	for (size_t i = 0; i < after.size(); i++) {
		if (i >= rec_pos && i < rec_pos + 16)
			continue;
		ASSERT_EQ(after[i], before[i]) << i;
	}
	EXPECT_EQ((uint8_t)after[rec_pos + 4], MAIL_FLAGGED);
	EXPECT_EQ(index->map->rec_map->write_seq_first, 0u);
}

// One condition that forces a whole rewrite. prepare() runs on the opened index and marks a
// change, alters the file behind the index's back, or both. It is a plain function pointer, so the
// lambdas can't capture anything.
struct atomic_case {
	const char *what;
	unsigned int count;
	uint32_t record_size;
	void (*prepare)(struct mail_index *index, const std::string &path);
};

const atomic_case atomic_cases[] = {
	{ "file below 1024 bytes", 50, 8, [](struct mail_index *index, const std::string &) {
		index->map->write_base_header = true;
	} },
	{ "5 of 12 records", 12, 128, [](struct mail_index *index, const std::string &) {
		// Sequences 3 to 7 are 5 * 128 = 640 bytes of a file of 120 + 12 * 128 = 1656. That is too
		// large a share for writing in place, unlike one record of 16 bytes in 1720.
		index->map->rec_map->write_seq_first = 3;
		index->map->rec_map->write_seq_last = 7;
	} },
	{ "write_atomic", 100, 16, [](struct mail_index *index, const std::string &) {
		index->map->write_atomic = true;
		index->map->write_base_header = true;
	} },
	{ "file replaced since read", 100, 16, [](struct mail_index *index, const std::string &path) {
		index->map->write_base_header = true;
		// The copy has the same bytes, so only its identity differs. An in-place write through the
		// old descriptor would go to a file that no longer has a name.
		std::string bytes = read_file(path);
		write_file(path + ".new", bytes);
		ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
	} },
	{ "log position moved on disk", 100, 16, [](struct mail_index *index, const std::string &path) {
		index->map->write_base_header = true;
		std::string bytes = read_file(path);
		uint32_t head = 80;
		memcpy(&bytes[offsetof(struct mail_index_header, log_file_head_offset)], &head, 4);
		// Writing into the existing file keeps its inode, so this case can't be mistaken for a
		// replaced file.
		int fd = open(path.c_str(), O_WRONLY);
		ASSERT_EQ(pwrite(fd, bytes.data(), 120, 0), 120);
		close(fd);
		// same inode, new change time only by the clock: forget it
		struct stat st;
		ASSERT_EQ(stat(path.c_str(), &st), 0);
		index->last_read_stat.st_ctim = st.st_ctim;
	} },
};

TEST_F(MailIndexWriteTest, WholeFileRewrites)
{
	for (const auto &c : atomic_cases) {
		SCOPED_TRACE(c.what);
		open_records(c.count, c.record_size);
		c.prepare(index, path());
		ino_t ino = inode();
		uint32_t indexid = index->indexid;
		mail_index_write(index, false);
		EXPECT_NE(inode(), ino);
		EXPECT_FALSE(mail_index_is_in_memory(index));
		EXPECT_FALSE(index->map->write_atomic);
		struct stat st;
		EXPECT_EQ(stat((path() + ".tmp").c_str(), &st), -1);
		// what was written reads back as the same index
		mail_index_free(&index);
		index = test_index_open(dir.path());
		EXPECT_EQ(index->indexid, indexid);
		EXPECT_EQ(index->map->hdr.messages_count, c.count);
		// The index is freed before its log is removed, and the next round starts without a log
		// left over from this one.
		mail_index_free(&index);
		(void)unlink((dir / "pelmora.index.log").c_str());
	}
}

TEST_F(MailIndexWriteTest, FlockMappingKeepsItsSharedLock)
{
	// a mapped file: the mapping holds a shared flock() lock
	index_file_builder b;
	// The file must be big enough to be mapped, which the check of mmap_base below confirms.
	for (uint32_t uid = 1; uid <= 9000; uid++)
		b.add_record(uid);
	write_file(path(), b.bytes());
	index = mail_index_alloc(dir.path().c_str(), TEST_INDEX_PREFIX);
	ASSERT_EQ(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FLOCK), 1);
	ASSERT_NE(index->map->rec_map->mmap_base, nullptr);
	ASSERT_EQ(index->shared_lock_count, 1u);

	// another process shares the lock, then asks for an exclusive one once it let go
	int ready[2], go[2];
	// The pipes fix the order: the child reports on ready once it has its lock, then waits on go
	// until the parent has written.
	ASSERT_EQ(pipe(ready), 0);
	ASSERT_EQ(pipe(go), 0);
	pid_t pid = fork();
	if (pid == 0) {
		// flock() locks belong to an open file description. The child opens the file anew because
		// a descriptor inherited through fork() would share the parent's lock.
		int fd = open(path().c_str(), O_RDWR);
		char c = fd != -1 && flock(fd, LOCK_SH) == 0 ? 'x' : '!';
		(void)write(ready[1], &c, 1);
		(void)read(go[0], &c, 1);
		// The child gives up its own lock first, so the exclusive request can fail only on a lock
		// held elsewhere. LOCK_NB turns the wait into EWOULDBLOCK, and exit status 0 means that
		// the parent still has its lock.
		_exit(flock(fd, LOCK_UN) == 0 && flock(fd, LOCK_EX | LOCK_NB) < 0 &&
		      errno == EWOULDBLOCK ? 0 : 1);
	}
	char c;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	ASSERT_EQ(c, 'x');

	// a write under the log lock, as an index sync's
	index->log_locked = true;
	change_records(50, 50);
	// Converting a flock() lock first drops the old one. While the child shares the file an
	// exclusive lock can't be had, so a failed attempt here would cost the mapping its shared
	// lock.
	mail_index_write(index, false);
	index->log_locked = false;
	EXPECT_EQ(index->shared_lock_count, 1u);

	ASSERT_EQ(write(go[1], "x", 1), 1);
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
		<< "the mapping's shared lock was lost";
	for (int fd : { ready[0], ready[1], go[0], go[1] })
		close(fd);
}

TEST_F(MailIndexWriteTest, NothingToWrite)
{
	open_records(100, 16);
	ino_t ino = inode();
	std::string before = read_file(path());
	// a layout change alone writes nothing until there is a change to write
	index->map->write_atomic = true;
	mail_index_write(index, false);
	EXPECT_EQ(inode(), ino);
	EXPECT_EQ(read_file(path()), before);
}

// Fails as a full disk would. errno matters as much as the -1, because out of space and over quota
// are handled quietly while other errors are logged.
ssize_t write_enospc(int, const void *, size_t)
{
	errno = ENOSPC;
	return -1;
}

ssize_t pwrite_edquot(int, const void *, size_t, off_t)
{
	errno = EDQUOT;
	return -1;
}

TEST_F(MailIndexWriteTest, OutOfSpaceMovesToMemory)
{
	index_log_capture log;
	open_records(50, 8);
	std::string before = read_file(path());
	// A file of 520 bytes is rewritten whole, and that path uses write(). The in-place path uses
	// pwrite(), which the next test replaces.
	mail_index_io.write = write_enospc;
	index->map->write_base_header = true;
	index->map->hdr.sync_stamp = 7;
	mail_index_write(index, false);
	EXPECT_TRUE(index->nodiskspace);
	EXPECT_TRUE(mail_index_is_in_memory(index));
	EXPECT_EQ(index->map->hdr.sync_stamp, 7u);
	EXPECT_TRUE(log.lines().empty());
	// The failed write went to the temporary file, so the old index is intact.
	EXPECT_EQ(read_file(path()), before);
	struct stat st;
	EXPECT_EQ(stat((path() + ".tmp").c_str(), &st), -1);
}

TEST_F(MailIndexWriteTest, InPlaceQuotaFailureMovesToMemory)
{
	index_log_capture log;
	open_records(100, 16);
	mail_index_io.pwrite = pwrite_edquot;
	change_records(10, 10);
	mail_index_write(index, false);
	EXPECT_TRUE(index->nodiskspace);
	EXPECT_TRUE(mail_index_is_in_memory(index));
	EXPECT_TRUE(log.lines().empty());
	// The lock taken for the in-place write is released on failure too.
	EXPECT_EQ(index->lock_type, F_UNLCK);
}

// EIO is not an out-of-space error, so this failure has to reach the log.
int rename_eio(const char *, const char *)
{
	errno = EIO;
	return -1;
}

TEST_F(MailIndexWriteTest, FailedRenameIsReported)
{
	index_log_capture log;
	open_records(50, 8);
	mail_index_io.rename = rename_eio;
	index->map->write_atomic = true;
	index->map->write_base_header = true;
	mail_index_write(index, false);
	EXPECT_TRUE(log.contains("rename(" + path() + ".tmp, " + path() +
				 ") failed: Input/output error"));
	EXPECT_TRUE(mail_index_is_in_memory(index));
	struct stat st;
	EXPECT_EQ(stat((path() + ".tmp").c_str(), &st), -1);
}

TEST_F(MailIndexWriteTest, RotatesTheLogWhenCaughtUp)
{
	open_records(50, 8);
	uint32_t seq;
	uoff_t offset;
	// index syncs write the file, holding the log lock
	ASSERT_EQ(mail_transaction_log_sync_lock(index->log, &seq, &offset), 0);
	struct mail_index_header *hdr = &index->map->hdr;
	// Head and tail both at the end of the log say that nothing in it is still waiting, which is
	// what permits a rotation.
	hdr->log_file_seq = seq;
	hdr->log_file_head_offset = hdr->log_file_tail_offset = (uint32_t)offset;
	index->map->write_atomic = true;
	index->map->write_base_header = true;
	mail_index_write(index, true);
	uint32_t new_seq;
	mail_transaction_log_get_head(index->log, &new_seq, &offset);
	EXPECT_EQ(new_seq, seq + 1);

	// the mailbox is behind the log: no rotation
	hdr->log_file_seq = new_seq;
	// The tail now trails the head by 8 bytes, so part of the log is still needed for the mailbox.
	hdr->log_file_head_offset = (uint32_t)offset + 8;
	hdr->log_file_tail_offset = (uint32_t)offset;
	index->map->write_atomic = true;
	index->map->write_base_header = true;
	mail_index_write(index, true);
	mail_transaction_log_get_head(index->log, &seq, &offset);
	EXPECT_EQ(seq, new_seq);
	mail_transaction_log_sync_unlock(index->log);
}

TEST_F(MailIndexWriteTest, InMemoryIndexSkipsWriting)
{
	index = mail_index_alloc(NULL, TEST_INDEX_PREFIX);
	ASSERT_EQ(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL), 1);
	index->map->write_atomic = true;
	index->map->write_base_header = true;
	mail_index_write(index, false);
	// The marks are cleared although no file is written, so no change stays pending.
	EXPECT_FALSE(index->map->write_atomic);
	EXPECT_FALSE(index->map->write_base_header);
}

}
