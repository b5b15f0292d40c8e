// The maildir UID list: reading versions 1 and 3 (incrementally, ignoring a line a writer
// has not finished), the dot-lock, synchronisation contexts that add, move and remove
// files, UID assignment and the choice between appending and rewriting. A corrupted file
// is logged with its line and reason and deleted (a read that began mid-file is first
// retried from the start); write failures are critical errors that fail the sync context.
#include "lib.h"
#include "array.h"
#include "hash.h"
#include "istream.h"
#include "ostream.h"
#include "str.h"
#include "strfuncs.h"
#include "file-dotlock.h"
#include "nfs-workarounds.h"
#include "maildir-storage.h"
#include "maildir-filename.h"
#include "maildir-uidlist.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define UIDLIST_VERSION 3
// Number of passes in maildir_uidlist_refresh that may ask for another try, after ESTALE or after
// a failed read that began mid-file. The pass after them has to report its result.
#define UIDLIST_ESTALE_RETRY_COUNT 10
// Limits the stream buffer, and also how far maildir_uidlist_pread_line_before looks back for the
// start of a line.
#define UIDLIST_MAX_LINE_LENGTH 4096
#define UIDLIST_NO_POS UINT_MAX
// Held by the record of a new file until maildir_uidlist_assign_uids numbers it. Being the largest
// 32-bit value, it keeps such records behind the numbered ones, which the binary search and the
// sort in maildir_uidlist_swap rely on.
#define UIDLIST_NO_UID ((uint32_t)-1)

// The list as this process knows it. records is ordered by UID and files finds the same records by
// base name, so adding or removing one has to change both. The records, their names and their
// extensions live in record_pool, which a full synchronisation replaces as a whole.
struct maildir_uidlist {
	struct maildir_mailbox *mbox;
	struct index_mailbox *ibox;
	char *path, *temp_prefix;

	// -1 when closed. Device, inode and size belong to the file that was last read or written: a
	// different inode behind the path means it was rewritten, and a different size that it was
	// appended to.
	int fd;
	dev_t fd_dev;
	ino_t fd_ino;
	off_t fd_size;

	// Locks nest. The dot-lock is created when this goes from 0 to 1 and deleted when it returns
	// to 0.
	unsigned int lock_count;
	struct dotlock_settings dotlock_settings;
	struct dotlock *dotlock;

	pool_t record_pool;
	ARRAY_TYPE(maildir_uidlist_rec_p) records;
	struct hash_table *files;
	// Raised when records changes, so that an iterator knows it must find its place again and a
	// sync context can tell whether the list moved on after it assigned its UIDs.
	unsigned int change_counter;

	unsigned int version;
	// prev_read_uid starts at 0 in each read and checks the order of the lines. last_seen_uid is
	// kept between reads, so that reading a file from its start again skips the records already in
	// memory.
	uint32_t uid_validity, next_uid, prev_read_uid, last_seen_uid;
	// read_records_count covers the lines taken by the last read plus those written since, stale
	// ones included. maildir_uidlist_want_compress compares it with the number of live records.
	unsigned int read_records_count, read_line_count;
	uoff_t last_read_offset;
	// Header fields this code does not interpret, joined by single spaces, so that a rewrite can
	// put them back.
	string_t *hdr_extensions;

	// records up to head_uid, before head_end, not read yet (maildir_uidlist_refresh_from)
	uint32_t head_uid;
	uoff_t head_end;
	// where this process's last append or rewrite left the file, 0 when it has not written
	uoff_t written_offset;
	uint32_t written_last_uid;

	// The file differs from memory in more than new records at its end, so the next write must be
	// a rewrite.
	bool recreate:1;
	// True once the records have been read. initial_hdr_read can be true without it, when
	// maildir_uidlist_refresh_fast_init took the validity and the next UID from the index.
	bool initial_read:1;
	bool initial_hdr_read:1;
	bool initial_sync:1;
	bool retry_rewind:1;
	// a save that read from a position needs only the records after it
	bool tail_enough:1;
};

// A full synchronisation gathers what it sees in its own pool, records and files, and
// maildir_uidlist_swap puts them in place of the list's. A partial one leaves these three unset
// and changes the list itself.
struct maildir_uidlist_sync_ctx {
	struct maildir_uidlist *uidlist;
	enum maildir_uidlist_sync_flags sync_flags;

	pool_t record_pool;
	ARRAY_TYPE(maildir_uidlist_rec_p) records;
	struct hash_table *files;

	// Indexes into the records of the list: the first record not yet in the file and the first one
	// without a UID. UIDLIST_NO_POS until one is known.
	unsigned int first_unwritten_pos, first_nouid_pos;
	unsigned int new_files_count;
	unsigned int finish_change_counter;

	bool partial:1;
	// Cleared again when a partial synchronisation takes another name, so that
	// maildir_uidlist_sync_deinit knows it has to finish once more.
	bool finished:1;
	bool changed:1;
	bool failed:1;
	bool locked:1;
};

static struct mail_storage *uidlist_storage(struct maildir_uidlist *uidlist)
{
	return uidlist->ibox->box.storage;
}

static struct maildir_uidlist *
maildir_uidlist_alloc(struct index_mailbox *ibox, const char *temp_prefix)
{
	struct mailbox *box = &ibox->box;
	struct maildir_uidlist *uidlist = i_new(struct maildir_uidlist, 1);
	const char *control_dir =
		mailbox_list_get_path(box->storage->list, box->name,
				      MAILBOX_LIST_PATH_TYPE_CONTROL);

	uidlist->ibox = ibox;
	uidlist->fd = -1;
	uidlist->path = i_strconcat(control_dir, "/" MAILDIR_UIDLIST_NAME, NULL);
	uidlist->temp_prefix = i_strdup(temp_prefix);
	array_create(&uidlist->records, default_pool, 128);
	// Grown as files are read: a delivery into a small mailbox must not pay for touching a
	// table of thousands of slots.
	uidlist->files = hash_create(default_pool, default_pool, 0,
				     maildir_filename_base_hash, maildir_filename_base_cmp);
	uidlist->next_uid = 1;
	uidlist->hdr_extensions = str_new(default_pool, 128);

	uidlist->dotlock_settings.use_io_notify = true;
	uidlist->dotlock_settings.use_excl_lock =
		(box->storage->flags & MAIL_STORAGE_FLAG_DOTLOCK_USE_EXCL) != 0;
	uidlist->dotlock_settings.nfs_flush =
		(box->storage->flags & MAIL_STORAGE_FLAG_NFS_FLUSH_STORAGE) != 0;
	// Waiting lasts two seconds longer than it takes a lock to become stale, so a lock left behind
	// by a dead process can be overridden before the waiter gives up.
	uidlist->dotlock_settings.timeout = 120 + 2;
	uidlist->dotlock_settings.stale_timeout = 120;
	uidlist->dotlock_settings.temp_prefix = uidlist->temp_prefix;
	return uidlist;
}

struct maildir_uidlist *maildir_uidlist_init(struct maildir_mailbox *mbox)
{
	struct maildir_uidlist *uidlist =
		maildir_uidlist_alloc(&mbox->ibox, mbox->storage->temp_prefix);

	uidlist->mbox = mbox;
	return uidlist;
}

// mbox stays NULL in such a list. It therefore leaves the times in the maildir index header alone,
// and a failed lookup cannot start a directory scan.
struct maildir_uidlist *maildir_uidlist_init_readonly(struct index_mailbox *ibox)
{
	return maildir_uidlist_alloc(ibox, mailbox_list_get_temp_prefix(ibox->box.storage->list));
}

// Forgets the file and its offsets, while the records normally stay: the next read starts at
// offset 0 and skips UIDs up to last_seen_uid. A list opened from a position holds just the tail,
// so there last_seen_uid has to go back to 0 as well, or the missing head would be skipped for
// good.
static void maildir_uidlist_close(struct maildir_uidlist *uidlist)
{
	if (uidlist->fd != -1) {
		if (close(uidlist->fd) < 0)
			i_error("close(%s) failed: %m", uidlist->path);
		uidlist->fd = -1;
		uidlist->fd_ino = 0;
	}
	uidlist->last_read_offset = 0;
	uidlist->written_offset = 0;
	if (uidlist->head_uid != 0) {
		// the records of a file read from a position: the next read takes it all
		array_clear(&uidlist->records);
		hash_clear(uidlist->files, false);
		uidlist->last_seen_uid = 0;
		uidlist->head_uid = 0;
		uidlist->change_counter++;
	}
}

// The caller must have released its locks. A rewrite that is still pending is done here, under a
// lock of its own, before the file is closed.
void maildir_uidlist_deinit(struct maildir_uidlist **_uidlist)
{
	struct maildir_uidlist *uidlist = *_uidlist;

	i_assert(!maildir_uidlist_is_locked(uidlist));
	*_uidlist = NULL;
	(void)maildir_uidlist_update(uidlist);
	maildir_uidlist_close(uidlist);

	hash_destroy(&uidlist->files);
	if (uidlist->record_pool != NULL)
		pool_unref(&uidlist->record_pool);
	array_free(&uidlist->records);
	str_free(&uidlist->hdr_extensions);
	i_free(uidlist->temp_prefix);
	i_free(uidlist->path);
	i_free(uidlist);
}

static pool_t maildir_uidlist_record_pool(struct maildir_uidlist *uidlist, size_t size_hint)
{
	if (uidlist->record_pool == NULL) {
		// The hint counts just for the first call, which creates the pool. It is reduced by an
		// eighth and raised to at least 1024 before rounding: 8000 gives 7000, and 0 gives 1024.
		size_t size = nearest_power(I_MAX(size_hint - size_hint / 8, (size_t)1024));
		uidlist->record_pool = pool_alloconly_create("GROWING-uidlist record_pool", size);
	}
	return uidlist->record_pool;
}

/* Locking */

static int maildir_uidlist_lock_timeout(struct maildir_uidlist *uidlist, bool nonblock,
					bool refresh)
{
	struct mailbox *box = &uidlist->ibox->box;
	mode_t old_mask;
	int ret, saved_errno;

	// Returns 1 when locked, 0 when the wait ended without the lock and -1 on error. A nested call
	// does no refresh, because other processes must not change the file while the lock is held.
	if (uidlist->lock_count > 0) {
		uidlist->lock_count++;
		return 1;
	}
	for (unsigned int i = 0;; i++) {
		// The umask gives the dot-lock the permissions of the mailbox: a file_create_mode of 0660
		// makes it 0117. It is process-wide, so it is restored right after the call.
		old_mask = umask(0777 & ~box->file_create_mode);
		ret = file_dotlock_create(&uidlist->dotlock_settings, uidlist->path,
					  nonblock ? DOTLOCK_CREATE_FLAG_NONBLOCK :
					  (enum dotlock_create_flags)0, &uidlist->dotlock);
		saved_errno = errno;
		umask(old_mask);
		if (ret > 0)
			break;
		if (ret == 0) {
			mail_storage_set_error(box->storage, MAIL_ERROR_TEMP,
					       "Timeout while waiting for lock");
			return 0;
		}
		errno = saved_errno;
		// ENOENT means that the directory for the lock is missing. The attempt is repeated while
		// maildir_set_deleted returns false; a list without a maildir_mailbox cannot ask and fails
		// at once.
		if (errno != ENOENT || uidlist->mbox == NULL || i == MAILDIR_DELETE_RETRY_COUNT) {
			mail_storage_set_critical(box->storage, "file_dotlock_create(%s) failed: %m",
						  uidlist->path);
			return -1;
		}
		if (maildir_set_deleted(uidlist->mbox))
			return -1;
	}

	// The count is set before the refresh, so that the file is read under the lock and a failure
	// can go through the normal unlock.
	uidlist->lock_count = 1;
	if (refresh && maildir_uidlist_refresh(uidlist) < 0) {
		maildir_uidlist_unlock(uidlist);
		return -1;
	}
	return 1;
}

int maildir_uidlist_lock(struct maildir_uidlist *uidlist)
{
	return maildir_uidlist_lock_timeout(uidlist, false, true);
}

int maildir_uidlist_try_lock(struct maildir_uidlist *uidlist)
{
	return maildir_uidlist_lock_timeout(uidlist, true, true);
}

void maildir_uidlist_unlock(struct maildir_uidlist *uidlist)
{
	i_assert(uidlist->lock_count > 0);
	if (--uidlist->lock_count == 0)
		(void)file_dotlock_delete(&uidlist->dotlock);
}

bool maildir_uidlist_is_locked(struct maildir_uidlist *uidlist)
{
	return uidlist->lock_count > 0;
}

int maildir_uidlist_lock_touch(struct maildir_uidlist *uidlist)
{
	i_assert(maildir_uidlist_is_locked(uidlist));
	return file_dotlock_touch(uidlist->dotlock);
}

/* Reading */

static void ATTR_FORMAT(2, 3)
maildir_uidlist_set_corrupted(struct maildir_uidlist *uidlist, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	const char *reason = t_strdup_vprintf(fmt, args);
	va_end(args);
	// retry_rewind is set while a read that began mid-file is under way. The caller then starts
	// over from the beginning, and the message says so.
	if (uidlist->retry_rewind) {
		mail_storage_set_critical(uidlist_storage(uidlist),
			"Broken or unexpectedly changed file %s line %u: %s - "
			"re-reading from beginning", uidlist->path, uidlist->read_line_count, reason);
	} else {
		mail_storage_set_critical(uidlist_storage(uidlist), "Broken file %s line %u: %s",
					  uidlist->path, uidlist->read_line_count, reason);
	}
}

// A decimal number that fits 32 bits; *p is left after it.
static bool uidlist_parse_uint32(const char **p, uint32_t *num_r)
{
	// 64 bits leave room to test after each digit, before the value could wrap: 4294967295 is
	// accepted and 4294967296 is refused. On failure neither *p nor *num_r is changed.
	uint64_t num = 0;
	const char *s = *p;

	if (*s < '0' || *s > '9')
		return false;
	for (; *s >= '0' && *s <= '9'; s++) {
		num = num * 10 + (*s - '0');
		if (num > (uint32_t)-1)
			return false;
	}
	*p = s;
	*num_r = (uint32_t)num;
	return true;
}

static const char *skip_spaces(const char *p)
{
	while (*p == ' ')
		p++;
	return p;
}

// Notes the time and size of the file in the maildir index header, from which
// maildir_uidlist_refresh_fast_init sees that an unchanged list need not be read. When no time is
// recorded and the file has an older version, a rewrite is requested and the header stays as it
// is.
static void maildir_uidlist_update_hdr(struct maildir_uidlist *uidlist, const struct stat *st)
{
	struct maildir_index_header *mhdr;

	if (uidlist->mbox == NULL)
		return;
	mhdr = &uidlist->mbox->maildir_hdr;
	if (mhdr->uidlist_mtime == 0 && uidlist->version != UIDLIST_VERSION) {
		uidlist->recreate = true;
		return;
	}
	mhdr->uidlist_mtime = st->st_mtim.tv_sec;
	mhdr->uidlist_mtime_nsecs = st->st_mtim.tv_nsec;
	mhdr->uidlist_size = st->st_size;
}

// 1 ok, 0 corrupted.
static int maildir_uidlist_read_header(struct maildir_uidlist *uidlist, const char *line)
{
	uint32_t uid_validity = 0, next_uid = 0, num;
	unsigned int version;
	const char *p;

	uidlist->read_line_count = 1;
	if (line[0] < '0' || line[0] > '9' || line[1] != ' ') {
		maildir_uidlist_set_corrupted(uidlist, "Corrupted header (invalid version number)");
		return 0;
	}
	version = line[0] - '0';
	p = skip_spaces(line + 2);
	str_truncate(uidlist->hdr_extensions, 0);
	switch (version) {
	case 1:
		// A version 1 header is three plain numbers: "1 1234567 42" gives the validity 1234567 and
		// the next UID 42.
		if (!uidlist_parse_uint32(&p, &uid_validity) || *p != ' ' ||
		    !uidlist_parse_uint32((p = skip_spaces(p), &p), &next_uid)) {
			maildir_uidlist_set_corrupted(uidlist, "Corrupted header (version 1)");
			return 0;
		}
		// With an unchanged validity, a lower next UID would hand out numbers that are already in
		// use.
		if (uid_validity == uidlist->uid_validity && next_uid < uidlist->next_uid) {
			maildir_uidlist_set_corrupted(uidlist, "next_uid was lowered (v1, %u -> %u)",
						      uidlist->next_uid, next_uid);
			return 0;
		}
		break;
	case UIDLIST_VERSION:
		// Fields are separated by spaces and their first character is the key, so they may come in
		// any order. A malformed number becomes 0, which the range check below refuses. Unknown
		// fields are collected for the next rewrite.
		while (*p != '\0') {
			const char *end = strchr(p, ' ');
			if (end == NULL)
				end = p + strlen(p);
			const char *value = p + 1;

			switch (*p) {
			case MAILDIR_UIDLIST_HDR_EXT_UID_VALIDITY:
				if (!uidlist_parse_uint32(&value, &num) || value != end)
					num = 0;
				uid_validity = num;
				break;
			case MAILDIR_UIDLIST_HDR_EXT_NEXT_UID:
				if (!uidlist_parse_uint32(&value, &num) || value != end)
					num = 0;
				next_uid = num;
				break;
			default:
				if (str_len(uidlist->hdr_extensions) > 0)
					str_append_c(uidlist->hdr_extensions, ' ');
				str_append_n(uidlist->hdr_extensions, p, end - p);
				break;
			}
			p = skip_spaces(end);
		}
		break;
	default:
		maildir_uidlist_set_corrupted(uidlist, "Unsupported version %u", version);
		return 0;
	}
	// The values are stored after this check, so a bad header leaves the previous version,
	// validity and next UID in place.
	if (uid_validity == 0 || next_uid == 0 || next_uid > MAIL_INDEX_MAX_NEXT_UID) {
		maildir_uidlist_set_corrupted(uidlist,
			"Broken header (uidvalidity = %u, next_uid=%u)", uid_validity, next_uid);
		return 0;
	}
	uidlist->version = version;
	uidlist->uid_validity = uid_validity;
	uidlist->next_uid = next_uid;
	return 1;
}

// Index of the first record whose UID is not below uid, or the number of records when there is
// none. For the UIDs 3, 5 and 9, asking for 5 gives 1, for 6 gives 2 and for 10 gives 3. A caller
// that needs an exact match has to compare the UID of the record found.
static unsigned int
maildir_uidlist_records_find(const ARRAY_TYPE(maildir_uidlist_rec_p) *records, uint32_t uid)
{
	unsigned int count;
	struct maildir_uidlist_rec *const *recs = array_get(records, &count);
	auto it = std::lower_bound(recs, recs + count, uid,
		[](const struct maildir_uidlist_rec *rec, uint32_t u) { return rec->uid < u; });
	return it - recs;
}

// Records read from the file go before the ones still waiting for a UID.
static void maildir_uidlist_records_add(struct maildir_uidlist *uidlist,
					struct maildir_uidlist_rec *rec)
{
	unsigned int pos = maildir_uidlist_records_find(&uidlist->records, rec->uid);

	array_insert(&uidlist->records, pos, &rec, 1);
}

static unsigned char *uidlist_memdup(pool_t pool, const void *data, size_t size)
{
	unsigned char *mem = (unsigned char *)p_malloc(pool, size);

	memcpy(mem, data, size);
	return mem;
}

// Extensions are NUL-terminated strings one after the other, closed by an empty string. For "ab"
// and "c" the loop stops after 5 bytes, and 6 are copied to include the closing NUL.
static unsigned char *uidlist_ext_dup(pool_t pool, const unsigned char *ext)
{
	const unsigned char *p = ext;

	if (ext == NULL)
		return NULL;
	while (*p != '\0')
		p += strlen((const char *)p) + 1;
	return uidlist_memdup(pool, ext, p - ext + 1);
}

// 1 ok, 0 corrupted.
static int maildir_uidlist_read_record(struct maildir_uidlist *uidlist, const char *line)
{
	struct maildir_uidlist_rec *rec, *old;
	const char *p = line, *name;
	buffer_t *ext = NULL;
	uint32_t uid;

	uidlist->read_records_count++;
	uidlist->read_line_count++;

	if (!uidlist_parse_uint32(&p, &uid) || uid == 0 || uid > MAIL_INDEX_MAX_UID || *p != ' ') {
		maildir_uidlist_set_corrupted(uidlist, "Invalid data: %s", line);
		return 0;
	}
	// Tested before known records are skipped, so the order is checked for those lines too.
	if (uid <= uidlist->prev_read_uid) {
		maildir_uidlist_set_corrupted(uidlist, "UIDs not ordered (%u >= %u)",
					      uid, uidlist->prev_read_uid);
		return 0;
	}
	uidlist->prev_read_uid = uid;
	// Reading from the start again meets records that are already in memory. With last_seen_uid at
	// 40, the line of UID 38 is accepted but changes nothing, so that record keeps its flags and
	// current file name, while UID 41 is added.
	if (uid <= uidlist->last_seen_uid)
		return 1;
	uidlist->last_seen_uid = uid;
	// In version 3 this is no error: records are appended without touching the header, and
	// maildir_uidlist_update_read raises next_uid afterwards.
	if (uidlist->version == 1 && uid >= uidlist->next_uid) {
		maildir_uidlist_set_corrupted(uidlist, "UID larger than next_uid (%u >= %u)",
					      uid, uidlist->next_uid);
		return 0;
	}

	p = skip_spaces(p);
	if (uidlist->version == 1) {
		// an empty name would be written back as a line no reader accepts
		if (*p == '\0') {
			maildir_uidlist_set_corrupted(uidlist, "Invalid data: %s", line);
			return 0;
		}
		name = p;
	} else {
		// Version 3 has space-separated fields before the name, and a colon at the start of a word
		// ends them. In "12 Xab :name" the field is "Xab" and everything after the colon is the
		// name, which may therefore contain spaces and further colons.
		ext = buffer_create_dynamic(pool_datastack_create(), 64);
		while (*p != ':' && *p != '\0') {
			const char *end = strchr(p, ' ');
			if (end == NULL)
				end = p + strlen(p);
			buffer_append(ext, p, end - p);
			buffer_append_c(ext, '\0');
			p = skip_spaces(end);
		}
		if (*p != ':' || p[1] == '\0') {
			maildir_uidlist_set_corrupted(uidlist, "Invalid extended fields: %s", line);
			return 0;
		}
		name = p + 1;
	}
	// Names are joined to a directory path later on, and with a slash the result would point
	// somewhere else.
	if (strchr(name, '/') != NULL) {
		mail_storage_set_critical(uidlist_storage(uidlist),
					  "%s: Broken filename at line %u: %s", uidlist->path,
					  uidlist->read_line_count, name);
		return 0;
	}

	pool_t pool = maildir_uidlist_record_pool(uidlist, 0);
	old = (struct maildir_uidlist_rec *)hash_lookup(uidlist->files, name);
	// The later line wins. The old record has to leave the array before its UID changes, since
	// that UID is what finds its position. The file still holds both lines, hence the rewrite.
	if (old != NULL) {
		i_warning("%s: Duplicate file entry at line %u: %s (uid %u -> %u)",
			  uidlist->path, uidlist->read_line_count, name, old->uid, uid);
		unsigned int idx = maildir_uidlist_records_find(&uidlist->records, old->uid);
		i_assert(idx < array_count(&uidlist->records) &&
			 *array_idx(&uidlist->records, idx) == old);
		array_delete(&uidlist->records, idx, 1);
		hash_remove(uidlist->files, name);
		uidlist->recreate = true;
		rec = old;
	} else {
		rec = p_new(pool, struct maildir_uidlist_rec, 1);
	}
	rec->uid = uid;
	// The line alone does not prove that the file exists. The flag is removed when a
	// synchronisation sees the name.
	rec->flags = MAILDIR_UIDLIST_REC_FLAG_NONSYNCED;
	rec->filename = p_strdup(pool, name);
	if (ext != NULL && ext->used > 0) {
		buffer_append_c(ext, '\0');
		rec->extensions = uidlist_memdup(pool, ext->data, ext->used);
	} else {
		rec->extensions = NULL;
	}
	hash_insert(uidlist->files, rec->filename, rec);
	maildir_uidlist_records_add(uidlist, rec);
	return 1;
}

// 1 opened, 0 missing, -1 error.
static int maildir_uidlist_open(struct maildir_uidlist *uidlist)
{
	// Opened for writing as well, because maildir_uidlist_append uses the same descriptor.
	uidlist->fd = nfs_safe_open(uidlist->path, O_RDWR);
	if (uidlist->fd != -1)
		return 1;
	if (errno == ENOENT)
		return 0;
	mail_storage_set_critical(uidlist_storage(uidlist), "open(%s) failed: %m", uidlist->path);
	return -1;
}

// 1 read, 0 corrupted or missing, -1 error; *retry_r when the caller should try again.
static int maildir_uidlist_update_read(struct maildir_uidlist *uidlist, bool *retry_r,
				       bool try_retry)
{
	struct mail_storage *storage = uidlist_storage(uidlist);
	struct istream *input;
	struct stat st;
	// Kept to notice a file whose next UID is lower than the one this process already knew.
	uint32_t orig_next_uid = uidlist->next_uid;
	const char *line;
	int ret;

	*retry_r = false;
	if (uidlist->fd == -1) {
		if ((ret = maildir_uidlist_open(uidlist)) <= 0)
			return ret;
		uidlist->last_read_offset = 0;
	}
	if (fstat(uidlist->fd, &st) < 0) {
		if (errno == ESTALE && try_retry) {
			maildir_uidlist_close(uidlist);
			*retry_r = true;
			return -1;
		}
		mail_storage_set_critical(storage, "fstat(%s) failed: %m", uidlist->path);
		return -1;
	}
	(void)maildir_uidlist_record_pool(uidlist, st.st_size);

	if (st.st_size == 0) {
		// an empty file is deleted like a corrupted one, without a message
		maildir_uidlist_close(uidlist);
		if (unlink(uidlist->path) < 0 && errno != ENOENT)
			mail_storage_set_critical(storage, "unlink(%s) failed: %m", uidlist->path);
		return 0;
	}

	// Reading resumes where the last read ended, so appended records are taken without going
	// through the whole file again. Taking the header is left out in that case.
	input = i_stream_create_fd(uidlist->fd, UIDLIST_MAX_LINE_LENGTH, false);
	i_stream_seek(input, uidlist->last_read_offset);
	uidlist->prev_read_uid = 0;
	uidlist->read_records_count = 0;
	uidlist->change_counter++;

	ret = 1;
	if (uidlist->last_read_offset == 0) {
		// a file begins with a whole header line, or it is not yet there to read
		line = i_stream_read_next_line(input);
		if (line == NULL)
			ret = input->stream_errno != 0 ? -1 : 2;
		else
			ret = maildir_uidlist_read_header(uidlist, line);
	}
	if (ret == 1) {
		while ((line = i_stream_read_next_line(input)) != NULL) {
			T_BEGIN {
				ret = maildir_uidlist_read_record(uidlist, line);
			} T_END;
			if (ret == 0)
				break;
		}
		if (ret > 0 && input->stream_errno != 0)
			ret = -1;
	}

	// ESTALE means that the file was replaced on the server while it was open here. Closing it and
	// asking for a retry opens the new one.
	if (ret < 0) {
		errno = input->stream_errno;
		if (errno == ESTALE && try_retry) {
			maildir_uidlist_close(uidlist);
			*retry_r = true;
		} else {
			mail_storage_set_critical(storage, "read(%s) failed: %m", uidlist->path);
		}
	} else if (ret == 0) {
		// A bad line in a read that began mid-file may come from an offset that no longer fits the
		// content. Closing resets the offset, so the next pass reads from the start with
		// retry_rewind off, and damage found then is taken as real.
		if (uidlist->retry_rewind && try_retry) {
			maildir_uidlist_close(uidlist);
			*retry_r = true;
		} else {
			maildir_uidlist_close(uidlist);
			if (unlink(uidlist->path) < 0 && errno != ENOENT)
				mail_storage_set_critical(storage, "unlink(%s) failed: %m",
							  uidlist->path);
			// the records read before the damage keep their UIDs in the file
			// written next, and new ones go past them
			if (uidlist->prev_read_uid != 0) {
				if (uidlist->next_uid <= uidlist->prev_read_uid)
					uidlist->next_uid = uidlist->prev_read_uid + 1;
				uidlist->recreate = true;
			}
		}
	} else if (ret == 2) {
		// only a header still being written: nothing to take yet
		ret = 0;
	} else {
		// Appends leave the header alone, so its next UID can lag behind: a header with 10 and
		// records up to 14 gives 15.
		if (uidlist->next_uid <= uidlist->prev_read_uid)
			uidlist->next_uid = uidlist->prev_read_uid + 1;
		// Going back would give one UID to two messages. The known value stays in force and the
		// rewrite brings it into the header.
		if (uidlist->next_uid < orig_next_uid) {
			mail_storage_set_critical(storage, "%s: next_uid was lowered (%u -> %u)",
						  uidlist->path, orig_next_uid, uidlist->next_uid);
			uidlist->next_uid = orig_next_uid;
			uidlist->recreate = true;
		}
		// The size is the one from before the read, so lines added meanwhile show up as a change
		// next time. The offset comes from the stream and stays in front of a last line that has
		// no line end yet.
		uidlist->fd_dev = st.st_dev;
		uidlist->fd_ino = st.st_ino;
		uidlist->fd_size = st.st_size;
		uidlist->last_read_offset = input->v_offset;
		maildir_uidlist_update_hdr(uidlist, &st);
	}
	i_stream_destroy(&input);
	return ret;
}

// 1 the file must be read, 0 unchanged or missing, -1 error.
static int maildir_uidlist_has_changed(struct maildir_uidlist *uidlist)
{
	struct mail_storage *storage = uidlist_storage(uidlist);
	struct stat st;

	// Attributes cached by the NFS client could hide a change that another host made.
	if (uidlist->dotlock_settings.nfs_flush)
		nfs_flush_attr_cache_unlocked(uidlist->path);
	if (nfs_safe_stat(uidlist->path, &st) < 0) {
		if (errno == ENOENT)
			return 0;
		mail_storage_set_critical(storage, "stat(%s) failed: %m", uidlist->path);
		return -1;
	}
	if (st.st_ino != uidlist->fd_ino || st.st_dev != uidlist->fd_dev) {
		// rewritten by another process
		maildir_uidlist_close(uidlist);
		return 1;
	}
	// With NFS flushing, the size is taken from the open descriptor, and ESTALE there means the
	// same as a new inode: close the file and read it again.
	if (uidlist->dotlock_settings.nfs_flush) {
		if (fstat(uidlist->fd, &st) < 0) {
			if (errno == ESTALE) {
				maildir_uidlist_close(uidlist);
				return 1;
			}
			mail_storage_set_critical(storage, "fstat(%s) failed: %m", uidlist->path);
			return -1;
		}
	}
	return st.st_size == uidlist->fd_size ? 0 : 1;
}

int maildir_uidlist_refresh(struct maildir_uidlist *uidlist)
{
	bool retry;
	int ret;

	// A file that is unchanged, or that is missing although it was open, returns 0 here and the
	// records in memory stay in use.
	if (uidlist->fd != -1) {
		ret = maildir_uidlist_has_changed(uidlist);
		if (ret <= 0)
			return ret;
	}
	for (unsigned int i = 0;; i++) {
		// Evaluated for each pass: after a failed mid-file read the file has been closed and the
		// offset is 0, so the next pass is no longer a candidate for rewinding.
		uidlist->retry_rewind = uidlist->last_read_offset != 0;
		ret = maildir_uidlist_update_read(uidlist, &retry,
						  i < UIDLIST_ESTALE_RETRY_COUNT);
		if (!retry)
			break;
	}
	uidlist->retry_rewind = false;
	// A missing file counts as read too, so that a new mailbox starts with an empty list.
	if (ret >= 0) {
		uidlist->initial_read = true;
		uidlist->initial_hdr_read = true;
	}
	return ret;
}

int maildir_uidlist_refresh_fast_init(struct maildir_uidlist *uidlist)
{
	struct maildir_mailbox *mbox = uidlist->mbox;
	struct stat st;

	// The shortcut needs the index view and the maildir index header, and it makes sense just for
	// a file that has not been opened yet.
	if (uidlist->fd != -1 || mbox == NULL || mbox->ibox.view == NULL)
		return maildir_uidlist_refresh(uidlist);
	if (nfs_safe_stat(uidlist->path, &st) < 0) {
		if (errno != ENOENT) {
			mail_storage_set_critical(uidlist_storage(uidlist), "stat(%s) failed: %m",
						  uidlist->path);
			return -1;
		}
		return maildir_uidlist_refresh(uidlist);
	}
	const struct maildir_index_header *mhdr = &mbox->maildir_hdr;
	// The header holds 32-bit values, so a larger size could match by its low bits and is
	// excluded. A recorded time of 0 means that nothing has been noted.
	if (st.st_size < 0xffffffffLL && (uint32_t)st.st_mtim.tv_sec == mhdr->uidlist_mtime &&
	    (uint32_t)st.st_mtim.tv_nsec == mhdr->uidlist_mtime_nsecs &&
	    (uint32_t)st.st_size == mhdr->uidlist_size && mhdr->uidlist_mtime != 0) {
		const struct mail_index_header *hdr = mail_index_get_header(mbox->ibox.view);

		// Two numbers are taken from the index and no records. initial_read stays false, so the
		// first lookup still reads the file.
		uidlist->uid_validity = hdr->uid_validity;
		uidlist->next_uid = hdr->next_uid;
		uidlist->initial_hdr_read = true;
		return 1;
	}
	return maildir_uidlist_refresh(uidlist);
}

// Reads the line of at most UIDLIST_MAX_LINE_LENGTH bytes that ends at end (NUL-terminated
// without its LF, data stack); NULL when there is none.
static const char *maildir_uidlist_pread_line_before(struct maildir_uidlist *uidlist,
						     uoff_t end)
{
	// For an end of 10000 this reads the bytes from 5904 up to 9999. The last of them must be a
	// line feed, otherwise the position is not at the end of a line.
	size_t size = I_MIN(end, (uoff_t)UIDLIST_MAX_LINE_LENGTH);
	char *buf = (char *)t_malloc(size + 1);
	ssize_t ret = pread(uidlist->fd, buf, size, end - size);

	if (ret != (ssize_t)size || size == 0 || buf[size - 1] != '\n')
		return NULL;
	buf[size - 1] = '\0';
	const char *lf = (const char *)memrchr(buf, '\n', size - 1);
	// Without an earlier line feed, the line is complete just when the read began at offset 0;
	// otherwise it is longer than the limit.
	if (lf == NULL)
		return end == size ? buf : NULL;
	return lf + 1;
}

// 1 the open file is the one pos names and the list now stands at its offset, 0 it is not,
// -1 error.
static int maildir_uidlist_open_at(struct maildir_uidlist *uidlist,
				   const struct maildir_uidlist_position *pos)
{
	struct mail_storage *storage = uidlist_storage(uidlist);
	struct stat st;
	uint32_t uid;
	int ret;

	if ((ret = maildir_uidlist_open(uidlist)) <= 0)
		return ret;
	if (fstat(uidlist->fd, &st) < 0) {
		mail_storage_set_critical(storage, "fstat(%s) failed: %m", uidlist->path);
		return -1;
	}
	// A different inode means that the file was rewritten, and a shorter one was cut. In both
	// cases the offset says nothing about the present content.
	if ((uint64_t)st.st_dev != pos->dev || (uint64_t)st.st_ino != pos->ino ||
	    (uoff_t)st.st_size < pos->offset)
		return 0;

	char hdr[UIDLIST_MAX_LINE_LENGTH + 1];
	ssize_t size = pread(uidlist->fd, hdr, sizeof(hdr) - 1, 0);
	if (size <= 0)
		return 0;
	hdr[size] = '\0';
	char *lf = strchr(hdr, '\n');
	// The header line must end before the position, and just the current version is accepted;
	// other files are read in the normal way.
	if (lf == NULL || (uoff_t)(lf + 1 - hdr) >= pos->offset || hdr[0] != '0' + UIDLIST_VERSION)
		return 0;
	*lf = '\0';
	if (maildir_uidlist_read_header(uidlist, hdr) <= 0 ||
	    uidlist->uid_validity != pos->uid_validity)
		return 0;
	// The line that ends at the offset must begin with the recorded UID. This ties the position to
	// the content and not just to the identity of the file.
	const char *line = maildir_uidlist_pread_line_before(uidlist, pos->offset);
	if (line == NULL || !uidlist_parse_uint32(&line, &uid) || uid != pos->last_uid ||
	    uid > MAIL_INDEX_MAX_UID || *line != ' ')
		return 0;

	(void)maildir_uidlist_record_pool(uidlist, st.st_size - pos->offset);
	uidlist->fd_dev = st.st_dev;
	uidlist->fd_ino = st.st_ino;
	// This is the offset and not the real size. If records follow the position, the sizes differ
	// and the next refresh reads them.
	uidlist->fd_size = pos->offset;
	uidlist->last_read_offset = pos->offset;
	uidlist->last_seen_uid = pos->last_uid;
	// Marks the records up to this UID as unread. maildir_uidlist_read_head takes them from the
	// part before head_end when one of them is needed.
	uidlist->head_uid = pos->last_uid;
	uidlist->head_end = pos->offset;
	if (uidlist->next_uid <= pos->last_uid)
		uidlist->next_uid = pos->last_uid + 1;
	uidlist->initial_read = true;
	uidlist->initial_hdr_read = true;
	maildir_uidlist_update_hdr(uidlist, &st);
	return 1;
}

int maildir_uidlist_refresh_from(struct maildir_uidlist *uidlist,
				 const struct maildir_uidlist_position *pos)
{
	int ret;

	// A position is of use just for the first read of a list that belongs to a maildir_mailbox. In
	// the other cases the normal refresh does the work.
	if (pos == NULL || pos->last_uid == 0 || uidlist->fd != -1 || uidlist->initial_read ||
	    uidlist->mbox == NULL)
		return maildir_uidlist_refresh(uidlist);
	T_BEGIN {
		ret = maildir_uidlist_open_at(uidlist, pos);
	} T_END;
	if (ret <= 0) {
		// The check may have taken values from a header before it refused the file. They go back
		// to their initial state, or the full read that follows would measure the next UID against
		// them.
		maildir_uidlist_close(uidlist);
		uidlist->version = 0;
		uidlist->uid_validity = 0;
		uidlist->next_uid = 1;
		str_truncate(uidlist->hdr_extensions, 0);
		return ret < 0 ? -1 : maildir_uidlist_refresh(uidlist);
	}
	uidlist->tail_enough = true;
	ret = maildir_uidlist_refresh(uidlist);
	return ret < 0 ? -1 : 1;
}

// Ends the state in which the tail alone will do: functions that test the flag read the head first
// from now on.
void maildir_uidlist_refresh_from_end(struct maildir_uidlist *uidlist)
{
	uidlist->tail_enough = false;
}

uint32_t maildir_uidlist_get_head_uid(struct maildir_uidlist *uidlist)
{
	return uidlist->head_uid;
}

// Gives a position just after this process has written the file. maildir_uidlist_sync_init and
// closing the file reset the offset, so an older position is not handed out again.
bool maildir_uidlist_get_position(struct maildir_uidlist *uidlist,
				  struct maildir_uidlist_position *pos_r)
{
	if (uidlist->fd == -1 || uidlist->written_offset == 0)
		return false;
	memset(pos_r, 0, sizeof(*pos_r));
	pos_r->dev = uidlist->fd_dev;
	pos_r->ino = uidlist->fd_ino;
	pos_r->offset = uidlist->written_offset;
	pos_r->uid_validity = uidlist->uid_validity;
	pos_r->last_uid = uidlist->written_last_uid;
	return true;
}

// Reads the records before the position a save started from; -1 when they cannot be had
// as they were (the file changed under the lock).
static int maildir_uidlist_read_head(struct maildir_uidlist *uidlist)
{
	struct mail_storage *storage = uidlist_storage(uidlist);
	// Set to 0 for the read, as maildir_uidlist_read_record would otherwise skip the whole head as
	// already known. Afterwards the larger of the two values is put back.
	uint32_t last_seen_uid = uidlist->last_seen_uid;
	const char *line;
	int ret = 1;

	if (uidlist->head_uid == 0)
		return 0;
	struct istream *input = i_stream_create_fd(uidlist->fd, UIDLIST_MAX_LINE_LENGTH, false);
	uidlist->last_seen_uid = 0;
	uidlist->prev_read_uid = 0;
	uidlist->read_line_count = 1;
	// the header was taken when the position was checked
	if (i_stream_read_next_line(input) == NULL)
		ret = 0;
	// Stops at head_end, because the records after it are already in memory. The new ones are
	// inserted in front of them by UID.
	while (ret > 0 && input->v_offset < uidlist->head_end &&
	       (line = i_stream_read_next_line(input)) != NULL) T_BEGIN {
		ret = maildir_uidlist_read_record(uidlist, line);
	} T_END;
	// Besides a read error, the head is refused unless the read ended exactly at head_end with
	// head_uid as its last UID. Other results mean that the bytes before the position have
	// changed.
	if (ret > 0 && input->stream_errno != 0) {
		errno = input->stream_errno;
		mail_storage_set_critical(storage, "read(%s) failed: %m", uidlist->path);
		ret = -1;
	} else if (ret >= 0 && (input->v_offset != uidlist->head_end ||
				uidlist->prev_read_uid != uidlist->head_uid)) {
		if (ret > 0)
			maildir_uidlist_set_corrupted(uidlist, "changed before offset %llu",
						      (unsigned long long)uidlist->head_end);
		ret = -1;
	}
	i_stream_destroy(&input);
	uidlist->last_seen_uid = I_MAX(last_seen_uid, uidlist->last_seen_uid);
	if (ret <= 0) {
		// never taken for the whole list: the next read starts over
		maildir_uidlist_close(uidlist);
		uidlist->initial_read = false;
		return -1;
	}
	uidlist->head_uid = 0;
	uidlist->change_counter++;
	return 0;
}

/* Lookups */

static void maildir_uidlist_read_once(struct maildir_uidlist *uidlist)
{
	if (!uidlist->initial_read)
		(void)maildir_uidlist_refresh(uidlist);
}

static struct maildir_uidlist_rec *
maildir_uidlist_lookup_rec(struct maildir_uidlist *uidlist, uint32_t uid)
{
	unsigned int idx;

	maildir_uidlist_read_once(uidlist);
	// A UID from the unread head cannot be in records yet. When no head is missing, head_uid is 0
	// and the call is skipped for real UIDs.
	if (uid <= uidlist->head_uid)
		(void)maildir_uidlist_read_head(uidlist);
	idx = maildir_uidlist_records_find(&uidlist->records, uid);
	if (idx == array_count(&uidlist->records))
		return NULL;
	struct maildir_uidlist_rec *rec = *array_idx(&uidlist->records, idx);
	return rec->uid == uid ? rec : NULL;
}

const char *maildir_uidlist_lookup_nosync(struct maildir_uidlist *uidlist, uint32_t uid,
					  enum maildir_uidlist_rec_flag *flags_r)
{
	struct maildir_uidlist_rec *rec = maildir_uidlist_lookup_rec(uidlist, uid);

	if (rec == NULL)
		return NULL;
	*flags_r = rec->flags;
	return rec->filename;
}

const char *maildir_uidlist_lookup(struct maildir_uidlist *uidlist, uint32_t uid,
				   enum maildir_uidlist_rec_flag *flags_r)
{
	const char *fname = maildir_uidlist_lookup_nosync(uidlist, uid, flags_r);

	if (fname != NULL)
		return fname;
	// With no open list file there is nothing to refresh, so the directories are scanned for the
	// message. Otherwise a refresh is enough to pick up records that another process appended.
	if (uidlist->fd == -1) {
		if (uidlist->mbox == NULL || maildir_storage_sync_force(uidlist->mbox, uid) < 0)
			return NULL;
	} else if (maildir_uidlist_refresh(uidlist) < 0) {
		return NULL;
	}
	return maildir_uidlist_lookup_nosync(uidlist, uid, flags_r);
}

const char *maildir_uidlist_lookup_ext(struct maildir_uidlist *uidlist, uint32_t uid,
				       char key)
{
	struct maildir_uidlist_rec *rec = maildir_uidlist_lookup_rec(uidlist, uid);

	if (rec == NULL || rec->extensions == NULL)
		return NULL;
	// The first byte of a string is its key. The result points into the record, just after the
	// key, so a field without a value gives an empty string and not NULL.
	for (const unsigned char *p = rec->extensions; *p != '\0';
	     p += strlen((const char *)p) + 1) {
		if (*p == (unsigned char)key)
			return (const char *)p + 1;
	}
	return NULL;
}

const char *maildir_uidlist_get_full_filename(struct maildir_uidlist *uidlist,
					      const char *name)
{
	(void)maildir_uidlist_read_head(uidlist);
	const struct maildir_uidlist_rec *rec =
		(const struct maildir_uidlist_rec *)hash_lookup(uidlist->files, name);

	return rec == NULL ? NULL : rec->filename;
}

bool maildir_uidlist_get_uid(struct maildir_uidlist *uidlist, const char *name,
			     uint32_t *uid_r)
{
	(void)maildir_uidlist_read_head(uidlist);
	const struct maildir_uidlist_rec *rec =
		(const struct maildir_uidlist_rec *)hash_lookup(uidlist->files, name);

	// For a file that was added but not numbered yet, the call succeeds and *uid_r is
	// UIDLIST_NO_UID.
	if (rec == NULL)
		return false;
	*uid_r = rec->uid;
	return true;
}

void maildir_uidlist_set_ext(struct maildir_uidlist *uidlist, uint32_t uid, char key,
			     const char *value)
{
	struct maildir_uidlist_rec *rec = maildir_uidlist_lookup_rec(uidlist, uid);

	// The record may have been appended by another process, so the list is refreshed once before
	// the call gives up without a change.
	if (rec == NULL) {
		if (maildir_uidlist_refresh(uidlist) < 0)
			return;
		rec = maildir_uidlist_lookup_rec(uidlist, uid);
		if (rec == NULL)
			return;
	}

	T_BEGIN {
		buffer_t *buf = buffer_create_dynamic(pool_datastack_create(), 128);

		if (rec->extensions != NULL) {
			// Fields with other keys are copied in their order and the new value goes to the end.
			// A NULL value thus removes the field, and when none is left the record gets NULL
			// instead of an empty list.
			for (const unsigned char *p = rec->extensions; *p != '\0';) {
				size_t len = strlen((const char *)p) + 1;
				if (*p != (unsigned char)key)
					buffer_append(buf, p, len);
				p += len;
			}
		}
		if (value != NULL) {
			buffer_append_c(buf, key);
			buffer_append(buf, value, strlen(value) + 1);
		}
		buffer_append_c(buf, '\0');
		rec->extensions = buf->used == 1 ? NULL :
			uidlist_memdup(maildir_uidlist_record_pool(uidlist, 0),
						  buf->data, buf->used);
	} T_END;
	// An extension belongs to a line inside the file, which an append cannot change.
	uidlist->recreate = true;
}

uint32_t maildir_uidlist_get_uid_validity(struct maildir_uidlist *uidlist)
{
	return uidlist->uid_validity;
}

void maildir_uidlist_set_uid_validity(struct maildir_uidlist *uidlist, uint32_t uid_validity)
{
	i_assert(uid_validity != 0);
	uidlist->uid_validity = uid_validity;
}

uint32_t maildir_uidlist_get_next_uid(struct maildir_uidlist *uidlist)
{
	// 0 stands for not known yet; it is no valid next UID.
	return !uidlist->initial_hdr_read ? 0 : uidlist->next_uid;
}

void maildir_uidlist_set_next_uid(struct maildir_uidlist *uidlist, uint32_t next_uid,
				  bool force)
{
	// Without force the value can just go up, so that UIDs already given out are not used again.
	// The rewrite is needed because the number is stored in the header.
	if (uidlist->next_uid < next_uid || force) {
		i_assert(next_uid != 0);
		uidlist->next_uid = next_uid;
		uidlist->recreate = true;
	}
}

void maildir_uidlist_add_flags(struct maildir_uidlist *uidlist, const char *name,
			       enum maildir_uidlist_rec_flag flags)
{
	// While the tail is enough, the head is left unread, so name must then belong to a record
	// after the position; otherwise the assertion below fails.
	if (!uidlist->tail_enough)
		(void)maildir_uidlist_read_head(uidlist);
	struct maildir_uidlist_rec *rec =
		(struct maildir_uidlist_rec *)hash_lookup(uidlist->files, name);

	i_assert(rec != NULL);
	rec->flags |= flags;
}

/* Iteration */

static void maildir_uidlist_iter_update(struct maildir_uidlist_iter_ctx *ctx)
{
	unsigned int count;
	struct maildir_uidlist_rec *const *recs = array_get(&ctx->uidlist->records, &count);

	ctx->next = recs;
	ctx->end = recs + count;
	ctx->change_counter = ctx->uidlist->change_counter;
}

struct maildir_uidlist_iter_ctx *maildir_uidlist_iter_init(struct maildir_uidlist *uidlist)
{
	if (!uidlist->tail_enough)
		(void)maildir_uidlist_read_head(uidlist);
	struct maildir_uidlist_iter_ctx *ctx = i_new(struct maildir_uidlist_iter_ctx, 1);

	ctx->uidlist = uidlist;
	maildir_uidlist_iter_update(ctx);
	return ctx;
}

bool maildir_uidlist_iter_next(struct maildir_uidlist_iter_ctx *ctx, uint32_t *uid_r,
			       enum maildir_uidlist_rec_flag *flags_r, const char **filename_r)
{
	// The array may have been moved or replaced since the last step, which makes the two pointers
	// useless. Iteration goes on with the first UID above the last one returned: after UID 7 it
	// looks for 8.
	if (ctx->change_counter != ctx->uidlist->change_counter) {
		maildir_uidlist_iter_update(ctx);
		ctx->next += maildir_uidlist_records_find(&ctx->uidlist->records,
							  ctx->prev_uid + 1);
	}
	if (ctx->next == ctx->end)
		return false;

	const struct maildir_uidlist_rec *rec = *ctx->next++;
	// Records without a UID exist just between adding files and assign_uids, and an iteration must
	// not run in that time.
	i_assert(rec->uid != UIDLIST_NO_UID);
	ctx->prev_uid = rec->uid;
	*uid_r = rec->uid;
	*flags_r = rec->flags;
	*filename_r = rec->filename;
	return true;
}

void maildir_uidlist_iter_deinit(struct maildir_uidlist_iter_ctx **_ctx)
{
	i_free(*_ctx);
	*_ctx = NULL;
}

/* Writing */

static int maildir_uidlist_write_fd(struct maildir_uidlist *uidlist, int fd, const char *path,
				    unsigned int first_idx, uoff_t *file_size_r)
{
	struct mail_storage *storage = uidlist_storage(uidlist);
	struct maildir_uidlist_rec *const *recs;
	struct ostream *output;
	unsigned int i, count;
	string_t *str;

	// The stream starts at the current position of the descriptor, so the caller has to place it.
	// Offset 0 means a new file and gets a header, while an append begins further on.
	output = o_stream_create_fd_file(fd, (uoff_t)-1, false);
	o_stream_cork(output);
	str = t_str_new(512);
	if (output->offset == 0) {
		i_assert(first_idx == 0);
		i_assert(uidlist->uid_validity != 0 && uidlist->next_uid != 0);
		uidlist->version = UIDLIST_VERSION;
		str_printfa(str, "%u %c%u %c%u", UIDLIST_VERSION,
			    MAILDIR_UIDLIST_HDR_EXT_UID_VALIDITY, uidlist->uid_validity,
			    MAILDIR_UIDLIST_HDR_EXT_NEXT_UID, uidlist->next_uid);
		if (str_len(uidlist->hdr_extensions) > 0) {
			str_append_c(str, ' ');
			str_append_str(str, uidlist->hdr_extensions);
		}
		str_append_c(str, '\n');
		o_stream_send(output, str_data(str), str_len(str));
	}

	recs = array_get(&uidlist->records, &count);
	i_assert(first_idx <= count);
	for (i = first_idx; i < count; i++) {
		const struct maildir_uidlist_rec *rec = recs[i];

		i_assert(rec->uid != UIDLIST_NO_UID);
		// Lines written count like lines read, so that the share of stale lines stays right after
		// an append.
		uidlist->read_records_count++;
		str_truncate(str, 0);
		// The line has the form that maildir_uidlist_read_record expects: the UID, each extension
		// after a space, then a space, a colon and the file name.
		str_printfa(str, "%u", rec->uid);
		if (rec->extensions != NULL) {
			for (const unsigned char *p = rec->extensions; *p != '\0';
			     p += strlen((const char *)p) + 1) {
				str_append_c(str, ' ');
				str_append(str, (const char *)p);
			}
		}
		str_printfa(str, " :%s\n", rec->filename);
		o_stream_send(output, str_data(str), str_len(str));
	}
	o_stream_uncork(output);
	(void)o_stream_flush(output);
	// The results of the single sends are not tested, because the stream keeps its first error
	// until this point.
	if (output->stream_errno != 0) {
		errno = output->stream_errno;
		mail_storage_set_critical(storage, "o_stream_send(%s) failed: %m", path);
		o_stream_destroy(&output);
		return -1;
	}
	*file_size_r = output->offset;
	o_stream_destroy(&output);

	// In a rewrite this happens before the rename, so that the new name does not refer to data
	// that has not reached the disk.
	if (!uidlist->ibox->fsync_disable && fdatasync(fd) < 0) {
		mail_storage_set_critical(storage, "fdatasync(%s) failed: %m", path);
		return -1;
	}
	return 0;
}

static void maildir_uidlist_set_written(struct maildir_uidlist *uidlist, uoff_t offset)
{
	unsigned int count = array_count(&uidlist->records);

	// A position names the UID of the last record, so an empty list has none and the offset stays
	// 0.
	uidlist->written_offset = count == 0 ? 0 : offset;
	if (count > 0)
		uidlist->written_last_uid = (*array_idx(&uidlist->records, count - 1))->uid;
}

static int maildir_uidlist_recreate(struct maildir_uidlist *uidlist)
{
	struct mailbox *box = &uidlist->ibox->box;
	struct mail_storage *storage = box->storage;
	const char *temp_path;
	uoff_t file_size;
	struct stat st;
	mode_t old_mask;
	int fd, ret;

	// Rewriting from a list that was not read would drop the records in the file. For the same
	// reason the head is read before anything is written.
	i_assert(uidlist->initial_read);
	if (maildir_uidlist_read_head(uidlist) < 0)
		return -1;
	temp_path = t_strconcat(uidlist->path, ".tmp", NULL);
	for (unsigned int i = 0;; i++) {
		old_mask = umask(0777 & ~box->file_create_mode);
		// O_TRUNC empties a temporary file left by an interrupted rewrite. The fixed name works
		// because the caller holds the dot-lock.
		fd = open(temp_path, O_RDWR | O_CREAT | O_TRUNC, 0777);
		int saved_errno = errno;
		umask(old_mask);
		if (fd != -1)
			break;
		errno = saved_errno;
		if (errno != ENOENT || uidlist->mbox == NULL || i == MAILDIR_DELETE_RETRY_COUNT) {
			mail_storage_set_critical(storage, "open(%s, O_CREAT) failed: %m",
						  temp_path);
			return -1;
		}
		if (maildir_set_deleted(uidlist->mbox))
			return -1;
	}
	if (box->file_create_gid != (gid_t)-1 && fchown(fd, (uid_t)-1, box->file_create_gid) < 0)
		mail_storage_set_critical(storage, "fchown(%s) failed: %m", temp_path);

	uidlist->read_records_count = 0;
	ret = maildir_uidlist_write_fd(uidlist, fd, temp_path, 0, &file_size);
	// The rename replaces the list in one step, so a reader opens either the old file or the
	// complete new one.
	if (ret == 0 && rename(temp_path, uidlist->path) < 0) {
		mail_storage_set_critical(storage, "rename(%s, %s) failed: %m",
					  temp_path, uidlist->path);
		ret = -1;
	}
	if (ret < 0) {
		if (unlink(temp_path) < 0)
			mail_storage_set_critical(storage, "unlink(%s) failed: %m", temp_path);
		(void)close(fd);
		return -1;
	}
	if (fstat(fd, &st) < 0) {
		mail_storage_set_critical(storage, "fstat(%s) failed: %m", temp_path);
		(void)close(fd);
		return -1;
	}
	// A size other than the one written means that another process wrote to the same temporary
	// file, so the lock did not keep it out.
	if ((uoff_t)st.st_size != file_size) {
		mail_storage_set_critical(storage, "Maildir uidlist dotlock overridden: %s",
					  uidlist->path);
		(void)close(fd);
		return -1;
	}
	// The descriptor of the temporary file now refers to the list itself and is kept, with its
	// offset at the end, so that our own rewrite is not read again. Closing resets written_offset,
	// hence maildir_uidlist_set_written comes after it.
	maildir_uidlist_close(uidlist);
	uidlist->fd = fd;
	uidlist->fd_dev = st.st_dev;
	uidlist->fd_ino = st.st_ino;
	uidlist->fd_size = st.st_size;
	uidlist->last_read_offset = st.st_size;
	uidlist->recreate = false;
	maildir_uidlist_set_written(uidlist, st.st_size);
	maildir_uidlist_update_hdr(uidlist, &st);
	return 0;
}

// Does a pending rewrite outside a synchronisation. Returns 0 when none is pending or it was done,
// and -1 when the lock or the write failed.
int maildir_uidlist_update(struct maildir_uidlist *uidlist)
{
	int ret;

	if (!uidlist->recreate)
		return 0;
	if (maildir_uidlist_lock(uidlist) <= 0)
		return -1;
	ret = 0;
	if (uidlist->recreate) T_BEGIN {
		ret = maildir_uidlist_recreate(uidlist);
	} T_END;
	maildir_uidlist_unlock(uidlist);
	return ret;
}

static bool maildir_uidlist_want_compress(struct maildir_uidlist_sync_ctx *ctx)
{
	struct maildir_uidlist *uidlist = ctx->uidlist;
	unsigned int min_rewrite_count;

	// how much of the file is stale is known only once it has been read whole
	if (!uidlist->initial_read || uidlist->head_uid != 0)
		return false;
	// A rewrite pays off once at least a quarter of the lines are stale. With 100 lines counted,
	// 75 live records lead to a rewrite and 76 do not.
	min_rewrite_count = (uidlist->read_records_count + ctx->new_files_count) * 75 / 100;
	return min_rewrite_count >= array_count(&uidlist->records);
}

// A writer that died in the middle of its append left a last line without its line end,
// which no reader has taken: it is cut off, so that the next record does not join it.
// 1 when the file must be rewritten instead (nothing but an unfinished header), 0 ready
// to append, -1 error.
static int maildir_uidlist_drop_torn_line(struct maildir_uidlist *uidlist)
{
	struct mail_storage *storage = uidlist_storage(uidlist);
	unsigned char buf[UIDLIST_MAX_LINE_LENGTH];
	struct stat st;
	ssize_t ret;

	if (fstat(uidlist->fd, &st) < 0) {
		mail_storage_set_critical(storage, "fstat(%s) failed: %m", uidlist->path);
		return -1;
	}
	uoff_t end = st.st_size;
	// Searches backwards, one block at a time, for the last line feed; end then lies right after
	// it.
	while (end > 0) {
		size_t size = I_MIN(end, sizeof(buf));
		ret = pread(uidlist->fd, buf, size, end - size);
		if (ret < 0) {
			mail_storage_set_critical(storage, "pread(%s) failed: %m", uidlist->path);
			return -1;
		}
		if ((size_t)ret != size) {
			// shrunk under the lock: not ours to mend
			return 1;
		}
		const unsigned char *lf = (const unsigned char *)memrchr(buf, '\n', size);
		if (lf != NULL) {
			// In a file of 10000 bytes the first block starts at 5904. A last line feed at index
			// 4085 takes 4096 - 4086 = 10 off, which leaves end at 9990.
			end -= size - (lf + 1 - buf);
			break;
		}
		end -= size;
	}
	if (end == (uoff_t)st.st_size)
		return 0;
	if (end == 0)
		return 1;
	i_warning("%s: Dropped an unfinished last line (%llu bytes)", uidlist->path,
		  (unsigned long long)(st.st_size - end));
	if (ftruncate(uidlist->fd, end) < 0) {
		mail_storage_set_critical(storage, "ftruncate(%s) failed: %m", uidlist->path);
		return -1;
	}
	return 0;
}

static int maildir_uidlist_append(struct maildir_uidlist_sync_ctx *ctx)
{
	struct maildir_uidlist *uidlist = ctx->uidlist;
	struct mail_storage *storage = uidlist_storage(uidlist);
	uoff_t file_size;
	struct stat st;
	int ret;

	if (uidlist->fd == -1) {
		uidlist->fd = nfs_safe_open(uidlist->path, O_RDWR);
		if (uidlist->fd == -1) {
			mail_storage_set_critical(storage, "open(%s) failed: %m", uidlist->path);
			return -1;
		}
	}
	// The torn line has to go before the end of the file is looked up, since that is where the new
	// records start.
	if ((ret = maildir_uidlist_drop_torn_line(uidlist)) != 0)
		return ret < 0 ? -1 : maildir_uidlist_recreate(uidlist);
	// Earlier reads have left the descriptor at some other position. The non-zero offset also
	// keeps maildir_uidlist_write_fd from writing a second header.
	if (lseek(uidlist->fd, 0, SEEK_END) < 0) {
		mail_storage_set_critical(storage, "lseek(%s) failed: %m", uidlist->path);
		return -1;
	}
	if (maildir_uidlist_write_fd(uidlist, uidlist->fd, uidlist->path,
				     ctx->first_unwritten_pos, &file_size) < 0)
		return -1;
	if (fstat(uidlist->fd, &st) < 0) {
		mail_storage_set_critical(storage, "fstat(%s) failed: %m", uidlist->path);
		return -1;
	}
	// Something else has written to the file. The old size and offset are kept, so that the next
	// refresh reads from there and skips the UIDs it already knows.
	if ((uoff_t)st.st_size != file_size) {
		i_warning("%s: file size changed unexpectedly after write", uidlist->path);
	} else {
		uidlist->fd_size = st.st_size;
		uidlist->last_read_offset = st.st_size;
		maildir_uidlist_set_written(uidlist, st.st_size);
		maildir_uidlist_update_hdr(uidlist, &st);
	}
	return 0;
}

static int maildir_uidlist_sync_update(struct maildir_uidlist_sync_ctx *ctx)
{
	struct maildir_uidlist *uidlist = ctx->uidlist;

	// The index is asked first, so that a lost list gets back the validity clients already know. A
	// new value is made just when the index has none.
	if (uidlist->uid_validity == 0) {
		struct index_mailbox *ibox = uidlist->ibox;

		if (ibox->view != NULL)
			uidlist->uid_validity = mail_index_get_header(ibox->view)->uid_validity;
		if (uidlist->uid_validity == 0)
			uidlist->uid_validity = maildir_get_uidvalidity_next(ibox->box.storage);
	}
	if (!uidlist->initial_read && maildir_uidlist_refresh(uidlist) < 0)
		return -1;

	// An append is right just when memory differs from the file by new records at its end. A
	// change counter that moved on after the UIDs were assigned, an older file version or the lack
	// of an unwritten position each call for a rewrite.
	if (uidlist->recreate || uidlist->fd == -1 ||
	    uidlist->change_counter != ctx->finish_change_counter ||
	    uidlist->version != UIDLIST_VERSION || maildir_uidlist_want_compress(ctx) ||
	    ctx->first_unwritten_pos == UIDLIST_NO_POS)
		return maildir_uidlist_recreate(uidlist);
	return maildir_uidlist_append(ctx);
}

/* Synchronisation contexts */

int maildir_uidlist_sync_init(struct maildir_uidlist *uidlist,
			      enum maildir_uidlist_sync_flags sync_flags,
			      struct maildir_uidlist_sync_ctx **sync_ctx_r)
{
	struct maildir_uidlist_sync_ctx *ctx;
	bool nonblock = (sync_flags & MAILDIR_UIDLIST_SYNC_TRYLOCK) != 0;
	// Without a refresh the caller vouches that the list in memory is current.
	bool refresh = (sync_flags & MAILDIR_UIDLIST_SYNC_NOREFRESH) == 0;
	int ret;

	// Done before the lock is taken, so a head that cannot be read ends the call with nothing to
	// release.
	if (!uidlist->tail_enough && maildir_uidlist_read_head(uidlist) < 0)
		return -1;
	// From here on a position must come from a write of this synchronisation and not from an
	// earlier one.
	uidlist->written_offset = 0;
	ret = maildir_uidlist_lock_timeout(uidlist, nonblock, refresh);
	if (ret <= 0) {
		// Going on without the lock takes both TRYLOCK and FORCE. The context is then partial and
		// unlocked: it updates known records and adds none.
		if (ret < 0 || !nonblock || (sync_flags & MAILDIR_UIDLIST_SYNC_FORCE) == 0)
			return ret;
		// busy, but asked to go on: only what is already in the file can be updated
		if (maildir_uidlist_refresh(uidlist) < 0)
			return -1;
	}

	*sync_ctx_r = ctx = i_new(struct maildir_uidlist_sync_ctx, 1);
	ctx->uidlist = uidlist;
	ctx->sync_flags = sync_flags;
	ctx->locked = ret > 0;
	ctx->partial = !ctx->locked || (sync_flags & MAILDIR_UIDLIST_SYNC_PARTIAL) != 0;
	ctx->first_unwritten_pos = UIDLIST_NO_POS;
	ctx->first_nouid_pos = UIDLIST_NO_POS;

	if (ctx->partial) {
		// Each record starts as not seen, and the flag goes away when its name is met. KEEP_STATE
		// leaves the flags as they are.
		if ((sync_flags & MAILDIR_UIDLIST_SYNC_KEEP_STATE) == 0) {
			for (unsigned int i = 0; i < array_count(&uidlist->records); i++)
				(*array_idx_modifiable(&uidlist->records, i))->flags |=
					MAILDIR_UIDLIST_REC_FLAG_NONSYNCED;
		}
		return 1;
	}
	// A full synchronisation builds a second list beside the present one, so a failed scan leaves
	// the present one untouched.
	ctx->record_pool = pool_alloconly_create("GROWING-maildir_uidlist_sync", 16384);
	ctx->files = hash_create(default_pool, default_pool, 4096,
				 maildir_filename_base_hash, maildir_filename_base_cmp);
	array_create(&ctx->records, default_pool, array_count(&uidlist->records) + 16);
	return 1;
}

static void maildir_uidlist_sync_rec_update(pool_t pool, struct hash_table *files,
					    struct maildir_uidlist_rec *rec, const char *filename,
					    enum maildir_uidlist_rec_flag flags)
{
	// The hash entry is renewed with the new name as its key. The base name is the same, but the
	// rest of the name may have changed with the flags.
	rec->flags = (rec->flags | flags) & ~MAILDIR_UIDLIST_REC_FLAG_NONSYNCED;
	rec->filename = p_strdup(pool, filename);
	hash_insert(files, rec->filename, rec);
}

static int maildir_uidlist_sync_next_partial(struct maildir_uidlist_sync_ctx *ctx,
					     const char *filename,
					     enum maildir_uidlist_rec_flag flags)
{
	struct maildir_uidlist *uidlist = ctx->uidlist;
	pool_t pool = maildir_uidlist_record_pool(uidlist, 0);
	struct maildir_uidlist_rec *rec =
		(struct maildir_uidlist_rec *)hash_lookup(uidlist->files, filename);

	if (rec == NULL) {
		// a later, locked synchronisation adds it
		if (!ctx->locked)
			return 1;
		// Remembers where the unnumbered records start. They can be put at the end without a
		// search, as UIDLIST_NO_UID is larger than real UIDs.
		if (ctx->first_nouid_pos == UIDLIST_NO_POS)
			ctx->first_nouid_pos = array_count(&uidlist->records);
		rec = p_new(pool, struct maildir_uidlist_rec, 1);
		rec->uid = UIDLIST_NO_UID;
		array_append(&uidlist->records, &rec, 1);
		ctx->changed = true;
		ctx->new_files_count++;
		uidlist->change_counter++;
	}
	maildir_uidlist_sync_rec_update(pool, uidlist->files, rec, filename, flags);
	// maildir_uidlist_sync_finish may already have run; this makes the deinit run it again for the
	// names added since.
	ctx->finished = false;
	return 1;
}

static int maildir_uidlist_sync_next_full(struct maildir_uidlist_sync_ctx *ctx,
					  const char *filename,
					  enum maildir_uidlist_rec_flag flags)
{
	const enum maildir_uidlist_rec_flag moved =
		MAILDIR_UIDLIST_REC_FLAG_NEW_DIR | MAILDIR_UIDLIST_REC_FLAG_MOVED;
	struct maildir_uidlist *uidlist = ctx->uidlist;
	struct maildir_uidlist_rec *rec, *old;

	rec = (struct maildir_uidlist_rec *)hash_lookup(ctx->files, filename);
	if (rec != NULL) {
		// seen in new/ and again in cur/ after this process moved it
		if ((rec->flags & moved) == 0)
			return 0;
		rec->flags &= ~moved;
	} else {
		old = (struct maildir_uidlist_rec *)hash_lookup(uidlist->files, filename);
		rec = p_new(ctx->record_pool, struct maildir_uidlist_rec, 1);
		if (old != NULL) {
			*rec = *old;
			// Record and extensions are copied because the old pool goes away in
			// maildir_uidlist_swap. The file name is copied in the update below.
			rec->extensions = uidlist_ext_dup(ctx->record_pool, old->extensions);
		} else {
			i_assert(ctx->locked);
			rec->uid = UIDLIST_NO_UID;
			rec->flags = MAILDIR_UIDLIST_REC_FLAG_RECENT;
			ctx->changed = true;
			ctx->new_files_count++;
		}
		array_append(&ctx->records, &rec, 1);
	}
	maildir_uidlist_sync_rec_update(ctx->record_pool, ctx->files, rec, filename, flags);
	return 1;
}

int maildir_uidlist_sync_next(struct maildir_uidlist_sync_ctx *ctx, const char *filename,
			      enum maildir_uidlist_rec_flag flags)
{
	struct maildir_uidlist *uidlist = ctx->uidlist;

	if (ctx->failed)
		return -1;
	// The list holds one record per line, so a line break in a name would split its record. The
	// file is left out, and returning 1 lets the scan continue.
	for (const char *p = filename; *p != '\0'; p++) {
		if (*p == '\r' || *p == '\n') {
			i_warning("Maildir %s: Ignoring a file with #0x%x: %s",
				  uidlist->mbox != NULL ? uidlist->mbox->path :
				  uidlist->ibox->box.name, (unsigned char)*p, filename);
			return 1;
		}
	}
	return ctx->partial ? maildir_uidlist_sync_next_partial(ctx, filename, flags) :
		maildir_uidlist_sync_next_full(ctx, filename, flags);
}

void maildir_uidlist_sync_remove(struct maildir_uidlist_sync_ctx *ctx, const char *filename)
{
	struct maildir_uidlist *uidlist = ctx->uidlist;
	struct maildir_uidlist_rec *rec;
	unsigned int idx;

	// Just for partial contexts, where the records of the list are changed in place. The file must
	// be known and already have a UID.
	i_assert(ctx->partial);
	rec = (struct maildir_uidlist_rec *)hash_lookup(uidlist->files, filename);
	i_assert(rec != NULL && rec->uid != UIDLIST_NO_UID);

	hash_remove(uidlist->files, filename);
	idx = maildir_uidlist_records_find(&uidlist->records, rec->uid);
	i_assert(idx < array_count(&uidlist->records) &&
		 *array_idx(&uidlist->records, idx) == rec);
	array_delete(&uidlist->records, idx, 1);
	// The records behind idx move down by one, so the remembered positions have to follow: with 10
	// stored, removing index 4 makes it 9.
	if (ctx->first_unwritten_pos != UIDLIST_NO_POS && ctx->first_unwritten_pos > idx)
		ctx->first_unwritten_pos--;
	if (ctx->first_nouid_pos != UIDLIST_NO_POS && ctx->first_nouid_pos > idx)
		ctx->first_nouid_pos--;
	ctx->changed = true;
	uidlist->recreate = true;
}

const char *maildir_uidlist_sync_get_full_filename(struct maildir_uidlist_sync_ctx *ctx,
						   const char *filename)
{
	// While a full synchronisation collects, its own table shows what this scan has seen; the
	// table of the list is still the old state.
	const struct maildir_uidlist_rec *rec =
		(const struct maildir_uidlist_rec *)
		hash_lookup(ctx->partial ? ctx->uidlist->files : ctx->files, filename);

	return rec == NULL ? NULL : rec->filename;
}

// New files are numbered in the order they were added by a partial sync (save order,
// which the index follows too) and in arrival order after a directory scan.
static void maildir_uidlist_assign_uids(struct maildir_uidlist_sync_ctx *ctx)
{
	struct maildir_uidlist *uidlist = ctx->uidlist;
	struct maildir_uidlist_rec **recs;
	unsigned int i, count;

	i_assert(maildir_uidlist_is_locked(uidlist));
	i_assert(ctx->first_nouid_pos != UIDLIST_NO_POS);

	recs = array_get_modifiable(&uidlist->records, &count);
	// Tested before any number is given out. With 3 new files, next_uid may be at most three below
	// MAIL_INDEX_MAX_NEXT_UID.
	if (uidlist->next_uid > MAIL_INDEX_MAX_NEXT_UID - (count - ctx->first_nouid_pos)) {
		// The new files stay where they are, without UIDs: numbering them would wrap
		// into UIDs already given out.
		mail_storage_set_critical(uidlist_storage(uidlist),
			"%s: No UIDs left for %u new files (next_uid=%u)", uidlist->path,
			count - ctx->first_nouid_pos, uidlist->next_uid);
		// The names go first, since they are reached through the records that the next call
		// deletes. The numbered records before them are unaffected.
		for (i = ctx->first_nouid_pos; i < count; i++)
			hash_remove(uidlist->files, recs[i]->filename);
		array_delete(&uidlist->records, ctx->first_nouid_pos, count - ctx->first_nouid_pos);
		ctx->first_nouid_pos = UIDLIST_NO_POS;
		ctx->new_files_count = 0;
		ctx->failed = true;
		ctx->finish_change_counter = ++uidlist->change_counter;
		return;
	}
	if (!ctx->partial) {
		// A scan returns names in directory order, so they are sorted here; a partial
		// synchronisation keeps the order in which it was given them.
		std::stable_sort(recs + ctx->first_nouid_pos, recs + count,
			[](const struct maildir_uidlist_rec *r1, const struct maildir_uidlist_rec *r2) {
				return maildir_filename_sort_cmp(r1->filename, r2->filename) < 0;
			});
	}
	for (i = ctx->first_nouid_pos; i < count; i++) {
		i_assert(recs[i]->uid == UIDLIST_NO_UID);
		// With next_uid at 20, three new files get 20, 21 and 22, and next_uid ends at 23.
		recs[i]->uid = uidlist->next_uid++;
		recs[i]->flags &= ~MAILDIR_UIDLIST_REC_FLAG_MOVED;
	}
	if (ctx->first_unwritten_pos == UIDLIST_NO_POS)
		ctx->first_unwritten_pos = ctx->first_nouid_pos;
	ctx->first_nouid_pos = UIDLIST_NO_POS;

	// These records are in memory already, so a later read must not add them a second time.
	uidlist->last_seen_uid = uidlist->next_uid - 1;
	ctx->new_files_count = 0;
	// Remembering the raised counter lets maildir_uidlist_sync_update see whether records changed
	// after this point.
	ctx->finish_change_counter = ++uidlist->change_counter;
}

static void maildir_uidlist_swap(struct maildir_uidlist_sync_ctx *ctx)
{
	struct maildir_uidlist *uidlist = ctx->uidlist;
	unsigned int count;

	struct maildir_uidlist_rec **recs = array_get_modifiable(&ctx->records, &count);
	// Unnumbered records sort to the end because their UID is the largest value. With 10 records
	// of which 3 are new, the new ones are found at indexes 7 to 9.
	std::stable_sort(recs, recs + count,
		[](const struct maildir_uidlist_rec *r1, const struct maildir_uidlist_rec *r2) {
			return r1->uid < r2->uid;
		});

	array_free(&uidlist->records);
	uidlist->records = ctx->records;
	// Ownership of array, table and pool passes to the list. They are cleared in the context, so
	// that the deinit does not free what the list now uses.
	memset(&ctx->records, 0, sizeof(ctx->records));
	hash_destroy(&uidlist->files);
	uidlist->files = ctx->files;
	ctx->files = NULL;
	if (uidlist->record_pool != NULL)
		pool_unref(&uidlist->record_pool);
	uidlist->record_pool = ctx->record_pool;
	ctx->record_pool = NULL;

	if (ctx->new_files_count > 0) {
		ctx->first_nouid_pos = count - ctx->new_files_count;
		maildir_uidlist_assign_uids(ctx);
	} else {
		// The array was replaced although no UIDs were assigned, so iterators still have to be
		// told.
		uidlist->change_counter++;
	}
}

void maildir_uidlist_sync_finish(struct maildir_uidlist_sync_ctx *ctx)
{
	struct maildir_uidlist *uidlist = ctx->uidlist;

	// May run more than once for one context: a full list is swapped in a single time, guarded by
	// finished, and a partial one numbers whatever was added since the last call.
	if (!ctx->partial) {
		if (!ctx->failed && !ctx->finished)
			maildir_uidlist_swap(ctx);
	} else if (ctx->new_files_count > 0) {
		maildir_uidlist_assign_uids(ctx);
	}
	ctx->finished = true;
	uidlist->initial_sync = true;
	i_assert(!ctx->changed || ctx->locked);

	// Without the lock nothing may be written, and after a failure the file keeps its last good
	// state.
	if (!ctx->locked || ctx->failed)
		return;
	// Removed messages alone do not cause a write; it also happens when a rewrite is pending or
	// enough lines have become stale.
	if (ctx->changed || uidlist->recreate || maildir_uidlist_want_compress(ctx)) {
		int ret;

		T_BEGIN {
			ret = maildir_uidlist_sync_update(ctx);
		} T_END;
		if (ret < 0)
			ctx->failed = true;
		ctx->changed = false;
	}
}

int maildir_uidlist_sync_deinit(struct maildir_uidlist_sync_ctx **_ctx)
{
	struct maildir_uidlist_sync_ctx *ctx = *_ctx;
	int ret;

	*_ctx = NULL;
	// Callers that need the UIDs earlier call finish themselves; for the others it happens here.
	if (!ctx->finished)
		maildir_uidlist_sync_finish(ctx);
	// The marks have a meaning just within one synchronisation. Whoever wants to know which files
	// were not seen must ask before this point.
	if (ctx->partial) {
		struct maildir_uidlist *uidlist = ctx->uidlist;

		for (unsigned int i = 0; i < array_count(&uidlist->records); i++)
			(*array_idx_modifiable(&uidlist->records, i))->flags &=
				~MAILDIR_UIDLIST_REC_FLAG_NONSYNCED;
	}
	// The lock is given up after the list has been written, since the write depends on it.
	if (ctx->locked)
		maildir_uidlist_unlock(ctx->uidlist);

	// After a swap these are already NULL. For a full synchronisation that failed before it, the
	// collected records are released here and the list keeps its old ones.
	if (ctx->record_pool != NULL)
		pool_unref(&ctx->record_pool);
	if (ctx->files != NULL)
		hash_destroy(&ctx->files);
	if (array_is_created(&ctx->records))
		array_free(&ctx->records);
	ret = ctx->failed ? -1 : 0;
	i_free(ctx);
	return ret;
}
