// Transaction log files: the header a new index writes, header checks with their texts, rotation,
// ".log.2" expiry, locks, record checks through log views (mmap and pread), the index-offset
// restart, modseq counting, and concurrent writers (a reader meanwhile, a writer killed, disk full).
#include "lib.h"
#include "mail-index-view-private.h"
#include "mail-index-transaction-private.h"
#include "mail-transaction-log-private.h"
#include "mail-transaction-log-fixture.h"
#include "hostpid.h"

#include <chrono>
#include <csignal>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/wait.h>

namespace {

// Builds a 40-byte header in which the unnamed fields are zero. The memset has to come first,
// because tests compare or write the struct as raw bytes, where a stray value in prev_file_seq or
// initial_modseq would show up as a difference.
struct mail_transaction_log_header make_hdr(uint32_t indexid, uint32_t file_seq)
{
	struct mail_transaction_log_header hdr;
	memset(&hdr, 0, sizeof(hdr));
	hdr.major_version = 1;
	hdr.minor_version = 2;
	hdr.hdr_size = 40;
	hdr.indexid = indexid;
	hdr.file_seq = file_seq;
	hdr.create_stamp = TEST_NOW;
	hdr.compat_flags = 1;
	return hdr;
}

// Tests here work on the log of one open index and reach its file from two sides: through the log
// API, and as plain bytes on disk. Bytes written to disk are unknown to the head file in memory
// until something maps it again, as read_view() does.
class log_test : public index_test {
protected:
	// Opens path as a log file of the open index: the open result.
	int open_file(const std::string &path, struct mail_transaction_log_file **file_r = NULL)
	{
		struct mail_transaction_log_file *file =
			mail_transaction_log_file_alloc(index->log, path.c_str());
		// A result of 0 or less means that the file was refused, and the object is freed here. On
		// success it goes to the caller through file_r, and the caller has to free it.
		int ret = mail_transaction_log_file_open(file, false);
		if (ret > 0 && file_r != NULL)
			*file_r = file;
		else if (ret <= 0)
			mail_transaction_log_file_free(&file);
		return ret;
	}

	// Appends raw record bytes to the head file on disk.
	void append_raw(const std::string &bytes)
	{
		// O_APPEND puts the bytes right after what the file already holds, without using
		// head()->sync_offset. A failed assert leaves this helper but not the test that called it.
		int fd = open(log_path().c_str(), O_WRONLY | O_APPEND);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
		close(fd);
	}

	// Reads every record of the head through a new log view: the records, and the last result.
	int read_view(std::vector<log_record> *records, bool *reset_r = NULL)
	{
		struct mail_transaction_log_view *view = mail_transaction_log_view_open(index->log);
		bool reset;
		// Sequence and offset -1 stand for "no upper limit", and offset 0 for the start of the
		// head's records. A result of 0 here means that the range can't be read. The function then
		// returns 0 with no records, the same value as after a complete read, so callers have to
		// look at the records or at reset_r as well.
		int ret = mail_transaction_log_view_set(view, head()->hdr.file_seq, 0, (uint32_t)-1,
							(uoff_t)-1, &reset);
		if (reset_r != NULL)
			*reset_r = reset;
		if (ret > 0) {
			const struct mail_transaction_header *hdr;
			const void *data;
			// Bodies are copied into strings, so the collected records don't depend on the view,
			// which is closed below. The loop ends with 0 at the end of the data and with a
			// negative value on a bad record, and that last value is what the caller gets.
			while ((ret = mail_transaction_log_view_next(view, &hdr, &data)) > 0)
				records->push_back({ hdr->type, std::string((const char *)data, hdr->size) });
		}
		mail_transaction_log_view_close(&view);
		return ret;
	}

	// Reads the indexid field straight from the file, at byte 4 of the header. A value of 0 there
	// is the mark of a corrupted log, so tests can tell whether an error was written to disk or
	// stayed in memory.
	uint32_t disk_indexid() const
	{
		std::string file = read_file(log_path());
		uint32_t id;
		memcpy(&id, file.data() + 4, 4);
		return id;
	}
};

TEST_F(log_test, new_index_writes_first_log_with_file_seq_1)
{
	open_index();
	// The indexid of a new index is its creation time, which is TEST_NOW here. The whole file must
	// equal this header byte for byte, so it also shows that no record has been written yet. The
	// sync offset of 40 below is the header's own size.
	struct mail_transaction_log_header hdr = make_hdr(TEST_NOW, 1);
	EXPECT_EQ(read_file(log_path()), raw(hdr));
	EXPECT_EQ(head()->hdr.prev_file_seq, 0U);
	EXPECT_EQ(head()->sync_offset, 40U);
}

// One header given to open_file(): the bytes of the file, the expected result, the error text, and
// whether the file must still exist afterwards.
struct hdr_case {
	const char *name;
	std::string bytes;
	int ret;
	// "%s" is the file's path, "%i" the index path
	std::string error;
	bool kept;
};

std::string hdr_bytes(uint8_t major, uint8_t minor, uint16_t hdr_size, uint32_t indexid,
		      uint8_t compat, size_t size = 40)
{
	// File sequence 5 differs from the open index's head, which has 1, so no case is refused as a
	// duplicate sequence. The initial_modseq of 77 shows whether the reader took that field from
	// the file or left it at 0.
	struct mail_transaction_log_header hdr = make_hdr(indexid, 5);
	hdr.major_version = major;
	hdr.minor_version = minor;
	hdr.hdr_size = hdr_size;
	hdr.compat_flags = compat;
	hdr.initial_modseq = 77;
	return raw(hdr).substr(0, size);
}

TEST_F(log_test, header_checks)
{
	open_index();
	// The smallest accepted hdr_size is 24. A refused file is deleted when its own contents are
	// bad, but kept when it is merely the intact log of an index with another indexid. A different
	// major version gives 0 without an error text, unlike the other refusals.
	const std::vector<hdr_case> cases = {
		{ "valid", hdr_bytes(1, 2, 40, TEST_NOW, 1), 1, "", true },
		{ "hdr_size 24", hdr_bytes(1, 2, 24, TEST_NOW, 1), 1, "", true },
		{ "hdr_size 39", hdr_bytes(1, 2, 39, TEST_NOW, 1), 1, "", true },
		{ "hdr_size 23", hdr_bytes(1, 2, 23, TEST_NOW, 1), 0,
		  "Corrupted transaction log file %s: Header size too small", false },
		{ "23 bytes", hdr_bytes(1, 2, 40, TEST_NOW, 1, 23), 0,
		  "Corrupted transaction log file %s: unexpected end of file while reading header", false },
		{ "major 2", hdr_bytes(2, 2, 40, TEST_NOW, 1), 0, "", false },
		{ "other architecture", hdr_bytes(1, 2, 40, TEST_NOW, 0), 0,
		  "Rebuilding index file %i: CPU architecture changed", false },
		{ "marked corrupted", hdr_bytes(1, 2, 40, 0, 1), 0,
		  "Transaction log file %s: marked corrupted", false },
		{ "another index", hdr_bytes(1, 2, 40, 42, 1), 0,
		  "Corrupted transaction log file %s: indexid changed 1700000000 -> 42", true },
	};
	for (const hdr_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string path = dir / "other.log";
		write_file(path, c.bytes);
		// Clears the text left by the previous case. Otherwise a case that expects no error would
		// see the old one.
		mail_index_reset_error(index);

		struct mail_transaction_log_file *file = NULL;
		EXPECT_EQ(open_file(path, &file), c.ret);
		std::string expected = c.error;
		size_t pos;
		if ((pos = expected.find("%s")) != std::string::npos)
			expected.replace(pos, 2, path);
		if ((pos = expected.find("%i")) != std::string::npos)
			expected.replace(pos, 2, index->filepath);
		EXPECT_EQ(error(), expected);
		EXPECT_EQ(access(path.c_str(), F_OK) == 0, c.kept);
		if (c.kept && c.ret == 0) {
			// a healthy file of another index is left as it was
			EXPECT_EQ(read_file(path), c.bytes);
		}
		if (file != NULL) {
			// Byte 2 is the low byte of hdr_size. A header of 24 bytes ends before initial_modseq,
			// so the field must read as 0 even though the file holds 77 at that place. A header of
			// 39 or 40 bytes covers it and gives 77.
			EXPECT_EQ(file->hdr.initial_modseq, (uint8_t)c.bytes[2] >= 32 ? 77U : 0U);
			// Records begin where the header says it ends, so a hdr_size of 24 gives a sync offset
			// of 24 although 40 bytes were written.
			EXPECT_EQ(file->sync_offset, (uoff_t)(uint8_t)c.bytes[2]);
			mail_transaction_log_file_free(&file);
		}
		unlink(path.c_str());
	}
}

TEST_F(log_test, duplicate_file_seq_leaves_both_files_alone)
{
	open_index();
	std::string path = dir / "dup.log";
	// Same indexid and same sequence as the head, so the duplicate sequence is the one thing that
	// can get this file refused. Neither file may be marked, since it isn't known which of the two
	// is the right one.
	std::string bytes = raw(make_hdr(TEST_NOW, head()->hdr.file_seq));
	write_file(path, bytes);
	std::string head_before = read_file(log_path());

	EXPECT_EQ(open_file(path), 0);
	EXPECT_EQ(error(), "Corrupted transaction log file " + path +
			   ": duplicate transaction log sequence (1)");
	EXPECT_EQ(read_file(path), bytes);
	EXPECT_EQ(read_file(log_path()), head_before);
	EXPECT_FALSE(head()->corrupted);
}

TEST_F(log_test, want_rotate_thresholds)
{
	open_index();
	// Both limits are exclusive. Above 32768 bytes the log rotates once it is older than 300
	// seconds: 32772 bytes at 301 seconds qualifies, at 300 it doesn't. Above 1048576 bytes age no
	// longer matters, so 1048580 bytes rotates at age 0.
	struct {
		uoff_t size;
		time_t age;
		bool want;
	} cases[] = {
		{ 32768, 301, false },   { 32772, 301, true },     { 32772, 300, false },
		{ 1048576, 0, false },   { 1048580, 0, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.size << " " << c.age);
		head()->sync_offset = c.size;
		head()->hdr.create_stamp = TEST_NOW - c.age;
		EXPECT_EQ(mail_transaction_log_want_rotate(index->log), c.want);
	}
	// Puts back the real end of the data. The invented sizes point far beyond the 40-byte file,
	// and closing the index should not meet them.
	head()->sync_offset = 40;
}

TEST_F(log_test, rotation_keeps_previous_file_as_log2)
{
	open_index();
	append_raw(record_bytes(MAIL_TRANSACTION_HEADER_UPDATE, u16(64) + u16(4) + u32(0)));
	ASSERT_EQ(mail_transaction_log_lock_head(index->log), 0);
	std::string old = read_file(log_path());
	// Mapping moves the head's sync offset past the record that was appended behind its back. The
	// record takes 8 bytes of header and 8 of body, so the data ends at 40 + 16 = 56, which the
	// new file must store as prev_file_offset.
	ASSERT_EQ(mail_transaction_log_file_map(head(), 40, (uoff_t)-1), 1);

	ASSERT_EQ(mail_transaction_log_rotate(index->log, false), 0) << error();
	EXPECT_EQ(head()->hdr.file_seq, 2U);
	EXPECT_EQ(head()->hdr.prev_file_seq, 1U);
	EXPECT_EQ(head()->hdr.prev_file_offset, 56U);
	// The lock taken on the old head carries over to the new one, so the caller unlocks whatever
	// head() is after the rotation.
	EXPECT_TRUE(head()->locked);
	EXPECT_EQ(read_file(dir / "pelmora.index.log.2"), old);
	mail_transaction_log_file_unlock(head());

	// the previous file is found again through ".log.2"
	struct mail_transaction_log_file *file;
	EXPECT_EQ(mail_transaction_log_find_file(index->log, 1, false, &file), 1);
	EXPECT_EQ(file->hdr.file_seq, 1U);
	// Sequence 3 doesn't exist yet. That is reported as 0, not found, and not as an error.
	EXPECT_EQ(mail_transaction_log_find_file(index->log, 3, false, &file), 0);
}

TEST_F(log_test, reset_rotation_starts_a_new_history)
{
	open_index();
	ASSERT_EQ(mail_transaction_log_lock_head(index->log), 0);
	ASSERT_EQ(mail_transaction_log_rotate(index->log, true), 0);
	EXPECT_EQ(head()->hdr.file_seq, 2U);
	// With reset set, the new file names no predecessor, although its own sequence still goes up
	// from 1 to 2. A view that starts in it therefore reports a reset: there is no earlier history
	// to continue from.
	EXPECT_EQ(head()->hdr.prev_file_seq, 0U);
	mail_transaction_log_file_unlock(head());

	std::vector<log_record> records;
	bool reset = false;
	EXPECT_EQ(read_view(&records, &reset), 0);
	EXPECT_TRUE(reset);
}

TEST_F(log_test, old_log2_removed_at_open)
{
	// The two ages sit on either side of the limit: a ".log.2" that is 1800 seconds old is removed
	// when the index opens, and one of 1799 seconds stays.
	for (time_t age : { (time_t)1800, (time_t)1799 }) {
		SCOPED_TRACE(age);
		open_index();
		close_index();
		std::string path = dir / "pelmora.index.log.2";
		write_file(path, raw(make_hdr(TEST_NOW, 7)));
		// The age is set through the file times, not the header. Its create_stamp is TEST_NOW in
		// both rounds, so that field can't be what decides.
		struct timeval tv[2] = { { TEST_NOW - age, 0 }, { TEST_NOW - age, 0 } };
		ASSERT_EQ(utimes(path.c_str(), tv), 0);
		open_index();
		EXPECT_EQ(access(path.c_str(), F_OK) == 0, age < 1800);
		unlink(path.c_str());
	}
}

// Holds a lock on path in a child until the returned descriptor is closed.
int lock_in_child(const std::string &path, pid_t *pid_r)
{
	// The lock needs a process of its own because fcntl locks never conflict within one process.
	// Two pipes link parent and child: "ready" tells the parent that the lock is held, and
	// pipe_fds keeps the child alive until the parent closes its end. Returns -1 if the lock could
	// not be set up.
	int pipe_fds[2];
	if (pipe(pipe_fds) < 0)
		return -1;
	int ready[2];
	if (pipe(ready) < 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		// The child has to drop its own copy of the write end. While it held one, its read below
		// would never see end of file and it would keep the lock for ever.
		close(pipe_fds[1]);
		int fd = open(path.c_str(), O_RDWR);
		struct flock fl;
		memset(&fl, 0, sizeof(fl));
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		if (fd < 0 || fcntl(fd, F_SETLK, &fl) < 0)
			_exit(1);
		(void)write(ready[1], "x", 1);
		char c;
		(void)read(pipe_fds[0], &c, 1);
		// Exiting releases the fcntl lock. _exit() also avoids running the test program's exit
		// handlers and flushing its buffered output a second time.
		_exit(0);
	}
	close(pipe_fds[0]);
	// Closing the parent's copy leaves the child as the sole writer. If the child fails and exits,
	// the read below then returns 0 instead of blocking, and the caller gets -1.
	close(ready[1]);
	char c;
	if (read(ready[0], &c, 1) != 1)
		return -1;
	close(ready[0]);
	*pid_r = pid;
	// The caller owns this descriptor. Closing it is the signal for the child to exit, after which
	// the caller should wait for *pid_r.
	return pipe_fds[1];
}

TEST_F(log_test, lock_timeout_is_reported)
{
	open_index();
	// The timeout lives in the dotlock settings but applies to the fcntl lock here as well. With 0
	// the attempt ends without a long wait.
	index->log->dotlock_settings.timeout = 0;
	pid_t pid = -1;
	int release = lock_in_child(log_path(), &pid);
	ASSERT_GE(release, 0);

	EXPECT_EQ(mail_transaction_log_lock_head(index->log), -1);
	EXPECT_EQ(error(), "Timeout while waiting for lock for transaction log file " + log_path());
	EXPECT_TRUE(index->index_lock_timeout);
	EXPECT_FALSE(head()->locked);

	close(release);
	int status;
	// The child lets go of the lock when it exits, which happens some time after the close above.
	// Waiting for it makes sure that the second attempt finds the file unlocked.
	waitpid(pid, &status, 0);
	EXPECT_EQ(mail_transaction_log_lock_head(index->log), 0);
	mail_transaction_log_file_unlock(head());
}

TEST_F(log_test, dotlock_timeout_is_reported)
{
	open_index(MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_DOTLOCK);
	index->log->dotlock_settings.timeout = 1;
	index->log->dotlock_settings.stale_timeout = 0;
	// a lock owned by a live process: ours
	write_file(log_path() + ".lock", std::to_string(getpid()) + ":" + my_hostname + "\n");

	EXPECT_EQ(mail_transaction_log_lock_head(index->log), -1);
	EXPECT_EQ(error(), "Timeout while waiting for dotlock for transaction log file " +
			   log_path());
	// The invented owner never removes its lock file, so it has to go before the second attempt.
	// From then on the file belongs to the log: it exists while the head is locked and disappears
	// on unlock.
	unlink((log_path() + ".lock").c_str());

	ASSERT_EQ(mail_transaction_log_lock_head(index->log), 0);
	EXPECT_EQ(access((log_path() + ".lock").c_str(), F_OK), 0);
	mail_transaction_log_file_unlock(head());
	EXPECT_NE(access((log_path() + ".lock").c_str(), F_OK), 0);
}

struct record_case {
	const char *name;
	std::string bytes;
	// the index error after reading; empty: the records read fine
	std::string error;
};

std::string flag_update(uint32_t uid1, uint32_t uid2)
{
	// Makes one 12-byte flag update: two UIDs and four flag bytes. The explicit length of 4 is
	// needed because a string built from the bare literal would stop at its first zero byte.
	return u32(uid1) + u32(uid2) + std::string("\x08\x00\x00\x00", 4);
}

// Each case breaks one rule about a record. The size cases write the size word by hand, because
// record_bytes() builds a well-formed record: 4 is less than the 8-byte record header, 24 is more
// than the 16 bytes present, and 8 leaves no room for a body.
const std::vector<record_case> &record_cases()
{
	// The body sizes follow from the entries. An append holds 8-byte entries, so 12 bytes don't
	// divide; a flag update holds 12-byte ones, so 16 don't. Ranges 5..7 and 7..9 share UID 7 and
	// so count as unsorted. The first keyword record claims a name of 10 bytes with 4 left. The
	// second has the one-byte name "a" padded to 4 bytes, which uses up the body and leaves no UID
	// range.
	static const std::vector<record_case> cases = {
		{ "size too small", u32(mail_index_uint32_to_offset(4)) + u32(2),
		  "hdr.size too small (4)" },
		{ "size too large", u32(mail_index_uint32_to_offset(24)) + u32(2) + u32(1) + u32(0),
		  "hdr.size too large (24)" },
		{ "expunge without protection", record_bytes(0x1, u32(1) + u32(1)),
		  "expunge record missing protection mask" },
		{ "empty body", u32(mail_index_uint32_to_offset(8)) + u32(2),
		  "Empty record contents (type=0x2)" },
		{ "append of 12 bytes", record_bytes(2, std::string(12, '\1')),
		  "Invalid append record size" },
		{ "flag ranges not sorted",
		  record_bytes(4, flag_update(5, 7) + flag_update(7, 9)),
		  "Non-sorted UID ranges (type=0x4)" },
		{ "flag update of 16 bytes", record_bytes(4, flag_update(1, 1) + u32(0)),
		  "Invalid record size (type=0x4)" },
		{ "uid 0", record_bytes(0xcd91, u32(0) + u32(1)),
		  "Invalid UID range (0 .. 1, type=0xcd91)" },
		{ "uid1 above uid2", record_bytes(0x800, u32(3) + u32(2)),
		  "Invalid UID range (3 .. 2, type=0x800)" },
		{ "keyword name beyond body",
		  record_bytes(0x400, std::string("\0\0\x0a\0", 4) + "abcd"),
		  "Invalid keyword update record size" },
		{ "keyword without ranges", record_bytes(0x400, std::string("\0\0\x01\0a\0\0\0", 8)),
		  "No UID ranges (type=0x400)" },
	};
	return cases;
}

// Runs each test twice, once with the file mapped by mmap and once read with pread. The parameter
// is true for pread, which is chosen by opening with MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE.
class log_read_test : public log_test, public testing::WithParamInterface<bool> {};

TEST_P(log_read_test, damaged_records_mark_the_file_corrupted)
{
	// a first record larger than a page makes the mmap path map the file
	const std::string filler = record_bytes(MAIL_TRANSACTION_HEADER_UPDATE, std::string(8192, '\0'));
	for (const record_case &c : record_cases()) {
		SCOPED_TRACE(c.name);
		open_index(GetParam() ? MAIL_INDEX_OPEN_FLAG_CREATE | MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE :
				       MAIL_INDEX_OPEN_FLAG_CREATE);
		append_raw(filler + c.bytes);

		std::vector<log_record> records;
		// A wrong record content must make the read fail with a negative result. For the two
		// "hdr.size" cases 0 is accepted too, so there the bound becomes 1.
		EXPECT_LT(read_view(&records), 0 + (c.error.find("hdr.size") == 0 ? 1 : 0));
		EXPECT_EQ(error(), "Corrupted transaction log file " + log_path() + ": " + c.error);
		// The damage is recorded in the file itself by setting its indexid to 0, so a later open
		// of it is refused as well.
		EXPECT_EQ(disk_indexid(), 0U);
		close_index();
		// The file is now marked corrupted, so it is removed and the next case starts from a new
		// log with sequence 1.
		unlink(log_path().c_str());
	}
}

TEST_P(log_read_test, records_read_whole_and_expunge_loses_protection_bits)
{
	open_index(GetParam() ? MAIL_INDEX_OPEN_FLAG_CREATE | MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE :
			       MAIL_INDEX_OPEN_FLAG_CREATE);
	const std::string filler = std::string(5000, '\0');
	// Type 0xcd91 is an expunge, 0x1, with the protection bits 0xcd90. The reader checks those
	// bits and then strips them, so callers see 0x1. The bit 0x10000000 is not part of the
	// protection and stays, which turns 0x1000cd91 into 0x10000001.
	append_raw(record_bytes(MAIL_TRANSACTION_HEADER_UPDATE, filler) +
		   record_bytes(0xcd91, u32(1) + u32(3)) +
		   record_bytes(0x10000000 | 0xcd91, u32(5) + u32(5)));
	std::vector<log_record> records;
	EXPECT_EQ(read_view(&records), 0);
	std::vector<log_record> expected = {
		{ MAIL_TRANSACTION_HEADER_UPDATE, filler },
		{ 0x1, u32(1) + u32(3) },
		{ 0x10000001, u32(5) + u32(5) },
	};
	EXPECT_EQ(records, expected);
	EXPECT_EQ(error(), "");
}

TEST_P(log_read_test, transaction_in_progress_ends_the_data)
{
	open_index(GetParam() ? MAIL_INDEX_OPEN_FLAG_CREATE | MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE :
			       MAIL_INDEX_OPEN_FLAG_CREATE);
	std::string rec = record_bytes(0x2, u32(1) + u32(0));
	// A complete record whose size word is still zero. This is what a reader finds while a writer
	// is at work, since the size is stored last and makes the record count.
	std::string pending = u32(0) + rec.substr(4);
	append_raw(rec + pending);

	std::vector<log_record> records;
	EXPECT_EQ(read_view(&records), 0);
	EXPECT_EQ(records.size(), 1U);
	EXPECT_EQ(head()->sync_offset, 40U + rec.size());
	EXPECT_EQ(error(), "");

	// once the writer fills the size the records appear
	int fd = open(log_path().c_str(), O_WRONLY);
	// Only the size word was missing. The first record takes 16 bytes, so the word lies at 40 + 16
	// = 56, which is also where the previous sync stopped. The next read goes on from there and
	// finds both records.
	uint32_t size = mail_index_uint32_to_offset(rec.size());
	ASSERT_EQ(pwrite(fd, &size, 4, 40 + rec.size()), 4);
	close(fd);
	records.clear();
	EXPECT_EQ(read_view(&records), 0);
	EXPECT_EQ(records.size(), 2U);
}

TEST_P(log_read_test, garbage_at_end_is_corruption_only_under_the_lock)
{
	open_index(GetParam() ? MAIL_INDEX_OPEN_FLAG_CREATE | MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE :
			       MAIL_INDEX_OPEN_FLAG_CREATE);
	// Two stray bytes are too few for a record header. Without the lock they may belong to a
	// writer that hasn't finished, so the reader just stops before them.
	append_raw(record_bytes(0x2, u32(1) + u32(0)) + "\x81\x81");

	std::vector<log_record> records;
	EXPECT_EQ(read_view(&records), 0);
	EXPECT_EQ(error(), "");

	// With the lock held no other process can be in the middle of a write, so the same two bytes
	// can no longer be explained and become an error.
	ASSERT_EQ(mail_transaction_log_lock_head(index->log), 0);
	EXPECT_EQ(mail_transaction_log_file_map(head(), head()->sync_offset, (uoff_t)-1), 0);
	EXPECT_EQ(error(), "Corrupted transaction log file " + log_path() +
			   ": Unexpected garbage at EOF");
	mail_transaction_log_file_unlock(head());
}

// Appends one message with uid through a transaction of the open index.
void append_uid(struct mail_index *index, uint32_t uid,
		enum mail_index_transaction_flags flags = (enum mail_index_transaction_flags)0)
{
	struct mail_index_view *view = mail_index_view_open(index);
	struct mail_index_transaction *t = mail_index_transaction_begin(view, flags);
	uint32_t seq, log_seq;
	uoff_t log_offset;
	mail_index_append(t, uid, &seq);
	// Commit takes the transaction by address and ends it, so nothing is left to roll back. The
	// view has to stay open until after this.
	EXPECT_EQ(mail_index_transaction_commit(&t, &log_seq, &log_offset), 0);
	mail_index_view_close(&view);
}

// Collects the first UID of each append record, which is complete only for transactions that
// append a single message, as append_uid() makes them. The loop stops at the end of the data and
// at an error alike, so tests that care about the difference must check it separately.
std::vector<uint32_t> appended_uids(struct mail_transaction_log_view *view)
{
	std::vector<uint32_t> uids;
	const struct mail_transaction_header *hdr;
	const void *data;
	while (mail_transaction_log_view_next(view, &hdr, &data) > 0) {
		if ((hdr->type & MAIL_TRANSACTION_TYPE_MASK) == MAIL_TRANSACTION_APPEND)
			uids.push_back(*static_cast<const uint32_t *>(data));
	}
	return uids;
}

TEST_P(log_read_test, own_appends_are_read_back_up_to_a_given_end)
{
	open_index(GetParam() ? MAIL_INDEX_OPEN_FLAG_CREATE | MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE :
			       MAIL_INDEX_OPEN_FLAG_CREATE);
	append_uid(index, 1);
	struct mail_transaction_log_view *view = mail_transaction_log_view_open(index->log);
	bool reset;
	// Reading once gives the view and the file a state that ends after the first append. The
	// second append then has to be picked up by the same open view, not by a new one.
	ASSERT_EQ(mail_transaction_log_view_set(view, 1, 0, 1, (uoff_t)-1, &reset), 1);
	EXPECT_EQ(appended_uids(view), (std::vector<uint32_t>{ 1 }));

	// written by the log alone, so that nothing else reads the file meanwhile
	struct mail_index_view *iview = mail_index_view_open(index);
	struct mail_index_transaction *t =
		mail_index_transaction_begin(iview, (enum mail_index_transaction_flags)0);
	uint32_t seq, log_seq;
	uoff_t log_offset;
	mail_index_append(t, 2, &seq);
	ASSERT_EQ(mail_transaction_log_append(t, &log_seq, &log_offset), 0);
	// mail_transaction_log_append() writes the records but leaves the transaction alive, unlike a
	// commit. It is ended here before its view is closed.
	mail_index_transaction_rollback(&t);
	mail_index_view_close(&iview);
	ASSERT_EQ(log_offset, head()->sync_offset);

	// The upper limit is exactly the end of the data just written. Data that the process wrote
	// itself but hasn't read back must be fetched here, not taken for a range beyond the file's
	// end.
	ASSERT_EQ(mail_transaction_log_view_set(view, 1, 0, 1, head()->sync_offset, &reset), 1)
		<< error();
	EXPECT_EQ(appended_uids(view), (std::vector<uint32_t>{ 1, 2 }));
	EXPECT_FALSE(mail_transaction_log_view_is_corrupted(view));
	EXPECT_FALSE(head()->corrupted);
	mail_transaction_log_view_close(&view);
}

TEST_P(log_read_test, log_cut_at_every_length_reads_a_prefix_or_fails_cleanly)
{
	open_index(GetParam() ? MAIL_INDEX_OPEN_FLAG_CREATE | MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE :
			       MAIL_INDEX_OPEN_FLAG_CREATE);
	for (uint32_t uid = 1; uid <= 4; uid++)
		append_uid(index, uid);
	const std::string whole = read_file(log_path());
	const size_t whole_records = parse_records(whole).size();

	for (size_t len = 0; len <= whole.size(); len++) {
		SCOPED_TRACE(len);
		// The log is closed before its file is overwritten, so that no open or mapped file changes
		// underneath it. Each round writes the file anew, which also brings it back after rounds
		// in which the open deleted it.
		mail_transaction_log_close(index->log);
		write_file(log_path(), whole.substr(0, len));
		mail_index_reset_error(index);
		int ret = mail_transaction_log_open(index->log);
		// Below 40 bytes even the header is incomplete. An empty file is dropped in the same way,
		// but no text is required for it.
		if (len < 40) {
			// cut inside its header: the file is gone
			EXPECT_EQ(ret, 0);
			EXPECT_NE(access(log_path().c_str(), F_OK), 0);
			if (len > 0) {
				EXPECT_EQ(error(), "Corrupted transaction log file " + log_path() +
						   ": unexpected end of file while reading header");
			}
			continue;
		}
		ASSERT_EQ(ret, 1) << error();
		std::vector<log_record> records;
		EXPECT_EQ(read_view(&records), 0);
		// a cut size word reads as a transaction still being written: the whole records
		// before it are all there; a cut record body is damage, reported as such
		std::string e = error();
		if (e.empty())
			EXPECT_EQ(records, parse_records(whole.substr(0, len)));
		else
			EXPECT_TRUE(e.starts_with("Corrupted transaction log file " + log_path() +
						  ": hdr.size too large")) << e;
		// Holds for both outcomes: cutting the file may lose records but must never produce extra
		// ones.
		EXPECT_LE(records.size(), whole_records);
	}
}

// Takes the place of pwrite in the log's I/O table and behaves like a full quota: nothing is
// written, -1 is returned, and errno gives the cause.
ssize_t pwrite_edquot(int, const void *, size_t, off_t)
{
	errno = EDQUOT;
	return -1;
}

TEST_P(log_read_test, quota_full_moves_a_large_log_into_memory)
{
	open_index(GetParam() ? MAIL_INDEX_OPEN_FLAG_CREATE | MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE :
			       MAIL_INDEX_OPEN_FLAG_CREATE);
	const std::string filler = record_bytes(MAIL_TRANSACTION_HEADER_UPDATE, std::string(8192, '\0'));
	// The filler makes the log larger than a page, so moving it has to carry over far more than
	// the records of the failing commit.
	append_raw(filler);
	append_uid(index, 1);
	// From here on writes fail. append_uid() still expects its commit to return 0, because the log
	// moves to memory instead of losing the transaction.
	mail_transaction_log_io.pwrite = pwrite_edquot;
	append_uid(index, 2);

	EXPECT_TRUE(mail_index_is_in_memory(index));
	EXPECT_TRUE(index->nodiskspace);
	std::vector<log_record> records;
	ASSERT_EQ(read_view(&records), 0) << error();
	// At least three, not exactly three, because a commit may add records besides the filler and
	// the two appends. The UIDs are filtered out below for the same reason.
	ASSERT_GE(records.size(), 3U);
	EXPECT_EQ(records[0], (log_record{ MAIL_TRANSACTION_HEADER_UPDATE, std::string(8192, '\0') }));
	std::vector<uint32_t> uids;
	for (const log_record &r : records) {
		if (r.type == MAIL_TRANSACTION_APPEND)
			uids.push_back(*reinterpret_cast<const uint32_t *>(r.body.data()));
	}
	EXPECT_EQ(uids, (std::vector<uint32_t>{ 1, 2 }));
	// later commits go on in memory
	append_uid(index, 3);
	records.clear();
	ASSERT_EQ(read_view(&records), 0) << error();
	EXPECT_EQ(records.back().type, (uint32_t)MAIL_TRANSACTION_APPEND);
}

INSTANTIATE_TEST_SUITE_P(mmap_and_pread, log_read_test, testing::Bool(),
			 [](const testing::TestParamInfo<bool> &info) {
				 return info.param ? "pread" : "mmap";
			 });

TEST_F(log_test, records_after_an_odd_header_size_read_aligned)
{
	open_index();
	std::string hdr = raw(make_hdr(TEST_NOW, 1)).substr(0, 37);
	// Byte 2 is the low byte of hdr_size. With a 37-byte header the first record begins at offset
	// 37 and its body at 45, neither of which is a multiple of 4, yet callers read the bodies as
	// uint32_t and need them aligned.
	hdr[2] = 37;
	const std::string body = flag_update(1, 1);
	mail_transaction_log_close(index->log);
	write_file(log_path(), hdr + record_bytes(4, body) + record_bytes(2, u32(1) + u32(0)));
	ASSERT_EQ(mail_transaction_log_open(index->log), 1);

	struct mail_transaction_log_view *view = mail_transaction_log_view_open(index->log);
	bool reset;
	ASSERT_EQ(mail_transaction_log_view_set(view, 1, 0, 1, (uoff_t)-1, &reset), 1);
	const struct mail_transaction_header *rec;
	const void *data;
	ASSERT_EQ(mail_transaction_log_view_next(view, &rec, &data), 1);
	EXPECT_EQ((uintptr_t)data % 4, 0U);
	EXPECT_EQ(std::string((const char *)data, rec->size), body);
	ASSERT_EQ(mail_transaction_log_view_next(view, &rec, &data), 1);
	EXPECT_EQ(rec->type, (uint32_t)MAIL_TRANSACTION_APPEND);
	EXPECT_EQ(mail_transaction_log_view_next(view, &rec, &data), 0);
	mail_transaction_log_view_close(&view);
}

TEST_F(log_test, index_head_offset_is_only_a_hint)
{
	open_index();
	// size words read from inside the first record's body would claim far too much, or
	// less than a record header
	std::string records = record_bytes(MAIL_TRANSACTION_HEADER_UPDATE, "\x81\x81\x81\x81" +
					   u32(mail_index_uint32_to_offset(4))) +
			      record_bytes(0x2, u32(2) + u32(0));
	// The first record spans 40 to 56 with its body at 48, so a read at 48 finds the 0x81 bytes as
	// a size and one at 52 finds a size of 4. The append spans 56 to 72. Whatever the hint says,
	// the sync must end at 72.
	std::string path = dir / "seq2.log";
	write_file(path, raw(make_hdr(TEST_NOW, 2)) + records);

	struct {
		uint32_t head_offset;
		std::string error;
	} cases[] = {
		// inside the first record: reading starts over at the header
		{ 48, "" },
		{ 52, "" },
		{ 20, std::string(index->filepath) + ": log_file_head_offset too small" },
		// beyond the file's end
		{ 4000, "" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.head_offset);
		mail_index_reset_error(index);
		// The hint counts for the file whose sequence it names, so it must name 2, the file under
		// test, and not the head's 1. Both fields are set before the open, so that opening and
		// mapping see the same hint.
		index->map->hdr.log_file_seq = 2;
		index->map->hdr.log_file_head_offset = c.head_offset;
		struct mail_transaction_log_file *file;
		ASSERT_EQ(open_file(path, &file), 1);
		EXPECT_EQ(mail_transaction_log_file_map(file, 40, (uoff_t)-1), 1) << error();
		EXPECT_EQ(file->sync_offset, 40 + records.size());
		EXPECT_EQ(error(), c.error);
		EXPECT_FALSE(file->corrupted);
		mail_transaction_log_file_free(&file);
		// The indexid on disk is still there: a bad hint is the index's mistake and must not get
		// the log marked as corrupted.
		EXPECT_EQ(read_file(path).substr(4, 4), u32(TEST_NOW));
	}
	// The index gets a position that matches its real head, sequence 1, before it is closed.
	index->map->hdr.log_file_seq = 1;
	index->map->hdr.log_file_head_offset = 0;
}

TEST_F(log_test, mapped_file_that_shrank_is_damaged)
{
	open_index();
	append_raw(record_bytes(MAIL_TRANSACTION_HEADER_UPDATE, std::string(8192, '\0')));
	ASSERT_EQ(mail_transaction_log_file_map(head(), 40, (uoff_t)-1), 1);
	ASSERT_NE(head()->mmap_base, nullptr);
	// The file had 40 + 8 + 8192 = 8240 bytes. Cutting it to 4200 keeps the header intact but ends
	// inside the record. The new size has to be noticed from the file, since touching mapped pages
	// beyond its end would raise SIGBUS.
	ASSERT_EQ(truncate(log_path().c_str(), 4200), 0);

	EXPECT_EQ(mail_transaction_log_file_map(head(), 40, (uoff_t)-1), 0);
	EXPECT_EQ(error(), "Corrupted transaction log file " + log_path() + ": file size shrank");
}

TEST_F(log_test, view_range_errors_leave_the_log_alone)
{
	open_index();
	append_raw(record_bytes(0x2, u32(1) + u32(0)));
	struct mail_transaction_log_view *view = mail_transaction_log_view_open(index->log);
	bool reset;
	// Both ranges are wrong in themselves: 30 lies inside the 40-byte header, and 50 comes after
	// its own limit of 48. The view is marked corrupted, but the next valid range can still be set
	// on it.
	EXPECT_EQ(mail_transaction_log_view_set(view, 1, 30, 1, (uoff_t)-1, &reset), -1);
	EXPECT_EQ(error(), "Corrupted transaction log file " + log_path() +
			   ": file_seq=1, min_file_offset (30) < hdr_size (40)");
	EXPECT_EQ(mail_transaction_log_view_set(view, 1, 50, 1, 48, &reset), -1);
	EXPECT_EQ(error(), "Corrupted transaction log file " + log_path() +
			   ": file_seq=1, min_file_offset (50) > max_file_offset (48)");
	EXPECT_TRUE(mail_transaction_log_view_is_corrupted(view));
	// a start inside a record is the caller's fault, not the file's
	EXPECT_EQ(mail_transaction_log_view_set(view, 1, 44, 1, (uoff_t)-1, &reset), 1);
	const struct mail_transaction_header *hdr;
	const void *data;
	// Offset 44 is the type word of the record at 40, so it is read as a size and fails. The file
	// keeps its indexid because the start came from the caller.
	EXPECT_EQ(mail_transaction_log_view_next(view, &hdr, &data), -1);
	EXPECT_EQ(disk_indexid(), (uint32_t)TEST_NOW);
	EXPECT_FALSE(head()->corrupted);
	mail_transaction_log_view_close(&view);
}

TEST_F(log_test, modseq_counts_from_the_modseq_intro)
{
	open_index();
	// An extension intro: the 6 before "modseq" is the length of that name, and two zero bytes pad
	// the 26 bytes to 28.
	std::string intro = u32((uint32_t)-1) + u32(0) + u32(16) + u16(8) + u16(8) + u16(0) +
			    u16(6) + "modseq" + std::string(2, '\0');
	append_raw(record_bytes(0x2, u32(1) + u32(0)) + record_bytes(0x40, intro) +
		   record_bytes(0x2, u32(2) + u32(0)) + record_bytes(0xcd91, u32(1) + u32(1)) +
		   record_bytes(0x1000cd91, u32(2) + u32(2)));
	ASSERT_EQ(mail_transaction_log_file_map(head(), 40, (uoff_t)-1), 1);
	// The append before the intro doesn't count. The intro gives 1, the append after it 2, and the
	// last expunge 3. The expunge 0xcd91 lacks the 0x10000000 bit and leaves the number as it was.
	EXPECT_EQ(head()->sync_highest_modseq, 3U);

	uint64_t modseq;
	// The first append ends at 56. The intro takes 8 + 28 bytes and ends at 92, and the append
	// after it ends at 108.
	const uoff_t after_first = 40 + 16, after_intro = after_first + 8 + intro.size();
	ASSERT_EQ(mail_transaction_log_file_get_highest_modseq_at(head(), after_first, &modseq), 0);
	EXPECT_EQ(modseq, 0U);
	ASSERT_EQ(mail_transaction_log_file_get_highest_modseq_at(head(), after_intro, &modseq), 0);
	EXPECT_EQ(modseq, 1U);
	ASSERT_EQ(mail_transaction_log_file_get_highest_modseq_at(head(), after_intro + 16, &modseq), 0);
	EXPECT_EQ(modseq, 2U);
	uoff_t offset;
	// The reverse lookup: the offset just after the record that brought the count to the given
	// modseq. For 2 that is 108, the end of the second append; for 3 it is the end of the file's
	// data.
	ASSERT_EQ(mail_transaction_log_file_get_modseq_next_offset(head(), 2, &offset), 0);
	EXPECT_EQ(offset, after_intro + 16);
	ASSERT_EQ(mail_transaction_log_file_get_modseq_next_offset(head(), 3, &offset), 0);
	EXPECT_EQ(offset, head()->sync_offset);
}

TEST_F(log_test, view_read_to_the_end_gives_a_later_start_there_its_modseq)
{
	open_index();
	std::string intro = u32((uint32_t)-1) + u32(0) + u32(16) + u16(8) + u16(8) + u16(0) +
			    u16(6) + "modseq" + std::string(2, '\0');
	append_raw(record_bytes(0x2, u32(1) + u32(0)) + record_bytes(0x40, intro) +
		   record_bytes(0x2, u32(2) + u32(0)));
	std::vector<log_record> records;
	ASSERT_EQ(read_view(&records), 0);
	ASSERT_EQ(records.size(), 3U);
	// The end at this moment is 40 + 16 + 36 + 16 = 108, with a modseq of 2: one for the intro and
	// one for the append after it.
	const uoff_t end = head()->sync_offset;

	// another process appends two more counted records
	append_raw(record_bytes(0x2, u32(3) + u32(0)) + record_bytes(0x2, u32(4) + u32(0)));
	ASSERT_EQ(mail_transaction_log_file_map(head(), 40, (uoff_t)-1), 1);
	ASSERT_EQ(head()->sync_highest_modseq, 4U);
	uint64_t modseq;
	// The file now reaches modseq 4, but the question is about offset 108. The answer has to be
	// the 2 that held there, not the newest value.
	ASSERT_EQ(mail_transaction_log_file_get_highest_modseq_at(head(), end, &modseq), 0);
	EXPECT_EQ(modseq, 2U);

	struct mail_transaction_log_view *view = mail_transaction_log_view_open(index->log);
	bool reset;
	ASSERT_EQ(mail_transaction_log_view_set(view, head()->hdr.file_seq, end, (uint32_t)-1,
						(uoff_t)-1, &reset), 1);
	// Before anything is read the view already reports the modseq of its starting point. Reading
	// the two appends then takes it from 2 to 4.
	EXPECT_EQ(mail_transaction_log_view_get_prev_modseq(view), 2U);
	const struct mail_transaction_header *hdr;
	const void *data;
	unsigned int count = 0;
	while (mail_transaction_log_view_next(view, &hdr, &data) > 0)
		count++;
	EXPECT_EQ(count, 2U);
	EXPECT_EQ(mail_transaction_log_view_get_prev_modseq(view), 4U);
	mail_transaction_log_view_close(&view);
}

TEST_F(log_test, view_reads_across_rotated_files)
{
	open_index();
	append_uid(index, 1);
	ASSERT_EQ(mail_transaction_log_lock_head(index->log), 0);
	ASSERT_EQ(mail_transaction_log_rotate(index->log, false), 0);
	mail_transaction_log_file_unlock(head());
	append_uid(index, 2);
	append_uid(index, 3);
	ASSERT_EQ(head()->hdr.file_seq, 2U);

	// The first round finds file 1 still known in memory, the second must load it from disk. The
	// results have to be the same.
	for (bool reopen : { false, true }) {
		SCOPED_TRACE(reopen);
		if (reopen) {
			// the first file is now only reachable as ".log.2"
			close_index();
			open_index();
		}
		struct mail_transaction_log_view *view = mail_transaction_log_view_open(index->log);
		bool reset = true;
		ASSERT_EQ(mail_transaction_log_view_set(view, 1, 40, (uint32_t)-1, (uoff_t)-1, &reset), 1)
			<< error();
		// the first file of a new index starts a history: a view from its start is a reset
		EXPECT_TRUE(reset);
		EXPECT_EQ(appended_uids(view), (std::vector<uint32_t>{ 1, 2, 3 }));
		uint32_t seq;
		uoff_t offset;
		// After the last record the position has moved on to the second file, although the view
		// was set to start in the first.
		mail_transaction_log_view_get_prev_pos(view, &seq, &offset);
		EXPECT_EQ(seq, 2U);
		EXPECT_EQ(offset, head()->sync_offset);

		// mark the second file's first record and read it again after a rewind
		ASSERT_EQ(mail_transaction_log_view_set(view, 2, 0, 2, (uoff_t)-1, &reset), 1);
		const struct mail_transaction_header *hdr;
		const void *data;
		ASSERT_EQ(mail_transaction_log_view_next(view, &hdr, &data), 1);
		EXPECT_FALSE(reset);
		EXPECT_EQ(*static_cast<const uint32_t *>(data), 2U);
		// The mark is taken after UID 2 has been read, and the rewind returns to that place, so
		// the next record after it is UID 3 and not UID 2 again.
		mail_transaction_log_view_mark(view);
		EXPECT_EQ(appended_uids(view), (std::vector<uint32_t>{ 3 }));
		EXPECT_TRUE(mail_transaction_log_view_is_last(view));
		mail_transaction_log_view_rewind(view);
		EXPECT_EQ(appended_uids(view), (std::vector<uint32_t>{ 3 }));

		// the end of the first file is where the head begins
		struct mail_transaction_log_file *first;
		ASSERT_EQ(mail_transaction_log_find_file(index->log, 1, false, &first), 1);
		// prev_file_offset is where file 1 ended at the rotation. A view that starts there has
		// nothing left to read in file 1 and goes straight to the head, giving 2 and 3.
		EXPECT_TRUE(mail_transaction_log_is_head_prev(index->log, 1, head()->hdr.prev_file_offset));
		ASSERT_EQ(mail_transaction_log_view_set(view, 1, head()->hdr.prev_file_offset,
							(uint32_t)-1, (uoff_t)-1, &reset), 1);
		EXPECT_EQ(appended_uids(view), (std::vector<uint32_t>{ 2, 3 }));
		mail_transaction_log_view_close(&view);
	}

	// without ".log.2" the range is gone: 0, not an error
	unlink((dir / "pelmora.index.log.2").c_str());
	// Closing is needed as well as the unlink, because the open index may still hold the first
	// file in memory and could serve the range from there.
	close_index();
	open_index();
	struct mail_transaction_log_view *view = mail_transaction_log_view_open(index->log);
	bool reset;
	EXPECT_EQ(mail_transaction_log_view_set(view, 1, 40, (uint32_t)-1, (uoff_t)-1, &reset), 0);
	mail_transaction_log_view_close(&view);
}

TEST_F(log_test, in_memory_index_keeps_its_log_in_memory)
{
	// A NULL directory is what makes the index live in memory. The rest of the API is used as for
	// one on disk, but no log file may appear in the test directory.
	index = mail_index_alloc(NULL, "pelmora.index");
	ASSERT_EQ(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL), 1);
	EXPECT_STREQ(head()->filepath, "(in-memory transaction log file)");
	append_uid(index, 7);
	append_uid(index, 8);

	std::vector<log_record> records;
	struct mail_transaction_log_view *view = mail_transaction_log_view_open(index->log);
	bool reset;
	ASSERT_EQ(mail_transaction_log_view_set(view, head()->hdr.file_seq, 0, (uint32_t)-1,
						(uoff_t)-1, &reset), 1);
	EXPECT_EQ(appended_uids(view), (std::vector<uint32_t>{ 7, 8 }));
	mail_transaction_log_view_close(&view);
	EXPECT_EQ(access(log_path().c_str(), F_OK), -1);
}

TEST_F(log_test, hidden_commit_is_registered_with_its_view)
{
	open_index();
	struct mail_index_view *view = mail_index_view_open(index);
	struct mail_index_transaction *t =
		mail_index_transaction_begin(view, MAIL_INDEX_TRANSACTION_FLAG_HIDE);
	uint32_t seq, log_seq;
	// The start is taken before the commit, when the sync offset is where the new records will go.
	// The hidden area must cover them exactly, from this offset up to the log_offset that the
	// commit returns.
	uoff_t log_offset, start = head()->sync_offset;
	mail_index_append(t, 1, &seq);
	ASSERT_EQ(mail_index_transaction_commit(&t, &log_seq, &log_offset), 0);
	ASSERT_TRUE(array_is_created(&view->syncs_hidden));
	ASSERT_EQ(array_count(&view->syncs_hidden), 1U);
	const struct mail_index_view_log_sync_area *area = array_idx(&view->syncs_hidden, 0);
	EXPECT_EQ(area->log_file_seq, log_seq);
	EXPECT_EQ(area->log_file_offset, start);
	EXPECT_EQ(area->log_file_offset + area->length, log_offset);
	mail_index_view_close(&view);
}

TEST_F(log_test, sync_lock_admits_only_external_transactions)
{
	open_index();
	uint32_t seq;
	uoff_t offset;
	ASSERT_EQ(mail_transaction_log_sync_lock(index->log, &seq, &offset), 0);
	EXPECT_TRUE(index->log_locked);
	EXPECT_EQ(offset, head()->sync_offset);
	// An external transaction can commit while the sync lock is held, and it must leave the lock
	// in place for the sync that owns it.
	append_uid(index, 1, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	EXPECT_TRUE(head()->locked);
	// A transaction without the external flag aborts the process. EXPECT_DEATH runs it in a child,
	// so the index and the lock in this process are unchanged and the unlock below still applies.
	EXPECT_DEATH(append_uid(index, 2), "");
	mail_transaction_log_sync_unlock(index->log);
	EXPECT_FALSE(head()->locked);
}

TEST_F(log_test, lost_log_is_recreated_and_index_marked_for_rewrite)
{
	open_index();
	append_uid(index, 1);
	// Only the name goes away; the index still has the file open. The refresh has to notice that
	// the path no longer leads to its head.
	ASSERT_EQ(unlink(log_path().c_str()), 0);
	EXPECT_EQ(mail_transaction_log_refresh(index->log, false), 0);
	EXPECT_TRUE(index->need_recreate);
	EXPECT_EQ(access(log_path().c_str(), F_OK), 0);
	// The new file takes the sequence after the lost one, so positions that refer to file 1 can't
	// be mistaken for positions in this file.
	EXPECT_EQ(head()->hdr.file_seq, 2U);
}

TEST_F(log_test, indexid_change_drops_old_files_without_touching_them)
{
	open_index();
	append_uid(index, 1);
	std::string before = read_file(log_path());
	// Opened before the change, because afterwards the path leads to a new file. This descriptor
	// still reaches the old one, so its bytes can be compared.
	int old_fd = open(log_path().c_str(), O_RDONLY);
	ASSERT_GE(old_fd, 0);

	index->indexid = TEST_NOW + 5;
	mail_transaction_log_indexid_changed(index->log);
	EXPECT_EQ(head()->hdr.indexid, (uint32_t)TEST_NOW + 5);
	EXPECT_EQ(disk_indexid(), (uint32_t)TEST_NOW + 5);
	// the old file may still be another process's log: nothing was written into it
	std::string old(before.size(), '\0');
	ASSERT_EQ(pread(old_fd, old.data(), old.size(), 0), (ssize_t)old.size());
	EXPECT_EQ(old, before);
	close(old_fd);
}

TEST_F(log_test, another_process_rotating_moves_the_lock_to_the_new_head)
{
	open_index();
	// A second index object on the same directory plays the other process. As fcntl locks don't
	// conflict within one process, the two must take turns: this one unlocks and is freed before
	// the first index asks for the lock.
	struct mail_index *other = mail_index_alloc(dir.path().c_str(), "pelmora.index");
	ASSERT_EQ(mail_index_open(other, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL), 1);
	ASSERT_EQ(mail_transaction_log_lock_head(other->log), 0);
	ASSERT_EQ(mail_transaction_log_rotate(other->log, false), 0);
	mail_transaction_log_file_unlock(other->log->head);
	mail_index_free(&other);

	// The first index hasn't noticed the rotation yet. Locking has to check that its head is still
	// the current file, or it would hold a lock on the old one and append there.
	ASSERT_EQ(head()->hdr.file_seq, 1U);
	ASSERT_EQ(mail_transaction_log_lock_head(index->log), 0);
	EXPECT_EQ(head()->hdr.file_seq, 2U);
	EXPECT_TRUE(head()->locked);
	mail_transaction_log_file_unlock(head());
}

/* Several processes */

int child_append(const std::string &dir, unsigned int count, unsigned int first_uid)
{
	// Opens the index anew, so it works the same in a forked child and in the test process. The
	// results serve as exit codes: 1 if the open fails, 2 if a commit fails.
	struct mail_index *index = mail_index_alloc(dir.c_str(), "pelmora.index");
	if (mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL) <= 0)
		return 1;
	for (unsigned int i = 0; i < count; i++) {
		struct mail_index_view *view = mail_index_view_open(index);
		struct mail_index_transaction *t = mail_index_transaction_begin(view, (enum mail_index_transaction_flags)0);
		uint32_t seq;
		// Two messages per transaction make a half-visible one easy to spot. With count 3 and
		// first_uid 1 the pairs are 1 and 4, 2 and 5, 3 and 6, so no UID is used twice.
		mail_index_append(t, first_uid + i, &seq);
		mail_index_append(t, first_uid + count + i, &seq);
		uint32_t log_seq;
		uoff_t log_offset;
		if (mail_index_transaction_commit(&t, &log_seq, &log_offset) < 0)
			return 2;
		mail_index_view_close(&view);
	}
	mail_index_free(&index);
	return 0;
}

// The number of transactions among records: every one holds one APPEND of two messages.
int count_appends(const std::vector<log_record> &records)
{
	int count = 0;
	for (const log_record &r : records) {
		if (r.type == MAIL_TRANSACTION_APPEND) {
			// Two entries of 8 bytes. A smaller body would mean that part of a transaction was
			// visible.
			EXPECT_EQ(r.body.size(), 16U);
			count++;
		}
	}
	return count;
}

TEST_F(log_test, reader_sees_whole_transactions_while_another_process_appends)
{
	open_index();
	const unsigned int n = 300;
	// Empties the stdio buffers before the fork, so that the child doesn't inherit output that
	// could be printed twice.
	fflush(NULL);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0)
		_exit(child_append(dir.path(), n, 1));

	int status, seen = 0;
	for (;;) {
		// The child's exit is checked before the log is read, not after. When done is true, all
		// its commits are already in the file, so this last read must find all 300 transactions.
		bool done = waitpid(pid, &status, WNOHANG) == pid;
		std::vector<log_record> records;
		ASSERT_EQ(read_view(&records), 0) << error();
		int now = count_appends(records);
		// Transactions that were seen once may not vanish again in a later read.
		EXPECT_GE(now, seen);
		seen = now;
		if (done)
			break;
	}
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(seen, (int)n);
	EXPECT_EQ(error(), "");
}

ssize_t pwrite_then_die(int fd, const void *data, size_t size, off_t offset)
{
	// the records reach the file, their size word never does
	if (pwrite(fd, data, size, offset) != (ssize_t)size)
		_exit(3);
	// SIGKILL can't be caught, so no cleanup runs and the half-finished write stays in the file as
	// it is.
	raise(SIGKILL);
	return -1;
}

TEST_F(log_test, writer_killed_mid_commit_leaves_whole_transactions)
{
	open_index();
	// Closed before the fork, so the child doesn't share the parent's open log file and opens the
	// index by itself.
	close_index();
	fflush(NULL);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (child_append(dir.path(), 3, 1) != 0)
			_exit(1);
		// Set after three normal commits and in the child alone. The parent's copy of the table
		// still has the real pwrite, which its own append further down relies on.
		mail_transaction_log_io.pwrite = pwrite_then_die;
		_exit(child_append(dir.path(), 1, 100));
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(WTERMSIG(status), SIGKILL);

	open_index();
	std::vector<log_record> records;
	ASSERT_EQ(read_view(&records), 0) << error();
	// The killed transaction is not among the three. Its size word is still zero, so reading ends
	// before it.
	EXPECT_EQ(count_appends(records), 3);

	// the next writer replaces the leftovers
	ASSERT_EQ(child_append(dir.path(), 1, 200), 0);
	records.clear();
	mail_index_reset_error(index);
	ASSERT_EQ(read_view(&records), 0) << error();
	EXPECT_EQ(count_appends(records), 4);
	// The raw file must parse into as many records as the view returned, so the replaced leftovers
	// may not show up as extra records.
	EXPECT_EQ(parse_records(read_file(log_path())).size(), records.size());
	EXPECT_EQ(error(), "");
}

// The same as pwrite_edquot() but with ENOSPC, the error of a full disk.
ssize_t pwrite_enospc(int, const void *, size_t, off_t)
{
	errno = ENOSPC;
	return -1;
}

TEST_F(log_test, disk_full_keeps_the_transaction_in_memory)
{
	open_index();
	std::string before = read_file(log_path());
	mail_transaction_log_io.pwrite = pwrite_enospc;

	struct mail_index_view *view = mail_index_view_open(index);
	struct mail_index_transaction *t =
		mail_index_transaction_begin(view, (enum mail_index_transaction_flags)0);
	uint32_t seq;
	mail_index_append(t, 1, &seq);
	commit(&t);
	mail_index_view_close(&view);

	EXPECT_TRUE(mail_index_is_in_memory(index));
	EXPECT_TRUE(index->nodiskspace);
	// a full disk is not logged as an error
	EXPECT_EQ(error().find("pwrite"), std::string::npos) << error();
	// The failed write left nothing behind on disk, not even a partial record. The transaction
	// exists in the in-memory log alone.
	EXPECT_EQ(read_file(log_path()), before);
	std::vector<log_record> records;
	ASSERT_EQ(read_view(&records), 0);
	ASSERT_GE(records.size(), 1U);
	EXPECT_EQ(records[0], (log_record{ MAIL_TRANSACTION_APPEND, u32(1) + u32(0) }));
}

}

// A creation lock left by a process killed while it wrote a new log is taken over at once,
// however young; one whose creator is alive (its fcntl lock on the file) is waited for.
TEST_F(log_test, creation_lock_left_by_a_dead_creator_is_taken_over_at_once)
{
	// The leftover is a plain file on which no process holds an fcntl lock, which is how a dead
	// creator is told from a living one.
	const std::string newlock = log_path() + ".newlock";
	write_file(newlock, "half a log header");
	auto start = std::chrono::steady_clock::now();
	open_index();
	// The steady clock isn't affected by changes to the system time. The 5 seconds leave room for
	// a slow machine while still catching an open that waits for the lock to grow old.
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
	ASSERT_NE(head(), nullptr);
	EXPECT_NE(access(log_path().c_str(), F_OK), -1);
	EXPECT_EQ(access(newlock.c_str(), F_OK), -1);
	// the new log carries no fcntl lock of its creation with it
	fflush(NULL);
	// The check needs another process, since the parent would never conflict with a lock of its
	// own. F_SETLK doesn't wait, so a lock that is still held makes the child exit with 1 at once.
	pid_t child = fork();
	if (child == 0) {
		int fd = open(log_path().c_str(), O_RDWR);
		struct flock fl = {};
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		_exit(fd != -1 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
	}
	int status;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
