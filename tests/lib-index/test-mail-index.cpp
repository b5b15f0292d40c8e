// The index object: number encodings, registration, keywords, errors, opening and creating
// (and the fall-back to memory), the index file descriptor and the temporary rewrite file.
#include "mail-index-fixture.h"
#include "mail-transaction-log-private.h"
#include "mail-cache.h"
#include "ioloop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives the word's four bytes in memory order, so the table describes the stored bytes
// independently of the host's byte order.
std::string offset_bytes(uint32_t encoded)
{
	return std::string((const char *)&encoded, sizeof(encoded));
}

TEST(MailIndexEncoding, OffsetTable)
{
	// The value is divided by 4 and split into four groups of 7 bits, highest first, with the high
	// bit set in each byte. 8 becomes 2 and ends in 0x82; 512 becomes 128, which carries into the
	// next group as 0x81 0x80. 0x3ffffffc fills all 28 bits.
	struct {
		uint32_t value;
		const char *bytes;
	} cases[] = {
		{ 0, "\x80\x80\x80\x80" },
		{ 8, "\x80\x80\x80\x82" },
		{ 0x3ffffffc, "\xff\xff\xff\xff" },
		{ 512, "\x80\x80\x81\x80" },
	};
	for (const auto &c : cases) {
		uint32_t enc = mail_index_uint32_to_offset(c.value);
		EXPECT_EQ(offset_bytes(enc), std::string(c.bytes, 4)) << c.value;
		EXPECT_EQ(mail_index_offset_to_uint32(enc), c.value);
	}
	// a word with one high bit clear is a record not yet completed
	for (const char *bytes : { "\x00\x80\x80\x82", "\x80\x00\x80\x82", "\x80\x80\x02\x82",
				   "\x80\x80\x80\x02", "\x00\x00\x00\x00" }) {
		uint32_t word;
		// Four bytes are copied regardless of zeros among them, which would end a C string early.
		memcpy(&word, bytes, 4);
		EXPECT_EQ(mail_index_offset_to_uint32(word), 0u);
	}
}

TEST(MailIndexEncodingDeath, OffsetPreconditions)
{
	// 6 is not a multiple of 4, so its low bits would be lost. 0x40000000 / 4 needs 29 bits, one
	// more than the four groups hold.
	EXPECT_DEATH(mail_index_uint32_to_offset(6), "");
	EXPECT_DEATH(mail_index_uint32_to_offset(0x40000000), "");
}

TEST(MailIndexEncoding, PackedNumbers)
{
	// Each byte carries 7 bits, lowest first, and its high bit says that another byte follows. For
	// 300 the low 7 bits are 0x2c, stored as 0xac, and 300 >> 7 = 2 is the last byte. 0xffffffff
	// needs five bytes, the last holding the upper 4 bits.
	struct {
		uint32_t num;
		std::string bytes;
	} cases[] = {
		{ 0, std::string("\x00", 1) },
		{ 127, "\x7f" },
		{ 128, "\x80\x01" },
		{ 300, "\xac\x02" },
		{ 0xffffffff, "\xff\xff\xff\xff\x0f" },
	};
	for (const auto &c : cases) {
		uint8_t buf[8], *p = buf;
		mail_index_pack_num(&p, c.num);
		EXPECT_EQ(std::string((char *)buf, p - buf), c.bytes) << c.num;

		const uint8_t *in = (const uint8_t *)c.bytes.data();
		uint32_t num;
		ASSERT_EQ(mail_index_unpack_num(&in, in + c.bytes.size(), &num), 0);
		EXPECT_EQ(num, c.num);
		// Unpacking stops right behind the number, so packed numbers can follow each other without
		// separators.
		EXPECT_EQ(in, (const uint8_t *)c.bytes.data() + c.bytes.size());
	}
}

TEST(MailIndexEncoding, PackedNumberFailures)
{
	// ends after a byte with the continuation bit: p unchanged
	const uint8_t cut[] = { 0x80, 0x81 };
	const uint8_t *p = cut;
	uint32_t num = 5;
	EXPECT_EQ(mail_index_unpack_num(&p, cut + sizeof(cut), &num), -1);
	// The output is cleared on failure, so the earlier 5 doesn't remain.
	EXPECT_EQ(num, 0u);
	EXPECT_EQ(p, cut);

	// runs into a sixth byte: p at the end
	const uint8_t longer[] = { 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00 };
	p = longer;
	EXPECT_EQ(mail_index_unpack_num(&p, longer + sizeof(longer), &num), -1);
	// Five bytes hold 35 bits, enough for any 32-bit number, so a continuation bit in the fifth
	// can't be valid. Moving p to the end stops a caller that reads until the input is used up.
	EXPECT_EQ(p, longer + sizeof(longer));
}

TEST(MailIndexObject, AllocDefaults)
{
	// Allocation doesn't need the directory to exist. Having a path at all is enough for the index
	// not to count as in memory.
	struct mail_index *index = mail_index_alloc("/nonexistent", TEST_INDEX_PREFIX);
	EXPECT_EQ(index->fd, -1);
	EXPECT_EQ(index->mode, 0600u);
	EXPECT_EQ(index->gid, (gid_t)-1);
	EXPECT_EQ(index->keywords_ext_id, 0u);
	// Keywords are registered first, so their id 0 is also position 0 in the array.
	const struct mail_index_registered_ext *ext = array_idx(&index->extensions, 0);
	EXPECT_STREQ(ext->name, "keywords");
	EXPECT_EQ(ext->hdr_size, 128u);
	EXPECT_EQ(ext->record_size, 2u);
	EXPECT_EQ(ext->record_align, 1u);
	uint32_t id;
	EXPECT_TRUE(mail_index_ext_lookup(index, "modseq", &id));
	EXPECT_EQ(id, index->modseq_ext_id);
	EXPECT_NE(index->log, nullptr);
	EXPECT_FALSE(mail_index_is_in_memory(index));

	mail_index_set_permissions(index, 0777, 12);
	// The execute bits are dropped: 0777 & 0666 = 0666.
	EXPECT_EQ(index->mode, 0666u);
	EXPECT_EQ(index->gid, 12u);
	mail_index_free(&index);
	EXPECT_EQ(index, nullptr);
}

TEST(MailIndexObject, ExtensionRegistration)
{
	struct mail_index *index = mail_index_alloc(NULL, TEST_INDEX_PREFIX);
	// Registering a known name gives back its existing id and ignores the sizes passed.
	EXPECT_EQ(mail_index_ext_register(index, "keywords", 1, 1, 1), index->keywords_ext_id);
	uint32_t id = mail_index_ext_register(index, "test", 4, 8, 4);
	// defaults are not updated by a later registration
	EXPECT_EQ(mail_index_ext_register(index, "test", 99, 16, 8), id);
	EXPECT_EQ(array_idx(&index->extensions, id)->record_size, 8u);
	uint32_t found;
	// Extension names are case-sensitive, unlike keywords. A miss gives (uint32_t)-1, because 0 is
	// a valid id.
	EXPECT_FALSE(mail_index_ext_lookup(index, "Test", &found));
	EXPECT_EQ(found, (uint32_t)-1);
	EXPECT_TRUE(mail_index_ext_lookup(index, "test", &found));
	EXPECT_EQ(found, id);
	mail_index_free(&index);
}

TEST(MailIndexObjectDeath, ExtensionRegistrationPanics)
{
	struct mail_index *index = mail_index_alloc(NULL, TEST_INDEX_PREFIX);
	// The dot in the pattern accepts whatever the message shows in place of the control character.
	EXPECT_DEATH(mail_index_ext_register(index, "bad\x01name", 0, 4, 4),
		     "mail_index_ext_register\\(bad.name\\): Invalid name");
	EXPECT_DEATH(mail_index_ext_register(index, "", 0, 4, 4), "Invalid name");
	// A record size other than 0 needs an alignment, and 0 is not one.
	EXPECT_DEATH(mail_index_ext_register(index, "noalign", 0, 4, 0),
		     "mail_index_ext_register\\(noalign\\): Invalid record alignment");
	mail_index_free(&index);
}

TEST(MailIndexObject, KeywordsIgnoreCase)
{
	struct mail_index *index = mail_index_alloc(NULL, TEST_INDEX_PREFIX);
	unsigned int idx1, idx2, idx3;
	EXPECT_FALSE(mail_index_keyword_lookup(index, "Junk", &idx1));
	EXPECT_EQ(idx1, (unsigned int)-1);
	mail_index_keyword_lookup_or_create(index, "Junk", &idx1);
	mail_index_keyword_lookup_or_create(index, "$Forwarded", &idx2);
	// This finds the first keyword in spite of its case. No third entry is made, and the spelling
	// used at creation is kept.
	mail_index_keyword_lookup_or_create(index, "JUNK", &idx3);
	EXPECT_EQ(idx1, 0u);
	EXPECT_EQ(idx2, 1u);
	EXPECT_EQ(idx3, idx1);
	const ARRAY_TYPE(const_string) *names = mail_index_get_keywords(index);
	ASSERT_EQ(array_count(names), 2u);
	EXPECT_STREQ(*array_idx(names, 0), "Junk");
	EXPECT_TRUE(mail_index_keyword_lookup(index, "junk", &idx3));
	EXPECT_EQ(idx3, 0u);
	mail_index_free(&index);
}

// The handler receives only the index and no context, so the count has to live outside the test.
unsigned int sync_lost_calls;

void count_sync_lost(struct mail_index *)
{
	sync_lost_calls++;
}

// This and the sync handler below are only registered and compared by address here; neither is
// called.
int test_expunge_handler(struct mail_index_sync_map_ctx *, uint32_t, const void *, void **,
			 void *)
{
	return 1;
}

int test_sync_handler(struct mail_index_sync_map_ctx *, uint32_t, void *, const void *, void **)
{
	return 1;
}

TEST(MailIndexObject, Handlers)
{
	temp_dir dir;
	index_file_builder b;
	b.add_record(1);
	write_file(dir / "pelmora.index", b.bytes());
	struct mail_index *index = mail_index_alloc(dir.path().c_str(), TEST_INDEX_PREFIX);
	mail_index_register_sync_lost_handler(index, count_sync_lost);
	// The same function may be registered twice and then has two entries. Every read calls both,
	// so the total below must be even, and unregistering removes just one of them.
	mail_index_register_sync_lost_handler(index, count_sync_lost);
	// Opening reads the file and already calls the handlers, so the counter is reset before it.
	sync_lost_calls = 0;
	ASSERT_EQ(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL), 1);
	// each plain read of the file (open may read it more than once) tells every handler
	EXPECT_GT(sync_lost_calls, 0u);
	EXPECT_EQ(sync_lost_calls % 2, 0u);
	mail_index_unregister_sync_lost_handler(index, count_sync_lost);
	EXPECT_EQ(array_count(&index->sync_lost_handlers), 1u);

	uint32_t ext_id = mail_index_ext_register(index, "h", 0, 4, 4);
	int context;
	mail_index_register_expunge_handler(index, ext_id, true, test_expunge_handler, &context);
	// A second expunge handler replaces the first together with its context and its call-always
	// setting.
	mail_index_register_expunge_handler(index, ext_id, false, test_expunge_handler, NULL);
	// This points into the extensions array, so the later changes are visible through it. It stays
	// usable because no further extension is registered.
	const struct mail_index_registered_ext *rext = array_idx(&index->extensions, ext_id);
	EXPECT_EQ(rext->expunge_context, nullptr);
	EXPECT_FALSE(rext->expunge_handler_call_always);
	mail_index_unregister_expunge_handler(index, ext_id);
	EXPECT_EQ(rext->expunge_handler, nullptr);

	mail_index_register_sync_handler(index, ext_id, test_sync_handler, MAIL_INDEX_SYNC_HANDLER_HEAD);
	// Unlike an expunge handler, a sync handler can't be replaced while one is set. The attempt
	// dies in a child process, so the handler registered above is still there to be removed.
	EXPECT_DEATH(mail_index_register_sync_handler(index, ext_id, test_sync_handler,
						      MAIL_INDEX_SYNC_HANDLER_VIEW), "");
	mail_index_unregister_sync_handler(index, ext_id);
	EXPECT_EQ(rext->sync_handler.callback, nullptr);
	mail_index_free(&index);
}

TEST(MailIndexErrors, SyscallTexts)
{
	index_log_capture log;
	struct mail_index *index = mail_index_alloc("/dir", TEST_INDEX_PREFIX);
	// The path is normally set by opening. This index is never opened, so the messages need one
	// set by hand.
	index->filepath = i_strdup("/dir/pelmora.index");

	// The error functions read errno, so it is set directly before each call, with nothing in
	// between that could change it.
	errno = ENOENT;
	EXPECT_EQ(mail_index_set_syscall_error(index, "open()"), -1);
	EXPECT_STREQ(mail_index_get_error_message(index),
		     "open() failed with index file /dir/pelmora.index: No such file or directory");
	errno = EACCES;
	mail_index_file_set_syscall_error(index, "/dir/x", "fchown()");
	EXPECT_STREQ(mail_index_get_error_message(index),
		     "fchown() failed with file /dir/x: Permission denied");
	EXPECT_EQ(log.lines().size(), 2u);

	// Running out of space or quota returns -1 like other errors, but sets nodiskspace instead of
	// a message and logs nothing. The log therefore still has its two earlier lines afterwards.
	for (int err : { ENOSPC, EDQUOT }) {
		mail_index_reset_error(index);
		errno = err;
		EXPECT_EQ(mail_index_set_syscall_error(index, "write()"), -1);
		EXPECT_TRUE(index->nodiskspace);
		EXPECT_EQ(mail_index_get_error_message(index), nullptr);
		errno = err;
		EXPECT_EQ(mail_index_file_set_syscall_error(index, "/x", "write()"), -1);
		EXPECT_EQ(mail_index_get_error_message(index), nullptr);
	}
	EXPECT_EQ(log.lines().size(), 2u);

	mail_index_set_error(index, "first %d", 1);
	EXPECT_STREQ(mail_index_get_error_message(index), "first 1");
	mail_index_set_error(index, NULL);
	EXPECT_EQ(mail_index_get_error_message(index), nullptr);
	mail_index_free(&index);
}

/* Opening */

TEST(MailIndexOpen, NothingThereWithoutCreate)
{
	temp_dir dir;
	struct mail_index *index = mail_index_alloc(dir.path().c_str(), TEST_INDEX_PREFIX);
	// A missing index gives 0 and not -1 when CREATE isn't set, and the attempt leaves neither a
	// log file nor state in the object.
	EXPECT_EQ(mail_index_open(index, (enum mail_index_open_flags)0, FILE_LOCK_METHOD_FCNTL), 0);
	EXPECT_FALSE(index->opened);
	EXPECT_EQ(index->map, nullptr);
	EXPECT_EQ(index->filepath, nullptr);
	struct stat st;
	EXPECT_EQ(stat((dir / "pelmora.index.log").c_str(), &st), -1);
	mail_index_free(&index);
}

TEST(MailIndexOpen, CreateMakesLogAndEmptyMap)
{
	temp_dir dir;
	// A new index takes its id from the clock, which is fixed here to make the id predictable.
	ioloop_time = 1700000000;
	struct mail_index *index = test_index_open(dir.path());
	EXPECT_TRUE(index->opened);
	EXPECT_EQ(index->indexid, 1700000000u);
	EXPECT_STREQ(index->filepath, (dir / "pelmora.index").c_str());
	ASSERT_NE(index->map, nullptr);
	EXPECT_EQ(index->map->hdr.messages_count, 0u);
	EXPECT_EQ(index->map->hdr.next_uid, 1u);
	EXPECT_NE(mail_index_get_cache(index), nullptr);
	EXPECT_FALSE(index->initial_create);
	struct stat st;
	EXPECT_EQ(stat((dir / "pelmora.index.log").c_str(), &st), 0);

	// opening again is a no-op
	EXPECT_EQ(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL), 1);
	// Closing clears the index id and path but keeps the object, which can be opened again.
	mail_index_close(index);
	EXPECT_FALSE(index->opened);
	EXPECT_EQ(index->indexid, 0u);
	EXPECT_EQ(index->filepath, nullptr);

	// the log holds the index id now: a second open finds it without CREATE
	EXPECT_EQ(mail_index_open(index, (enum mail_index_open_flags)0, FILE_LOCK_METHOD_FCNTL), 1);
	EXPECT_EQ(index->indexid, 1700000000u);
	mail_index_free(&index);
}

TEST(MailIndexOpen, ExistingFileGivesItsIndexId)
{
	temp_dir dir;
	index_file_builder b(4242);
	b.add_record(3, MAIL_SEEN);
	b.add_record(7);
	write_file(dir / "pelmora.index", b.bytes());

	// The clock differs from 4242, so the id shows whether it came from the file or was made anew.
	ioloop_time = 1700000000;
	struct mail_index *index = test_index_open(dir.path());
	EXPECT_EQ(index->indexid, 4242u);
	EXPECT_EQ(index->map->hdr.messages_count, 2u);
	EXPECT_EQ(MAIL_INDEX_REC_AT_SEQ(index->map, 2)->uid, 7u);
	mail_index_free(&index);
}

TEST(MailIndexOpen, InMemoryIndex)
{
	struct mail_index *index = mail_index_alloc(NULL, TEST_INDEX_PREFIX);
	ASSERT_EQ(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL), 1);
	EXPECT_TRUE(mail_index_is_in_memory(index));
	EXPECT_STREQ(index->filepath, "(in-memory index)");
	ASSERT_NE(index->map, nullptr);
	// Moving an index that is already in memory succeeds without effect, and there is no file to
	// reopen, hence the 0 below.
	EXPECT_EQ(mail_index_move_to_memory(index), 0);
	EXPECT_EQ(mail_index_reopen_if_changed(index), 0);
	mail_index_free(&index);
}

TEST(MailIndexOpen, UnwritableDirectoryFallsBackToMemory)
{
	temp_dir dir;
	// Without write permission no log can be created in the directory. Root isn't bound by these
	// bits, so the test continues in a child that gives up its privileges.
	ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// The group is changed first, because after setuid() the process may no longer do it.
		// Status 10 tells a failure here from a failed check.
		if (setgid(TEST_UNPRIV_GID) < 0 || setuid(TEST_UNPRIV_UID) < 0)
			_exit(10);
		index_log_capture log;
		struct mail_index *index = mail_index_alloc(dir.path().c_str(), TEST_INDEX_PREFIX);
		int ret = mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL);
		bool ok = ret == 1 && mail_index_is_in_memory(index) &&
			strcmp(index->filepath, "(in-memory index)") == 0 && index->map != NULL;
		// without CREATE there is no fall-back
		struct mail_index *index2 = mail_index_alloc(dir.path().c_str(), TEST_INDEX_PREFIX);
		ok = ok && mail_index_open(index2, (enum mail_index_open_flags)0,
					   FILE_LOCK_METHOD_FCNTL) == 0;
		mail_index_free(&index2);
		mail_index_free(&index);
		_exit(ok ? 0 : 1);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	// The fall-back must not leave a partly made log behind.
	struct stat st;
	EXPECT_EQ(stat((dir / "pelmora.index.log").c_str(), &st), -1);
}

TEST(MailIndexOpen, NfsFlushWithReads)
{
	temp_dir dir;
	index_file_builder b;
	b.add_record(4, MAIL_SEEN);
	write_file(dir / "pelmora.index", b.bytes());
	// NFS flushing is refused unless mmap is disabled, so the two flags are given together.
	struct mail_index *index = test_index_open(dir.path(), MAIL_INDEX_OPEN_FLAG_NFS_FLUSH |
						   MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE);
	EXPECT_TRUE(index->nfs_flush);
	EXPECT_TRUE(index->mmap_disable);
	EXPECT_EQ(index->map->hdr.messages_count, 1u);
	EXPECT_EQ(mail_index_refresh(index), 0);
	mail_index_free(&index);
}

TEST(MailIndexOpen, ReadonlyFlag)
{
	temp_dir dir;
	index_file_builder b;
	b.add_record(4);
	write_file(dir / "pelmora.index", b.bytes());
	struct mail_index *index = test_index_open(dir.path(), MAIL_INDEX_OPEN_FLAG_READONLY);
	EXPECT_TRUE(index->readonly);
	// O_RDONLY is 0 and can't be tested as a bit, so the access mode is masked out and compared
	// whole.
	EXPECT_EQ(fcntl(index->fd, F_GETFL) & O_ACCMODE, O_RDONLY);
	mail_index_free(&index);
}

TEST(MailIndexOpenDeath, ContradictoryNfsFlags)
{
	temp_dir dir;
	struct mail_index *index = mail_index_alloc(dir.path().c_str(), TEST_INDEX_PREFIX);
	// These are fatal exits with a status and not aborts, so the exit code is checked as well. The
	// first call disables mmap too, which leaves fsync as its only conflict; the second breaks
	// just the mmap rule.
	EXPECT_EXIT(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_NFS_FLUSH |
				    MAIL_INDEX_OPEN_FLAG_FSYNC_DISABLE | MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE,
				    FILE_LOCK_METHOD_FCNTL),
		    ::testing::ExitedWithCode(FATAL_DEFAULT), "nfs flush requires fsync_disable=no");
	EXPECT_EXIT(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_NFS_FLUSH, FILE_LOCK_METHOD_FCNTL),
		    ::testing::ExitedWithCode(FATAL_DEFAULT), "nfs flush requires mmap_disable=yes");
	mail_index_free(&index);
}

TEST(MailIndexOpen, CorruptedFlagReopens)
{
	temp_dir dir;
	index_log_capture log;
	struct mail_index *index = test_index_open(dir.path());
	mail_index_mark_corrupted(index);
	EXPECT_EQ(index->indexid, 0u);
	EXPECT_NE(index->map->hdr.flags & MAIL_INDEX_HDR_FLAG_CORRUPTED, 0u);
	// a missing file is no error
	EXPECT_EQ(mail_index_get_error_message(index), nullptr);
	// Opening an opened index does nothing otherwise, but the corrupted flag makes it start over
	// with a new map.
	EXPECT_EQ(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL), 1);
	EXPECT_EQ(index->map->hdr.flags & MAIL_INDEX_HDR_FLAG_CORRUPTED, 0u);
	mail_index_free(&index);
}

/* The index file */

TEST(MailIndexFile, TryOpenOnlyAndReopen)
{
	temp_dir dir;
	struct mail_index *index = test_index_open(dir.path());
	// Only the index file is closed. The index stays open with its path and log, so the file
	// functions can be called directly.
	mail_index_close_file(index);
	EXPECT_EQ(mail_index_try_open_only(index), 0);

	// The file carries the id of the open index and so belongs to it.
	index_file_builder b(index->indexid);
	write_file(dir / "pelmora.index", b.bytes());
	EXPECT_EQ(mail_index_try_open_only(index), 1);
	EXPECT_FALSE(index->readonly);
	int old_fd = index->fd;
	// An unchanged file keeps its descriptor.
	EXPECT_EQ(mail_index_reopen_if_changed(index), 1);
	EXPECT_EQ(index->fd, old_fd);

	// replaced under the same name: a new descriptor
	write_file(dir / "new", b.bytes());
	ASSERT_EQ(rename((dir / "new").c_str(), (dir / "pelmora.index").c_str()), 0);
	// Saved before the reopen, since exchanging the descriptor moves the counter on by 2.
	unsigned int counter = index->lock_id_counter;
	EXPECT_EQ(mail_index_reopen_if_changed(index), 1);
	struct stat st1, st2;
	ASSERT_EQ(fstat(index->fd, &st1), 0);
	ASSERT_EQ(stat((dir / "pelmora.index").c_str(), &st2), 0);
	// Inodes are compared because a new descriptor may get the same number as the closed one.
	EXPECT_EQ(st1.st_ino, st2.st_ino);
	EXPECT_EQ(index->lock_id_counter, counter + 2);

	ASSERT_EQ(unlink((dir / "pelmora.index").c_str()), 0);
	// Returns 0 and not an error when the file has disappeared.
	EXPECT_EQ(mail_index_reopen_if_changed(index), 0);
	mail_index_free(&index);
}

TEST(MailIndexFile, ReadOnlyFileOpensReadOnly)
{
	temp_dir dir;
	struct mail_index *index = test_index_open(dir.path());
	mail_index_close_file(index);
	index_file_builder b(index->indexid);
	write_file(dir / "pelmora.index", b.bytes(), 0444);
	// Another user has to be able to pass through the directory to reach the file.
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (setgid(TEST_UNPRIV_GID) < 0 || setuid(TEST_UNPRIV_UID) < 0)
			_exit(10);
		// The file can't be opened for writing by this user, so the open has to fall back to
		// reading and record that in index->readonly.
		bool ok = mail_index_try_open_only(index) == 1 && index->readonly;
		_exit(ok ? 0 : 1);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	mail_index_free(&index);
}

TEST(MailIndexFile, TmpFileNeverFollowsALink)
{
	temp_dir dir;
	struct mail_index *index = test_index_open(dir.path());
	mail_index_set_permissions(index, 0640, (gid_t)-1);
	write_file(dir / "victim", "keep");
	// A link waits under the name that the temporary file will use.
	ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "pelmora.index.tmp").c_str()), 0);

	const char *path;
	// The old name has to be removed and a new file created in its place. Opening what is there
	// would follow the link and write into victim.
	int fd = mail_index_create_tmp_file(index, &path);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(std::string(path), dir / "pelmora.index.tmp");
	ASSERT_EQ(write(fd, "new", 3), 3);
	close(fd);
	EXPECT_EQ(read_file(dir / "victim"), "keep");
	struct stat st;
	// lstat() looks at the name itself, where stat() would follow a link and report its target as
	// a regular file.
	ASSERT_EQ(lstat(path, &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0640u);
	mail_index_free(&index);
}

TEST(MailIndexFile, MoveToMemoryKeepsTheMap)
{
	temp_dir dir;
	index_file_builder b(77);
	b.add_record(1);
	write_file(dir / "pelmora.index", b.bytes());
	struct mail_index *index = test_index_open(dir.path());
	ASSERT_EQ(index->map->hdr.messages_count, 1u);
	EXPECT_EQ(mail_index_move_to_memory(index), 0);
	EXPECT_TRUE(mail_index_is_in_memory(index));
	// The descriptor is gone, so the record checked below has to come from memory.
	EXPECT_EQ(index->fd, -1);
	EXPECT_STREQ(index->filepath, "(in-memory index)");
	EXPECT_EQ(index->map->hdr.messages_count, 1u);
	EXPECT_EQ(MAIL_INDEX_REC_AT_SEQ(index->map, 1)->uid, 1u);
	mail_index_free(&index);
}

}
