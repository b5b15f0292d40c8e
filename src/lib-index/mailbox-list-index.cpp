// Reading the mailbox list index: opening, creating and mapping the file, following
// directory versions, looking names up and iterating the tree. Every offset the file gives
// is checked against the file in 64 bits before it is used; a child directory that leads
// back to an ancestor ends the iteration as damage, and so does one linked from two records. Damage is reported through the paired
// mail index, the file deleted and -1 given; syscall failures are logged the same way.
#include "lib.h"
#include "array.h"
#include "crc32.h"
#include "file-cache.h"
#include "hash.h"
#include "ioloop.h"
#include "mmap-util.h"
#include "nfs-workarounds.h"
#include "str.h"
#include "write-full.h"
#include "mail-index-private.h"
#include "mailbox-list-index-private.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens or creates a file of directory records, maps it, and answers name lookups and tree walks
// from the mapping. Everything goes through the index object, whose hdr is set once the mapped
// header has passed its checks and cleared with each unmapping; a view adds the mail view that
// limits what is listed. Lookups and iteration refresh the mapping, walk the path one component at
// a time, and resolve each directory to its newest version. Remapping moves the data, so values
// needed across a directory fetch are copied out of records first, and directories are remembered
// by offset, not pointer.
struct mailbox_list_iter_path {
	// the newest version of the directory; 0 for none
	uint32_t offset;
	// Index of the record to look at next. While the directory waits on the path stack, it stays
	// on the record whose child directory is being listed.
	unsigned int pos;
	// Length of the name prefix shared by all records of this directory, without the trailing
	// separator; 0 for the directory the iteration started in.
	size_t name_path_len;
};

// State of one iteration, a depth-first walk kept in an explicit stack so that each call can hand
// out one record and resume later.
struct mailbox_list_iter_ctx {
	struct mailbox_list_index_view *view;
	// Levels to descend below the starting directory: 0 lists just that directory, -1 has no
	// limit.
	int recurse_level;
	// Records with a higher UID are skipped, which hides mailboxes added after the mail view was
	// taken.
	uint32_t max_uid;

	struct mailbox_list_iter_path cur;
	// Parents of cur, outermost first. Its length is the current depth, which is compared against
	// recurse_level.
	ARRAY(struct mailbox_list_iter_path) path;
	// Name of the last record returned; the caller's info points into this buffer.
	string_t *name_path;
	// the directories entered: each is linked from one record, so a second link is damage
	struct hash_table *visited;

	// Once set, it stays set: further next calls give -1, and so does deinit.
	bool failed:1;
};

// Touches no file yet: fd -1 marks the index as closed, and the file is opened by the first view.
// The path is copied, while mail_index is kept as a pointer and must outlive the index, since
// errors are reported through it.
struct mailbox_list_index *mailbox_list_index_alloc(const char *path, char separator,
						    struct mail_index *mail_index)
{
	struct mailbox_list_index *index = i_new(struct mailbox_list_index, 1);

	index->filepath = i_strdup(path);
	index->separator = separator;
	index->mail_index = mail_index;
	index->fd = -1;
	index->mmap_disable = mail_index->mmap_disable;
	index->dotlock_set.timeout = 60;
	index->dotlock_set.stale_timeout = 30;
	index->dotlock_set.use_excl_lock = mail_index->use_excl_dotlocks;
	index->dotlock_set.nfs_flush = mail_index->nfs_flush;
	return index;
}

void mailbox_list_index_free(struct mailbox_list_index **_index)
{
	struct mailbox_list_index *index = *_index;

	*_index = NULL;
	// Has to come before filepath is freed, because errors from munmap() and close() print the
	// path.
	mailbox_list_index_file_close(index);
	i_free(index->filepath);
	i_free(index);
}

int mailbox_list_index_set_syscall_error(struct mailbox_list_index *index,
					 const char *function)
{
	return mail_index_set_error(index->mail_index, "%s failed with file %s: %s",
				    function, index->filepath, strerror(errno));
}

// Drops the mapping whichever way it was made. Every pointer into the file, hdr and records
// included, is invalid afterwards; calling it with nothing mapped does no harm.
static void mailbox_list_index_unmap(struct mailbox_list_index *index)
{
	if (index->mmap_base != NULL) {
		if (munmap(index->mmap_base, index->mmap_size) < 0)
			(void)mailbox_list_index_set_syscall_error(index, "munmap()");
		index->mmap_base = NULL;
	}
	if (index->file_cache != NULL)
		file_cache_free(&index->file_cache);
	// Pointed into either the mmap or the file cache, both of which are gone by now.
	index->const_mmap_base = NULL;
	index->mmap_size = 0;
	index->hdr = NULL;
}

// Can be called repeatedly: fd becomes -1 even when close() fails, so the descriptor is not closed
// twice.
void mailbox_list_index_file_close(struct mailbox_list_index *index)
{
	mailbox_list_index_unmap(index);
	if (index->fd != -1) {
		if (close(index->fd) < 0)
			(void)mailbox_list_index_set_syscall_error(index, "close()");
		index->fd = -1;
	}
}

// Closes the file as well, so hdr is NULL and fd is -1 on return and callers must not touch any
// record they still hold. The reason string must therefore not point into the mapping.
int mailbox_list_index_set_corrupted(struct mailbox_list_index *index, const char *reason)
{
	// Another process may have deleted the damaged file already, so ENOENT is no error.
	if (unlink(index->filepath) < 0 && errno != ENOENT)
		(void)mailbox_list_index_set_syscall_error(index, "unlink()");
	mailbox_list_index_file_close(index);
	return mail_index_set_error(index->mail_index,
				    "Corrupted mailbox list index file %s: %s",
				    index->filepath, reason);
}

// Maps the open file from scratch and checks its header: 1 usable, 0 not usable as it is, -1
// syscall error. After 0 or -1 hdr is NULL. Damage closes and deletes the file, whereas another
// major version leaves it open, so callers can't tell the state of fd from the 0 alone.
int mailbox_list_index_map(struct mailbox_list_index *index)
{
	const struct mailbox_list_index_header *hdr;
	struct stat st;

	mailbox_list_index_unmap(index);
	if (fstat(index->fd, &st) < 0)
		return mailbox_list_index_set_syscall_error(index, "fstat()");
	// Small files, and all files when mmap is disabled, are read through the file cache instead.
	if (!index->mmap_disable && st.st_size >= MAILBOX_LIST_INDEX_MMAP_MIN_SIZE) {
		index->mmap_base = mmap(NULL, (size_t)st.st_size, PROT_READ | PROT_WRITE,
					MAP_SHARED, index->fd, 0);
		if (index->mmap_base == MAP_FAILED) {
			// MAP_FAILED is not NULL, so without this reset the next unmap would pass it to
			// munmap().
			index->mmap_base = NULL;
			return mailbox_list_index_set_syscall_error(index, "mmap()");
		}
		index->const_mmap_base = index->mmap_base;
		index->mmap_size = (size_t)st.st_size;
	} else {
		index->file_cache = file_cache_new(index->fd);
		ssize_t ret = file_cache_read(index->file_cache, 0, (size_t)st.st_size);
		if (ret < 0)
			return mailbox_list_index_set_syscall_error(index, "file_cache_read()");
		index->const_mmap_base = file_cache_get_map(index->file_cache, &index->mmap_size);
		// The cache's buffer may be larger than what was read. Offsets are checked against
		// mmap_size, so it must cover just the bytes that came from the file.
		if (index->mmap_size > (size_t)ret)
			index->mmap_size = (size_t)ret;
	}

	hdr = (const struct mailbox_list_index_header *)index->const_mmap_base;
	// Must precede any read of a header field, as a shorter file doesn't contain them all.
	if (index->mmap_size < sizeof(*hdr)) {
		(void)mailbox_list_index_set_corrupted(index, "File too small");
		return 0;
	}
	if (hdr->major_version != MAILBOX_LIST_INDEX_MAJOR_VERSION)
		return 0;
	// A larger header than the struct is accepted; the root directory is then found through
	// header_size, not through sizeof.
	if (hdr->header_size < sizeof(*hdr)) {
		(void)mailbox_list_index_set_corrupted(index, "header_size is too small");
		return 0;
	}
	if (hdr->header_size > index->mmap_size) {
		(void)mailbox_list_index_set_corrupted(index, "header_size is too large");
		return 0;
	}
	if (hdr->uid_validity == 0) {
		(void)mailbox_list_index_set_corrupted(index, "uid_validity is 0");
		return 0;
	}
	if (hdr->next_uid == 0) {
		(void)mailbox_list_index_set_corrupted(index, "next_uid is 0");
		return 0;
	}
	if (index->mail_index->map == NULL)
		return 0;
	// Set last, so a non-NULL hdr means all the checks above passed.
	index->hdr = hdr;
	return 1;
}

// 1 another process put a new file at the path, 0 not, -1 error.
static int mailbox_list_index_is_recreated(struct mailbox_list_index *index)
{
	struct stat st1, st2;

	// A closed index counts as recreated, which sends refresh to opening the file.
	if (index->fd == -1)
		return 1;
	if (index->dotlock_set.nfs_flush)
		nfs_flush_file_handle_cache(index->filepath);
	if (stat(index->filepath, &st1) < 0) {
		if (errno == ENOENT || errno == ESTALE)
			return 1;
		return mailbox_list_index_set_syscall_error(index, "stat()");
	}
	if (fstat(index->fd, &st2) < 0) {
		if (errno == ESTALE)
			return 1;
		return mailbox_list_index_set_syscall_error(index, "fstat()");
	}
	// The inode number is unique just within one device, so both are compared. On a local file
	// system the open descriptor keeps the old inode from being reused for the new file.
	return st1.st_ino != st2.st_ino || st1.st_dev != st2.st_dev ? 1 : 0;
}

// Writes a header-only file under the dotlock and puts it in place of the old one: 1 created and
// mapped, 0 another process replaced the open file first, -1 error. On 0 the index still holds the
// old file, which the caller must close before opening the new one.
int mailbox_list_index_file_create(struct mailbox_list_index *index, uint32_t uid_validity)
{
	struct mailbox_list_index_header hdr;
	struct dotlock *dotlock;
	int fd, ret;

	fd = file_dotlock_open(&index->dotlock_set, index->filepath,
			       (enum dotlock_create_flags)0, &dotlock);
	if (fd == -1)
		return mailbox_list_index_set_syscall_error(index, "file_dotlock_open()");
	// Checked with the lock held: a process that waited for the lock may find that the previous
	// holder has already replaced the file, and must not overwrite that.
	if (index->fd != -1) {
		ret = mailbox_list_index_is_recreated(index);
		if (ret != 0) {
			if (file_dotlock_delete(&dotlock) < 0)
				(void)mailbox_list_index_set_syscall_error(index,
									   "file_dotlock_delete()");
			return ret < 0 ? -1 : 0;
		}
	}

	memset(&hdr, 0, sizeof(hdr));
	hdr.major_version = MAILBOX_LIST_INDEX_MAJOR_VERSION;
	hdr.minor_version = MAILBOX_LIST_INDEX_MINOR_VERSION;
	// Reads the old header, so it has to happen before the old file is closed below.
	hdr.file_seq = index->hdr == NULL ? 1 : index->hdr->file_seq + 1;
	hdr.header_size = sizeof(hdr);
	hdr.uid_validity = uid_validity;
	hdr.next_uid = 1;
	// Equal to header_size, which is how lookups recognise a file without a root directory.
	hdr.used_space = hdr.header_size;

	if (write_full(fd, &hdr, sizeof(hdr)) < 0) {
		(void)mailbox_list_index_set_syscall_error(index, "write_full()");
		(void)file_dotlock_delete(&dotlock);
		return -1;
	}
	// NFS may report a failed write no earlier than at the flush, so this is done before the new
	// file replaces the old one.
	if (index->dotlock_set.nfs_flush && fdatasync(fd) < 0) {
		(void)mailbox_list_index_set_syscall_error(index, "fdatasync()");
		(void)file_dotlock_delete(&dotlock);
		return -1;
	}
	// The descriptor is kept open because it becomes index->fd; on failure it has to be closed
	// here by hand.
	if (file_dotlock_replace(&dotlock, DOTLOCK_REPLACE_FLAG_DONT_CLOSE_FD) < 0) {
		(void)mailbox_list_index_set_syscall_error(index, "file_dotlock_replace()");
		(void)close(fd);
		return -1;
	}
	// Releases the old file's mapping and descriptor before fd is overwritten, which would
	// otherwise leak it.
	mailbox_list_index_file_close(index);
	index->fd = fd;
	ret = mailbox_list_index_map(index);
	if (ret == 0) {
		i_error("Self-created mailbox list index file %s was corrupted",
			index->filepath);
		return -1;
	}
	return ret < 0 ? -1 : 1;
}

// Gives 0 with the file mapped and hdr set, or -1 with the index closed. An unusable file is
// replaced by a new empty one; a missing one goes straight to creation.
int mailbox_list_index_open_or_create(struct mailbox_list_index *index)
{
	int ret;

	i_assert(index->fd == -1);
	// Attempts 0 to 3 make four tries at most, so processes that keep replacing the file can't
	// hold this one in the loop forever.
	for (unsigned int attempt = 0;; attempt++) {
		index->fd = open(index->filepath, O_RDWR);
		if (index->fd == -1 && errno != ENOENT)
			return mailbox_list_index_set_syscall_error(index, "open()");
		if (index->fd != -1) {
			ret = mailbox_list_index_map(index);
			if (ret > 0)
				return 0;
			if (ret < 0) {
				mailbox_list_index_file_close(index);
				return -1;
			}
		}
		// without a running loop the clock has not been read yet
		ret = mailbox_list_index_file_create(index, (uint32_t)(ioloop_time != 0 ?
								       ioloop_time : time(NULL)));
		if (ret > 0)
			return 0;
		mailbox_list_index_file_close(index);
		// recreated by another process meanwhile: open that one
		if (ret < 0 || attempt >= 3)
			return -1;
	}
}

// Brings the index up to date: the same file is mapped again to see data appended to it, a
// replaced one is closed and reopened. Either way, earlier pointers into the mapping become
// invalid.
int mailbox_list_index_refresh(struct mailbox_list_index *index)
{
	int ret = mailbox_list_index_is_recreated(index);

	if (ret < 0)
		return -1;
	if (ret == 0)
		return mailbox_list_index_map(index) > 0 ? 0 : -1;
	mailbox_list_index_file_close(index);
	return mailbox_list_index_open_or_create(index);
}

// Opens the index on first use. On -1 *view_r stays NULL. The view only borrows index and
// mail_view, so both must outlive it.
int mailbox_list_index_view_init(struct mailbox_list_index *index,
				 struct mail_index_view *mail_view,
				 struct mailbox_list_index_view **view_r)
{
	struct mailbox_list_index_view *view;

	*view_r = NULL;
	if (index->hdr == NULL &&
	    (index->fd == -1 ? mailbox_list_index_open_or_create(index) :
	     mailbox_list_index_refresh(index)) < 0)
		return -1;
	if (mail_view != NULL) {
		uint32_t mail_uid_validity = mail_index_get_header(mail_view)->uid_validity;

		// UIDs from the two indexes can be compared only under the same uid_validity, and the
		// iteration's max_uid relies on that.
		if (index->hdr->uid_validity != mail_uid_validity) {
			return mail_index_set_error(index->mail_index,
				"uid_validity mismatch in file %s: %u != %u", index->filepath,
				index->hdr->uid_validity, mail_uid_validity);
		}
	}
	view = i_new(struct mailbox_list_index_view, 1);
	view->index = index;
	view->mail_view = mail_view;
	*view_r = view;
	return 0;
}

void mailbox_list_index_view_deinit(struct mailbox_list_index_view **_view)
{
	i_free(*_view);
	*_view = NULL;
}

// Whether [offset, offset + size) lies in the file, mapping it again once when it lies
// beyond the current mapping.
static bool mailbox_list_index_in_file(struct mailbox_list_index *index, uint64_t offset,
				       uint64_t size)
{
	// Summed in 64 bits so that it can't wrap: offset 4294967292 with size 16 gives 4294967308 and
	// fails the test, where 32 bits would give 12 and pass it.
	if (offset + size <= index->mmap_size)
		return true;
	if (mailbox_list_index_map(index) <= 0)
		return false;
	return offset + size <= index->mmap_size;
}

static const void *mailbox_list_index_ptr(struct mailbox_list_index *index, uint32_t offset)
{
	return (const char *)index->const_mmap_base + offset;
}

// Follows next_offset from *offset to the newest version of the directory, then stores that
// version's offset and pointer. On success the whole directory lies in the mapping, so its records
// can be read without further checks. The pointer lasts until the next remapping; the offset can
// be resolved again.
int mailbox_list_index_get_dir(struct mailbox_list_index_view *view, uint32_t *offset,
			       const struct mailbox_list_dir_record **dir_r)
{
	struct mailbox_list_index *index = view->index;
	const struct mailbox_list_dir_record *dir;
	uint32_t cur = *offset;

	for (;;) {
		if (!mailbox_list_index_in_file(index, cur, sizeof(*dir))) {
			// No hdr means that mapping the file again failed, so there is no valid file to call
			// damaged. With hdr set, the file was mapped afresh and the offset still lies outside.
			if (index->hdr == NULL)
				return -1;
			return mailbox_list_index_set_corrupted(index,
							"dir_offset points outside file");
		}
		// Checked before dir is dereferenced, since the record is read in place through a struct
		// pointer.
		if (cur % 4 != 0)
			return mailbox_list_index_set_corrupted(index,
							"dir_offset not 32bit aligned");
		dir = (const struct mailbox_list_dir_record *)mailbox_list_index_ptr(index, cur);
		// Ties count to dir_size, so that checking dir_size against the file later covers every
		// record too.
		if ((uint64_t)dir->dir_size <
		    sizeof(*dir) + (uint64_t)sizeof(struct mailbox_list_record) * dir->count)
			return mailbox_list_index_set_corrupted(index,
							"dir_size is smaller than record count");
		if (dir->next_offset == 0)
			break;
		uint32_t next = mail_index_offset_to_uint32(dir->next_offset);
		// Offsets must strictly grow, which guarantees that the chain ends; a conversion result of
		// 0 is caught here as well.
		if (next <= cur)
			return mailbox_list_index_set_corrupted(index,
							"next_offset points backwards");
		cur = next;
	}
	if (dir->count > MAILBOX_LIST_INDEX_MAX_DIR_COUNT)
		return mailbox_list_index_set_corrupted(index, "dir count too large");
	// May map the file again and leave dir dangling, which is why the result pointer is computed
	// anew from cur.
	if (!mailbox_list_index_in_file(index, cur, dir->dir_size)) {
		if (index->hdr == NULL)
			return -1;
		return mailbox_list_index_set_corrupted(index, "dir points outside file");
	}
	*offset = cur;
	*dir_r = (const struct mailbox_list_dir_record *)mailbox_list_index_ptr(index, cur);
	return 0;
}

// Copies the name to the data stack, stopping at the NUL or at the end of the mapping, so an
// unterminated name can't run past it. The copy survives a remapping.
int mailbox_list_index_get_name(struct mailbox_list_index *index, uint32_t name_offset,
				const char **name_r)
{
	if (name_offset >= index->mmap_size)
		return mailbox_list_index_set_corrupted(index,
						"record name_offset points outside file");
	const char *name = (const char *)mailbox_list_index_ptr(index, name_offset);
	*name_r = t_strndup(name, index->mmap_size - name_offset);
	return 0;
}

// Binary search that needs records sorted by name hash, and by strcmp() order among equal hashes.
// With five records the first probe is 2; if that is too small the next is 4, and if that is too
// large the last is 3. On 1, *rec_r points into the mapping.
int mailbox_list_index_dir_lookup_rec(struct mailbox_list_index *index,
				      const struct mailbox_list_dir_record *dir,
				      const char *name, const struct mailbox_list_record **rec_r)
{
	const struct mailbox_list_record *recs = mailbox_list_dir_records(dir);
	uint32_t hash = crc32_str(name);
	unsigned int low = 0, high = dir->count;

	while (low < high) {
		unsigned int mid = low + (high - low) / 2;
		int cmp = recs[mid].name_hash < hash ? -1 : recs[mid].name_hash > hash ? 1 : 0;

		// Different names can share a CRC32, so an equal hash is settled by comparing the names
		// themselves.
		if (cmp == 0) {
			const char *rec_name = NULL;
			if (mailbox_list_index_get_name(index, recs[mid].name_offset,
							&rec_name) < 0)
				return -1;
			cmp = strcmp(rec_name, name);
		}
		if (cmp == 0) {
			*rec_r = &recs[mid];
			return 1;
		}
		if (cmp < 0)
			low = mid + 1;
		else
			high = mid;
	}
	*rec_r = NULL;
	return 0;
}

// The component at the end of path: 1 found (*uid_r its UID), 0 not, -1 error. With
// want_dir *offset_r is the newest version of its child directory (of the root for an
// empty path), and a component without one counts as not found.
static int mailbox_list_index_find_path(struct mailbox_list_index_view *view, const char *path,
					bool want_dir, uint32_t *offset_r, uint32_t *uid_r)
{
	struct mailbox_list_index *index = view->index;
	const struct mailbox_list_dir_record *dir;
	const struct mailbox_list_record *rec;
	uint32_t offset = index->hdr->header_size, dir_offset = 0, uid = 0;
	bool found = false;
	int ret;

	*uid_r = 0;
	// Nothing follows the header yet, so there is no root directory to read.
	if (index->hdr->used_space <= index->hdr->header_size)
		return 0;
	if (mailbox_list_index_get_dir(view, &offset, &dir) < 0)
		return -1;
	const char *const *parts = t_strsplit(path, t_strdup_printf("%c", index->separator));
	// Empty components are skipped: with separator '/', "/a//b" is looked up as "a/b".
	for (; *parts != NULL; parts++) {
		if (**parts == '\0')
			continue;
		// The previous component's child directory is fetched only when another component follows,
		// so a plain lookup doesn't need the last one to have children.
		if (found) {
			if (dir_offset == 0)
				return 0;
			offset = mail_index_offset_to_uint32(dir_offset);
			if (mailbox_list_index_get_dir(view, &offset, &dir) < 0)
				return -1;
		}
		ret = mailbox_list_index_dir_lookup_rec(index, dir, *parts, &rec);
		if (ret <= 0)
			return ret;
		found = true;
		// Copied out because the next directory fetch may map the file again and invalidate rec.
		uid = rec->uid;
		dir_offset = rec->dir_offset;
	}
	if (want_dir && found) {
		if (dir_offset == 0)
			return 0;
		offset = mail_index_offset_to_uint32(dir_offset);
		if (mailbox_list_index_get_dir(view, &offset, &dir) < 0)
			return -1;
	}
	// An empty path, or one of separators alone, names no mailbox; with want_dir it stands for the
	// root.
	if (!want_dir && !found)
		return 0;
	*offset_r = offset;
	*uid_r = uid;
	return 1;
}

// Gives 1 when found, 0 when not and -1 on error. A miss is believed only after a second search on
// a refreshed mapping; a hit in the existing mapping is returned without checking for a newer
// file.
int mailbox_list_index_lookup(struct mailbox_list_index_view *view, const char *name,
			      uint32_t *uid_r)
{
	uint32_t offset;
	int ret;

	*uid_r = 0;
	for (int attempt = 0;; attempt++) {
		// The search reads hdr unconditionally, so an index without a valid mapping has to stop
		// here.
		if (view->index->hdr == NULL)
			return -1;
		T_BEGIN {
			ret = mailbox_list_index_find_path(view, name, false, &offset, uid_r);
		} T_END;
		if (ret != 0 || attempt > 0)
			return ret;
		// another process may have added it
		if (mailbox_list_index_refresh(view->index) < 0)
			return -1;
	}
}

struct mailbox_list_iter_ctx *
mailbox_list_index_iterate_init(struct mailbox_list_index_view *view, const char *path,
				int recurse_level)
{
	struct mailbox_list_iter_ctx *ctx = i_new(struct mailbox_list_iter_ctx, 1);
	uint32_t uid;
	// Stays -1 if the refresh fails, so that counts as a failed iteration.
	int ret = -1;

	ctx->view = view;
	ctx->recurse_level = recurse_level < 0 ? -1 : recurse_level;
	// The view's last UID: next_uid 8 gives 7. Without a mail view the limit is the largest 32-bit
	// value and hides nothing.
	ctx->max_uid = view->mail_view == NULL ? (uint32_t)-1 :
		mail_index_get_header(view->mail_view)->next_uid - 1;
	ctx->name_path = str_new(default_pool, 256);
	array_create(&ctx->path, default_pool,
		     recurse_level < 0 || recurse_level > 16 ? 16 : recurse_level + 1);

	if (mailbox_list_index_refresh(view->index) == 0) T_BEGIN {
		ret = mailbox_list_index_find_path(view, path == NULL ? "" : path, true,
						   &ctx->cur.offset, &uid);
	} T_END;
	ctx->visited = hash_create(default_pool, default_pool, 0, NULL, NULL);
	// Init itself can't return an error, so next and deinit report it. A path that doesn't exist,
	// or has no children, is an empty iteration instead.
	if (ret < 0)
		ctx->failed = true;
	else if (ret == 0)
		ctx->cur.offset = 0;
	else
		hash_insert(ctx->visited, (void *)(uintptr_t)(ctx->cur.offset), (void *)(uintptr_t)(1));
	return ctx;
}

// The current directory's next record that is not deleted and not hidden, going back up
// when a directory is done: FALSE at the end.
static bool mailbox_list_iter_next_rec(struct mailbox_list_iter_ctx *ctx,
				       struct mailbox_list_record *rec_r)
{
	struct mailbox_list_index *index = ctx->view->index;

	// The directory pointer is computed from the offset on each round, since the mapping may have
	// moved since the last call.
	while (ctx->cur.offset != 0) {
		const struct mailbox_list_dir_record *dir =
			(const struct mailbox_list_dir_record *)
			mailbox_list_index_ptr(index, ctx->cur.offset);
		const struct mailbox_list_record *recs = mailbox_list_dir_records(dir);

		for (; ctx->cur.pos < dir->count; ctx->cur.pos++) {
			if (recs[ctx->cur.pos].deleted == 0 &&
			    recs[ctx->cur.pos].uid <= ctx->max_uid) {
				*rec_r = recs[ctx->cur.pos];
				return true;
			}
		}
		unsigned int count = array_count(&ctx->path);
		if (count == 0)
			break;
		// Back in the parent, pos still names the record whose child directory has just ended,
		// hence the increment.
		ctx->cur = *array_idx(&ctx->path, count - 1);
		array_delete(&ctx->path, count - 1, 1);
		ctx->cur.pos++;
	}
	// Keeps later calls at the end.
	ctx->cur.offset = 0;
	return false;
}

// Gives 1 with a record, 0 at the end, -1 on failure. Parents come before their children.
// info_r->name is valid until the next call or deinit.
int mailbox_list_index_iterate_next(struct mailbox_list_iter_ctx *ctx,
				    struct mailbox_list_index_info *info_r)
{
	struct mailbox_list_index *index = ctx->view->index;
	struct mailbox_list_record rec;
	const char *name = NULL;

	if (ctx->failed)
		return -1;
	if (!mailbox_list_iter_next_rec(ctx, &rec))
		return 0;

	// Cuts the previous name back to this directory's prefix: after "a/b" the length 1 leaves "a",
	// and sibling "c" becomes "a/c".
	str_truncate(ctx->name_path, ctx->cur.name_path_len);
	if (mailbox_list_index_get_name(index, rec.name_offset, &name) < 0) {
		ctx->failed = true;
		return -1;
	}
	if (str_len(ctx->name_path) > 0)
		str_append_c(ctx->name_path, index->separator);
	str_append(ctx->name_path, name);
	info_r->name = str_c(ctx->name_path);
	info_r->uid = rec.uid;
	info_r->has_children = rec.dir_offset != 0;

	// With recurse_level 1, a record of the starting directory is entered at depth 0, but its
	// children, at depth 1, are not.
	if (rec.dir_offset == 0 ||
	    (ctx->recurse_level >= 0 && (int)array_count(&ctx->path) >= ctx->recurse_level)) {
		// Advanced here because nothing is pushed; for an entered directory this happens on the
		// way back up.
		ctx->cur.pos++;
		return 1;
	}
	const struct mailbox_list_dir_record *dir;
	uint32_t offset = mail_index_offset_to_uint32(rec.dir_offset);
	// The child is opened before its parent's record is handed out, so damage there makes this
	// very call fail.
	if (mailbox_list_index_get_dir(ctx->view, &offset, &dir) < 0) {
		ctx->failed = true;
		return -1;
	}
	if (hash_lookup(ctx->visited, (void *)(uintptr_t)(offset)) != NULL) {
		(void)mailbox_list_index_set_corrupted(index,
			"directory linked from more than one record");
		ctx->failed = true;
		return -1;
	}
	hash_insert(ctx->visited, (void *)(uintptr_t)(offset), (void *)(uintptr_t)(1));
	// Saves the parent with its own pos and prefix length before cur is overwritten for the child.
	array_append(&ctx->path, &ctx->cur, 1);
	ctx->cur.offset = offset;
	ctx->cur.pos = 0;
	ctx->cur.name_path_len = str_len(ctx->name_path);
	return 1;
}

// Frees the iteration and tells whether it failed at any point, for callers that treat -1 from
// next like the end.
int mailbox_list_index_iterate_deinit(struct mailbox_list_iter_ctx **_ctx)
{
	struct mailbox_list_iter_ctx *ctx = *_ctx;
	int ret = ctx->failed ? -1 : 0;

	*_ctx = NULL;
	hash_destroy(&ctx->visited);
	array_free(&ctx->path);
	str_free(&ctx->name_path);
	i_free(ctx);
	return ret;
}
