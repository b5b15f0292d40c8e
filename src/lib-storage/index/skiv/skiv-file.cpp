// skiv message files: header parsing and writing, the open-file cache of a mailbox,
// appending, reading messages and their metadata blocks, in-place metadata updates and
// moves between the primary and the alternative directory.
#include "lib.h"
#include "ioloop.h"
#include "array.h"
#include "hex-dec.h"
#include "hostpid.h"
#include "str.h"
#include "istream.h"
#include "istream-limit.h"
#include "ostream.h"
#include "write-full.h"
#include "mkdir-parents.h"
#include "fdatasync-path.h"
#include "maildir-filename.h"
#include "skiv-index.h"
#include "skiv-file.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A skiv_file goes through init, open, use and unref. One with an id may stay in mbox->open_files
// after its last unref, so that a later init finds it again; one with id 0 joins that list in
// skiv_file_assign_id(). An append takes its stream from skiv_file_get_append_stream() and ends
// with a finish or cancel call. Reading messages and metadata share one input stream, and closing
// forgets the positions remembered for it. Metadata changes gather in memory until they are
// written over the block last sought or sent to another stream.
const unsigned char skiv_metadata_header[4] = { 0x0a, 0x01, 0x03, 0x0a };

// Position i here belongs to position i of skiv_flag_values; the stored flags value is read by
// position, so reordering either table changes the meaning of values already on disk.
static const char skiv_flag_chars[SKIV_METADATA_FLAGS_COUNT] = { 'A', 'F', 'D', 'S', 'T' };
static const enum mail_flags skiv_flag_values[SKIV_METADATA_FLAGS_COUNT] = {
	MAIL_ANSWERED, MAIL_FLAGGED, MAIL_DELETED, MAIL_SEEN, MAIL_DRAFT
};

// Part of temporary file names. The ioloop time stands still within one loop iteration, so without
// the counter two files created in the same iteration would get the same name.
static unsigned int skiv_temp_counter = 0;

// The result lives on the data stack, which is why callers keep it inside T_BEGIN or copy it. alt
// may be true only when the mailbox has an alt_path: a NULL first argument would end the
// concatenation at once.
const char *skiv_file_make_path(struct skiv_mailbox *mbox, const char *fname, bool alt)
{
	return t_strconcat(alt ? mbox->alt_path : mbox->path, "/", fname, NULL);
}

// Before the file has been opened or created its directory is unknown, and the primary one is
// assumed. The pointer may be current_path itself, which the next skiv_file_set_path() frees.
const char *skiv_file_get_path(struct skiv_file *file)
{
	return file->current_path != NULL ? file->current_path :
		skiv_file_make_path(file->mbox, file->fname, false);
}

static void skiv_file_set_path(struct skiv_file *file, const char *path, bool alt)
{
	// The old string is freed last because path may point into it.
	char *old = file->current_path;

	file->current_path = i_strdup(path);
	file->alt_path = alt;
	i_free(old);
}

// The message prints errno through %m, so call this before anything else can change errno.
void skiv_file_set_syscall_error(struct skiv_file *file, const char *function)
{
	mail_storage_set_critical(&file->mbox->storage->storage, "%s(%s) failed: %m",
				  function, skiv_file_get_path(file));
}

void skiv_file_set_corrupted(struct skiv_file *file, const char *reason)
{
	mail_storage_set_critical(&file->mbox->storage->storage, "%s corrupted: %s",
				  skiv_file_get_path(file), reason);
}

// The input's read error as the critical error "read(%s) failed: %m": -1. 0 when the
// input has no error (the data was missing or short).
static int skiv_file_input_error(struct skiv_file *file)
{
	if (file->input->stream_errno == 0)
		return 0;
	// %m prints errno, so the error kept by the stream has to be put there first.
	errno = file->input->stream_errno;
	skiv_file_set_syscall_error(file, "read");
	return -1;
}

// A lower-case hexadecimal number ending at a space or NUL; FALSE for anything else.
static bool skiv_hex_parse(const char *str, size_t len, uint64_t *value_r)
{
	uint64_t value = 0;

	// Sixteen digits fill 64 bits exactly; a longer number would overflow value. An empty string
	// is refused rather than read as 0.
	if (len == 0 || len > 16)
		return false;
	// For "1f" value goes 1, then 1 * 16 + 15 = 31.
	for (size_t i = 0; i < len; i++) {
		char c = str[i];
		if (c >= '0' && c <= '9')
			value = value * 16 + (uint64_t)(c - '0');
		else if (c >= 'a' && c <= 'f')
			value = value * 16 + (uint64_t)(c - 'a' + 10);
		else
			return false;
	}
	*value_r = value;
	return true;
}

// The new file carries one reference, which belongs to the caller, and is not in open_files yet.
// i_new() zeroes the rest, so cur_uid 0 marks the message header cache as empty.
static struct skiv_file *skiv_file_alloc(struct skiv_mailbox *mbox, uint32_t file_id)
{
	struct skiv_file *file = i_new(struct skiv_file, 1);

	file->mbox = mbox;
	file->refcount = 1;
	file->file_id = file_id;
	file->fd = -1;
	return file;
}

// Looks neither at refcount nor at open_files: the caller must have removed the file from the
// list, or must clear the list afterwards. The metadata arrays are allocated from the pool and go
// with it.
static void skiv_file_free(struct skiv_file *file)
{
	skiv_file_close(file);
	if (file->metadata_pool != NULL)
		pool_unref(&file->metadata_pool);
	i_free(file->fname);
	i_free(file->current_path);
	i_free(file);
}

// Frees unreferenced files from the front of the list while it holds more than the limit.
static void skiv_files_shrink(struct skiv_mailbox *mbox)
{
	unsigned int i = 0;

	// The front holds the files looked up longest ago, since skiv_file_init() moves a found file
	// to the end. If every file is referenced, i reaches the count and the list stays over its
	// limit.
	while (array_count(&mbox->open_files) > mbox->max_open_files &&
	       i < array_count(&mbox->open_files)) {
		struct skiv_file *file = *array_idx(&mbox->open_files, i);
		if (file->refcount > 0) {
			i++;
			continue;
		}
		// i stays as it is, because the next file has moved into this position.
		array_delete(&mbox->open_files, i, 1);
		skiv_file_free(file);
	}
}

static int skiv_file_find_cached(struct skiv_mailbox *mbox, uint32_t file_id)
{
	unsigned int count;
	struct skiv_file *const *files = array_get(&mbox->open_files, &count);

	for (unsigned int i = 0; i < count; i++) {
		if (files[i]->file_id == file_id)
			return (int)i;
	}
	return -1;
}

// Returns a referenced file without opening it. A cached object is shared, so all its users see
// the same descriptor, input position and metadata. Id 0 asks for a new temporary file, which is
// created on disk by skiv_file_open_or_create().
struct skiv_file *skiv_file_init(struct skiv_mailbox *mbox, uint32_t file_id)
{
	struct skiv_file *file;
	const char *fname;

	if (file_id != 0) {
		int idx = skiv_file_find_cached(mbox, file_id);
		if (idx >= 0) {
			file = *array_idx(&mbox->open_files, (unsigned int)idx);
			// Removing and appending again makes this the most recently used file, the last one
			// skiv_files_shrink() gets to.
			array_delete(&mbox->open_files, (unsigned int)idx, 1);
			array_append(&mbox->open_files, &file, 1);
			file->refcount++;
			return file;
		}
	}
	// This runs before the new file is added, so the list can end up one over the limit;
	// skiv_file_unref() checks the limit again.
	skiv_files_shrink(mbox);

	file = skiv_file_alloc(mbox, file_id);
	if (file_id == 0) {
		// Time, process id, counter, microseconds and host name together keep writers on different
		// hosts sharing the directory from choosing the same name.
		file->fname = i_strdup_printf(SKIV_TEMP_FILE_PREFIX "%lu.P%sQ%uM%u.%s",
					      (unsigned long)ioloop_time, my_pid,
					      skiv_temp_counter++,
					      (unsigned int)ioloop_timeval.tv_usec,
					      my_hostname);
		T_BEGIN {
			skiv_file_set_path(file, skiv_file_make_path(mbox, file->fname, false),
					   false);
		} T_END;
		// Not added to open_files: lookups go by id and this file has none until
		// skiv_file_assign_id().
		return file;
	}
	// The flag bit marks a file holding one message, and the other bits are that message's UID.
	// The flag with UID 7 gives the primary prefix followed by 7.
	if ((file_id & SKIV_SINGLE_FILE_ID_FLAG) != 0) {
		file->fname = i_strdup_printf(SKIV_PRIMARY_FILE_PREFIX "%u",
					      file_id & ~SKIV_SINGLE_FILE_ID_FLAG);
	} else {
		// An id without the flag can still stand for a maildir file, and then the index record
		// knows its name. With no such record it is a multi-message file named after the id.
		struct skiv_index_record *rec = skiv_index_record_lookup(mbox->skiv_index, file_id);
		uint32_t uid;

		if (rec != NULL && skiv_index_record_get_maildir(rec, &uid, &fname)) {
			// The name is copied so that the file does not depend on the lifetime of the index
			// record.
			file->fname = i_strdup(fname);
			file->maildir_file = true;
			T_BEGIN {
				skiv_file_set_path(file,
						   skiv_file_make_path(mbox, fname, false), false);
			} T_END;
		} else {
			file->fname = i_strdup_printf(SKIV_MULTI_FILE_PREFIX "%u", file_id);
		}
	}
	array_append(&mbox->open_files, &file, 1);
	return file;
}

// For a maildir file that has no id yet. Having id 0 it stays out of open_files, and since
// maildir_file is set, skiv_file_open_or_create() opens it as an existing file instead of writing
// a skiv header.
struct skiv_file *skiv_file_init_new_maildir(struct skiv_mailbox *mbox, const char *fname)
{
	struct skiv_file *file = skiv_file_alloc(mbox, 0);

	file->fname = i_strdup(fname);
	file->maildir_file = true;
	T_BEGIN {
		skiv_file_set_path(file, skiv_file_make_path(mbox, fname, false), false);
	} T_END;
	return file;
}

// Clears the caller's pointer. The last unref need not free or close the file: it can stay cached
// with its descriptor open for the next skiv_file_init().
void skiv_file_unref(struct skiv_file **_file)
{
	struct skiv_file *file = *_file;
	struct skiv_mailbox *mbox = file->mbox;
	int idx;

	*_file = NULL;
	i_assert(file->refcount > 0);
	if (--file->refcount > 0)
		return;
	// The next user of the cached file must seek its metadata first; with offset 0
	// skiv_file_metadata_write() refuses to write over the block of an earlier user.
	file->metadata_read_offset = 0;

	if (file->file_id == 0) {
		skiv_file_free(file);
		return;
	}
	// Over the limit it is the file just released that goes, not the oldest. With a limit of 2 and
	// three files listed, the first one whose count drops to 0 is freed.
	if (!file->deleted && array_count(&mbox->open_files) <= mbox->max_open_files)
		return;
	idx = skiv_file_find_cached(mbox, file->file_id);
	// The id alone is not enough: the list entry is dropped only if it is this very object.
	if (idx >= 0 && *array_idx(&mbox->open_files, (unsigned int)idx) == file)
		array_delete(&mbox->open_files, (unsigned int)idx, 1);
	skiv_file_free(file);
}

// Frees the files whatever their reference counts, so no caller may still hold one.
void skiv_files_free(struct skiv_mailbox *mbox)
{
	unsigned int count;
	struct skiv_file *const *files = array_get(&mbox->open_files, &count);

	for (unsigned int i = 0; i < count; i++)
		skiv_file_free(files[i]);
	array_clear(&mbox->open_files);
}

// Gives a newly written file its permanent id and name and makes it findable in open_files. On
// failure it keeps id 0 and its temporary name, so the call can be repeated or the file released.
int skiv_file_assign_id(struct skiv_file *file, uint32_t id)
{
	struct skiv_mailbox *mbox = file->mbox;

	i_assert(file->file_id == 0 && id != 0);

	// A maildir file keeps its name; the index record links the id to it.
	if (!file->maildir_file) {
		char *new_fname = (id & SKIV_SINGLE_FILE_ID_FLAG) != 0 ?
			i_strdup_printf(SKIV_PRIMARY_FILE_PREFIX "%u",
					id & ~SKIV_SINGLE_FILE_ID_FLAG) :
			i_strdup_printf(SKIV_MULTI_FILE_PREFIX "%u", id);
		int ret = 0;

		// rename() silently replaces an existing file of the new name, so the id must not be in
		// use. The file stays in the directory it is in, primary or alternative.
		T_BEGIN {
			const char *old_path = skiv_file_get_path(file);
			const char *new_path = skiv_file_make_path(mbox, new_fname, file->alt_path);
			if (rename(old_path, new_path) < 0) {
				mail_storage_set_critical(&mbox->storage->storage,
							  "rename(%s, %s) failed: %m",
							  old_path, new_path);
				ret = -1;
			} else {
				skiv_file_set_path(file, new_path, file->alt_path);
			}
		} T_END;
		if (ret < 0) {
			i_free(new_fname);
			return -1;
		}
		// The names change only after the rename has succeeded, so they keep matching what is on
		// disk.
		i_free(file->fname);
		file->fname = new_fname;
	}
	file->file_id = id;
	array_append(&mbox->open_files, &file, 1);
	return 0;
}

// Creates the file with exactly the mailbox's mode and group. O_EXCL makes an existing file an
// error instead of sharing it. On failure returns -1 with errno set.
int skiv_create_fd(struct skiv_mailbox *mbox, const char *path)
{
	struct mailbox *box = &mbox->ibox.box;
	// open() asks for 0777 and the mask takes away what the mailbox does not allow: for mode 0660
	// the mask is 0117, leaving 0660. The process's own umask has no say, and is put back right
	// after.
	mode_t old_mask = umask(0777 & ~box->file_create_mode);
	int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0777);
	// umask(), close() and unlink() below may change errno, while the caller needs the one of the
	// call that failed.
	int saved_errno = errno;

	umask(old_mask);
	if (fd != -1 && box->file_create_gid != (gid_t)-1 &&
	    fchown(fd, (uid_t)-1, box->file_create_gid) < 0) {
		saved_errno = errno;
		mail_storage_set_critical(box->storage, "fchown(%s) failed: %m", path);
		(void)close(fd);
		(void)unlink(path);
		fd = -1;
	}
	errno = saved_errno;
	return fd;
}

// 1 read, 0 corrupted (reported), -1 read error.
static int skiv_file_read_header(struct skiv_file *file)
{
	const char *line, *const *fields;
	uint64_t value;

	// Old values are cleared first, so a field missing from the header shows as 0 and is not left
	// over from an earlier read.
	file->msg_header_size = 0;
	file->append_offset = 0;
	file->append_offset_header_pos = 0;
	// Drops buffered data: another process may have rewritten the header since it was last read.
	i_stream_sync(file->input);
	i_stream_seek(file->input, 0);
	line = i_stream_read_next_line(file->input);
	if (line == NULL) {
		if (skiv_file_input_error(file) < 0)
			return -1;
		skiv_file_set_corrupted(file, "Invalid skiv version");
		return 0;
	}
	// The version is a single digit followed by a space, so the fields begin at position 2 of the
	// line.
	if (line[0] != '0' + SKIV_FILE_VERSION || line[1] != ' ') {
		skiv_file_set_corrupted(file, "Invalid skiv version");
		return 0;
	}
	file->file_header_size = (unsigned int)file->input->v_offset;
	file->nonappendable = false;

	// pos follows the offset of the current field in the file. Empty fields from doubled spaces
	// still add 1 for their separator, which keeps it right.
	T_BEGIN {
		unsigned int pos = 2;
		fields = t_strsplit(line + 2, " ");
		for (; *fields != NULL; pos += strlen(*fields) + 1, fields++) {
			const char *field = *fields;
			size_t len = strlen(field);
			if (len == 0)
				continue;
			switch (field[0]) {
			case SKIV_HEADER_MSG_HEADER_SIZE:
				// The size is limited to the input buffer because skiv_file_get_mail_stream()
				// needs a whole message header in the buffer at once. A larger or unreadable value
				// leaves 0, which is reported below as missing.
				if (skiv_hex_parse(field + 1, len - 1, &value) &&
				    value <= SKIV_FILE_INPUT_MAX_BUFFER)
					file->msg_header_size = (unsigned int)value;
				break;
			case SKIV_HEADER_CREATE_STAMP:
				if (skiv_hex_parse(field + 1, len - 1, &value))
					file->create_time = (time_t)value;
				break;
			case SKIV_HEADER_APPEND_OFFSET:
				// Points past the field letter at the number itself, the same position
				// skiv_file_open_or_create() remembers for a new file.
				file->append_offset_header_pos = pos + 1;
				// X in place of a number closes the file for appending.
				if (strcmp(field + 1, "X") == 0) {
					file->nonappendable = true;
				} else if (skiv_hex_parse(field + 1, len - 1, &value)) {
					file->append_offset = value;
				}
				break;
			// Unknown letters are skipped, so a header may carry extra fields.
			default:
				break;
			}
		}
	} T_END;

	if (file->msg_header_size == 0) {
		skiv_file_set_corrupted(file, "Missing message header size");
		return 0;
	}
	// Size 0 asks whether any message could still be added. This also closes files with no usable
	// append offset and those too old or too large.
	if (!file->nonappendable && !skiv_file_can_append(file, 0))
		file->nonappendable = true;
	return 1;
}

// Opens an existing file, the primary directory first.
static int skiv_file_open(struct skiv_file *file, bool read_header, bool *deleted_r)
{
	// Returns 1 when open and 0 or -1 when not. With 0, *deleted_r tells a file found in neither
	// directory from one whose header is broken.
	struct skiv_mailbox *mbox = file->mbox;
	int ret = 1;

	*deleted_r = false;
	T_BEGIN {
		const char *path = skiv_file_make_path(mbox, file->fname, false);
		bool alt = false;

		file->fd = open(path, O_RDWR);
		if (file->fd == -1 && errno == ENOENT && mbox->alt_path != NULL &&
		    !file->maildir_file) {
			// Only a missing file leads to the alternative directory; another error in the primary
			// one is reported. Maildir files are looked for in the primary directory alone.
			path = skiv_file_make_path(mbox, file->fname, true);
			alt = true;
			file->fd = open(path, O_RDWR);
		}
		if (file->fd == -1) {
			if (errno == ENOENT) {
				*deleted_r = true;
				ret = 0;
			} else {
				mail_storage_set_critical(&mbox->storage->storage,
							  "open(%s) failed: %m", path);
				ret = -1;
			}
		} else {
			skiv_file_set_path(file, path, alt);
		}
	} T_END;
	if (ret <= 0)
		return ret;

	// The stream does not own the descriptor; skiv_file_close() closes it.
	file->input = i_stream_create_fd(file->fd, SKIV_FILE_INPUT_MAX_BUFFER, false);
	if (read_header && !file->maildir_file) {
		ret = skiv_file_read_header(file);
		if (ret <= 0) {
			skiv_file_close(file);
			return ret < 0 ? -1 : 0;
		}
	}
	return 1;
}

// Creates the file only if it has no id and is not a maildir file. Creation writes the header at
// once and leaves both an input and an output stream open.
int skiv_file_open_or_create(struct skiv_file *file, bool read_header, bool *deleted_r)
{
	string_t *hdr;
	int ret = 1;

	if (file->file_id != 0 || file->maildir_file)
		return skiv_file_open(file, read_header, deleted_r);

	*deleted_r = false;
	file->fd = skiv_create_fd(file->mbox, skiv_file_get_path(file));
	if (file->fd == -1) {
		if (!mail_storage_set_error_from_errno(&file->mbox->storage->storage))
			skiv_file_set_syscall_error(file, "open");
		return -1;
	}
	file->create_time = ioloop_time;
	hdr = t_str_new(64);
	str_printfa(hdr, "%u %c%x %c%lx %c", SKIV_FILE_VERSION, SKIV_HEADER_MSG_HEADER_SIZE,
		    (unsigned int)SKIV_MESSAGE_HEADER_SIZE, SKIV_HEADER_CREATE_STAMP,
		    (unsigned long)file->create_time, SKIV_HEADER_APPEND_OFFSET);
	file->append_offset_header_pos = str_len(hdr);
	// A placeholder of fixed width: the number can be filled in later without changing the
	// header's length. If the whole header took 32 bytes, the field would become 00000020.
	str_printfa(hdr, "%08x\n", 0);
	// the append offset of an empty file is the header's own length
	T_BEGIN {
		const char *len = t_strdup_printf("%08x", (unsigned int)str_len(hdr));
		memcpy(str_c_modifiable(hdr) + file->append_offset_header_pos, len, 8);
	} T_END;

	file->output = o_stream_create_fd_file(file->fd, 0, false);
	if (o_stream_send(file->output, str_data(hdr), str_len(hdr)) < 0 ||
	    o_stream_flush(file->output) < 0) {
		errno = file->output->last_failed_errno;
		if (!mail_storage_set_error_from_errno(&file->mbox->storage->storage))
			skiv_file_set_syscall_error(file, "write");
		ret = -1;
	}
	file->file_header_size = str_len(hdr);
	file->msg_header_size = SKIV_MESSAGE_HEADER_SIZE;
	file->append_offset = str_len(hdr);
	file->output_stream_offset = str_len(hdr);
	file->input = i_stream_create_fd(file->fd, SKIV_FILE_INPUT_MAX_BUFFER, false);
	return ret;
}

// Returns 1 or -1, never 0: a missing file is an error here. The header is not read, which
// skiv_file_open_for_read() makes up for when file_header_size is still 0.
int skiv_file_open_if_needed(struct skiv_file *file)
{
	bool deleted;
	int ret;

	if (file->fd != -1)
		return 1;
	ret = skiv_file_open(file, false, &deleted);
	// Since no header was read, 0 can only mean that the file was not found.
	if (ret == 0) {
		errno = ENOENT;
		T_BEGIN {
			mail_storage_set_critical(&file->mbox->storage->storage,
				"open(%s) failed: %m",
				skiv_file_make_path(file->mbox, file->fname, false));
		} T_END;
		return -1;
	}
	return ret;
}

// May be called on a file that is already closed. The streams go before the descriptor they work
// on.
void skiv_file_close(struct skiv_file *file)
{
	if (file->input != NULL)
		i_stream_unref(&file->input);
	if (file->output != NULL)
		o_stream_unref(&file->output);
	if (file->fd != -1) {
		if (close(file->fd) < 0)
			skiv_file_set_syscall_error(file, "close");
		file->fd = -1;
	}
	// The remembered message header and metadata position belong to the old descriptor. Forgetting
	// them makes the next reader read again and keeps skiv_file_metadata_write() from writing at
	// an old offset.
	file->cur_offset = (uoff_t)-1;
	file->cur_uid = 0;
	file->metadata_read_offset = 0;
}

// Decides by size and age whether a message of mail_size may be added. append_offset must be
// known; 0 counts as not appendable.
bool skiv_file_can_append(struct skiv_file *file, uoff_t mail_size)
{
	struct skiv_mailbox *mbox = file->mbox;

	if (file->nonappendable || file->append_offset == 0)
		return false;
	// A file that is still small, or holds no message yet, takes a message of any size and
	// whatever its age. Without the second test a message larger than rotate_size would fit
	// nowhere.
	if (file->append_offset < mbox->rotate_min_size ||
	    file->append_offset == file->file_header_size)
		return true;
	// Reaching the limit exactly is already too much: with rotate_size 1000 and offset 600, 399
	// more bytes fit but 400 do not.
	if (file->append_offset + mail_size >= mbox->rotate_size)
		return false;
	if (mbox->rotate_days == 0)
		return true;

	// localtime() returns a shared static buffer, so the value is copied before it is changed.
	struct tm tm = *localtime(&ioloop_time);
	tm.tm_hour = 0;
	tm.tm_min = 0;
	tm.tm_sec = 0;
	time_t midnight = mktime(&tm);
	if (midnight == (time_t)-1)
		i_fatal("mktime(today) failed");
	// Days count from local midnight, today included: rotate_days 1 accepts files created today, 2
	// those from 86400 seconds before midnight on.
	return file->create_time >= midnight - (time_t)(mbox->rotate_days - 1) * 86400;
}

// Returns 1 with a new reference to the output stream, which the caller must release, 0 when the
// message has to go to another file, and -1 on error. After writing, the caller ends with
// skiv_file_finish_append() or skiv_file_cancel_append().
int skiv_file_get_append_stream(struct skiv_file *file, uoff_t mail_size,
				struct ostream **output_r)
{
	bool deleted;
	int ret;

	// Once something was appended, append_offset is known and the file can be refused without
	// touching the disk. Before that only nonappendable says anything yet.
	if (file->append_count > 0 ? !skiv_file_can_append(file, mail_size) :
	    file->nonappendable)
		return 0;

	if (file->fd == -1) {
		ret = skiv_file_open_or_create(file, false, &deleted);
		if (ret <= 0) {
			if (deleted)
				file->nonappendable = true;
			return ret;
		}
	}
	// The first append through this object: the header is read from disk again, because other
	// processes may have appended to the file or closed it.
	if (file->output == NULL) {
		ret = skiv_file_read_header(file);
		if (ret < 0)
			return -1;
		// One header field gives the message header size for the whole file, so a file using
		// another size cannot take messages written with the current one.
		if (ret == 0 || file->append_offset == 0 ||
		    file->msg_header_size != SKIV_MESSAGE_HEADER_SIZE ||
		    !skiv_file_can_append(file, mail_size)) {
			file->nonappendable = true;
			return 0;
		}
		file->output = o_stream_create_fd_file(file->fd, file->append_offset, false);
		file->output_stream_offset = file->append_offset;
	} else if (!skiv_file_can_append(file, mail_size)) {
		file->nonappendable = true;
		return 0;
	}
	// A separate upper bound, which also stops files that the rotation settings would let grow on.
	if (file->output->offset >= SKIV_FILE_MAX_OFFSET) {
		file->nonappendable = true;
		return 0;
	}
	o_stream_ref(file->output);
	*output_r = file->output;
	return 1;
}

// Call it after the message and its metadata are in the stream. It advances the offsets in memory
// only; the append offset in the file's header is not touched here.
void skiv_file_finish_append(struct skiv_file *file)
{
	file->append_count++;
	file->output_stream_offset = file->output->offset;
	file->append_offset = file->output->offset;
}

// Cuts the file back to append_offset, the position before the unfinished message.
void skiv_file_cancel_append(struct skiv_file *file, uoff_t append_offset)
{
	(void)o_stream_seek(file->output, append_offset);
	if (ftruncate(file->fd, (off_t)append_offset) < 0) {
		skiv_file_set_syscall_error(file, "ftruncate");
		// The leftover bytes could not be cut off, so nothing more may be appended behind them.
		file->nonappendable = true;
		file->append_offset = 0;
	}
	// The remembered message header may be that of the message just removed.
	file->cur_offset = (uoff_t)-1;
}

// Valid only between messages: the second assertion fails if data was sent without a finish or
// cancel call after it.
uoff_t skiv_file_get_next_append_offset(struct skiv_file *file)
{
	i_assert(file->output_stream_offset != 0);
	i_assert(file->output == NULL || file->output_stream_offset == file->output->offset);
	return file->output_stream_offset;
}

void skiv_msg_header_fill(struct skiv_message_header *hdr, uint32_t uid, uoff_t message_size)
{
	// Bytes not set below stay spaces, so unused parts of the header have a defined content.
	memset(hdr, ' ', sizeof(*hdr));
	hdr->magic_pre[0] = 0x01;
	hdr->magic_pre[1] = 0x02;
	hdr->type = SKIV_MESSAGE_TYPE_NORMAL;
	// The numbers are written as hexadecimal digits over the full width of their fields, which is
	// how skiv_file_get_mail_stream() reads them back.
	dec2hex(hdr->uid_hex, uid, sizeof(hdr->uid_hex));
	dec2hex(hdr->message_size_hex, message_size, sizeof(hdr->message_size_hex));
	hdr->save_lf = '\n';
}

// Opens the file for reading when it is closed, with its header: 1, 0 vanished
// (*expunged_r) or broken header (reported), -1 error.
static int skiv_file_open_for_read(struct skiv_file *file, bool *expunged_r)
{
	bool deleted;
	int ret;

	*expunged_r = false;
	if (file->fd != -1) {
		// A file opened by skiv_file_open_if_needed() may not have had its header read; the sizes
		// in it are needed to find messages.
		if (file->file_header_size != 0 || file->maildir_file)
			return 1;
		return skiv_file_read_header(file);
	}
	ret = skiv_file_open(file, true, &deleted);
	*expunged_r = ret == 0 && deleted;
	return ret;
}

// A maildir file is one whole message without a header: the UID comes from the index record and
// the size from the file system. Without a record the UID is 0.
static int skiv_file_maildir_get_mail(struct skiv_file *file, uint32_t *uid_r,
				      uoff_t *physical_size_r)
{
	struct skiv_index_record *rec = skiv_index_record_lookup(file->mbox->skiv_index,
								 file->file_id);
	struct stat st;

	if (rec == NULL || !skiv_index_record_get_maildir(rec, uid_r, NULL))
		*uid_r = 0;
	// For a message just appended, the UID given at the append takes precedence over the record's.
	if (file->maildir_append_seq != 0 && file->last_append_uid != 0)
		*uid_r = file->last_append_uid;
	if (fstat(file->fd, &st) < 0) {
		skiv_file_set_syscall_error(file, "fstat");
		return -1;
	}
	*physical_size_r = (uoff_t)st.st_size;
	return 1;
}

// Finds the message at offset, 0 meaning the first one. stream_r may be NULL when only UID and
// size are wanted. Returns 1 with *expunged_r set when the file is gone, and then the other
// results are not filled in; a broken message header gives 0 with no error set here.
int skiv_file_get_mail_stream(struct skiv_file *file, uoff_t offset, uint32_t *uid_r,
			      uoff_t *physical_size_r, struct istream **stream_r,
			      bool *expunged_r)
{
	struct skiv_message_header hdr;
	const unsigned char *data;
	size_t size;
	int ret;

	ret = skiv_file_open_for_read(file, expunged_r);
	if (ret <= 0)
		return *expunged_r ? 1 : ret;

	if (file->maildir_file) {
		if (skiv_file_maildir_get_mail(file, uid_r, physical_size_r) < 0)
			return -1;
		offset = 0;
	} else {
		if (offset == 0)
			offset = file->file_header_size;
		// The last header parsed is kept, so asking for the size and then the stream of one
		// message reads it once. A cur_uid of 0 means nothing is kept.
		if (offset != file->cur_offset || file->cur_uid == 0) {
			i_stream_seek(file->input, offset);
			(void)i_stream_read_data(file->input, &data, &size,
						 file->msg_header_size - 1);
			// The read waits for more bytes than its last argument, hence the minus 1 there. Fewer
			// bytes mean a read error, or a file that ends inside the header.
			if (size < file->msg_header_size)
				return skiv_file_input_error(file);
			if (data[file->msg_header_size - 1] != '\n')
				return 0;
			// The file's header size may differ from the structure's: a shorter one leaves zeroes
			// at the end, and the surplus of a longer one is ignored.
			memset(&hdr, 0, sizeof(hdr));
			memcpy(&hdr, data, I_MIN(sizeof(hdr), (size_t)file->msg_header_size));
			if (hdr.magic_pre[0] != 0x01 || hdr.magic_pre[1] != 0x02)
				return 0;
			file->cur_offset = offset;
			// In a single-message file the UID is taken from the file id, not from the header.
			file->cur_uid = (file->file_id & SKIV_SINGLE_FILE_ID_FLAG) != 0 ?
				file->file_id & ~SKIV_SINGLE_FILE_ID_FLAG :
				(uint32_t)hex2dec(hdr.uid_hex, sizeof(hdr.uid_hex));
			file->cur_physical_size =
				hex2dec(hdr.message_size_hex, sizeof(hdr.message_size_hex));
		}
		*uid_r = file->cur_uid;
		*physical_size_r = file->cur_physical_size;
	}
	if (stream_r != NULL) {
		// The limited stream starts at the input's current position, so the seek has to come
		// first. It covers the message alone, without its header or metadata.
		i_stream_seek(file->input, file->maildir_file ? 0 :
			      offset + file->msg_header_size);
		*stream_r = i_stream_create_limit(file->input, *physical_size_r);
	}
	return 1;
}

// Reads the metadata magic at offset and the lines after it up to the line that ends the
// block. 1 with *found_end_r (FALSE: the file ended first), 0 broken, -1 error.
static int skiv_file_read_metadata_lines(struct skiv_file *file, uoff_t offset,
					 bool keep, bool *found_end_r)
{
	const unsigned char *data;
	size_t size;
	uoff_t start;
	const char *line;

	*found_end_r = false;
	// Positions kept from here count from the byte after the magic. With lines "Aab" and "Bc" the
	// line ends are 4 and 7, and padding of three spaces and a newline gives metadata_space_pos 7
	// and metadata_len 11.
	i_stream_seek(file->input, offset);
	(void)i_stream_read_data(file->input, &data, &size, SKIV_METADATA_HEADER_SIZE - 1);
	if (size < SKIV_METADATA_HEADER_SIZE)
		return skiv_file_input_error(file);
	if (memcmp(data, skiv_metadata_header, SKIV_METADATA_HEADER_SIZE) != 0)
		return 0;
	i_stream_skip(file->input, SKIV_METADATA_HEADER_SIZE);
	start = file->input->v_offset;

	for (;;) {
		uoff_t line_start = file->input->v_offset;

		line = i_stream_read_next_line(file->input);
		if (line == NULL) {
			if (skiv_file_input_error(file) < 0)
				return -1;
			// No line although the input has not ended: the line does not fit in the buffer, so
			// the block is treated as broken.
			if (!file->input->eof)
				return 0;
			// whatever is left without a line end belongs to the block
			(void)i_stream_read_data(file->input, &data, &size, 0);
			i_stream_skip(file->input, size);
			break;
		}
		// Padding starts with a space. An empty line ends the block too: that is what remains when
		// the text fills the block up to its final newline.
		if (line[0] == ' ' || line[0] == '\0') {
			*found_end_r = true;
			if (keep)
				file->metadata_space_pos = (unsigned int)(line_start - start);
			break;
		}
		if (keep) {
			const char *copy = p_strdup(file->metadata_pool, line);
			// The end is taken from the stream position after the line, so it includes the
			// newline.
			unsigned int end = (unsigned int)(file->input->v_offset - start);
			array_append(&file->metadata, &copy, 1);
			array_append(&file->metadata_line_ends, &end, 1);
		}
	}
	if (keep) {
		file->metadata_len = (unsigned int)(file->input->v_offset - start);
		if (!*found_end_r)
			file->metadata_space_pos = file->metadata_len;
	}
	return 1;
}

// Returns 1 with UID 0 when there is no further message or the file is gone. Offset 0 asks for the
// first message and is left at 0; a maildir file has one message, so there too the offset stays
// unchanged.
int skiv_file_seek_next(struct skiv_file *file, uoff_t *offset, uint32_t *uid_r,
			uoff_t *physical_size_r)
{
	bool expunged, found_end;
	int ret;

	ret = skiv_file_get_mail_stream(file, *offset, uid_r, physical_size_r, NULL, &expunged);
	if (ret <= 0)
		return ret;
	if (expunged) {
		*uid_r = 0;
		*physical_size_r = 0;
		return 1;
	}
	if (*offset == 0 || file->maildir_file)
		return 1;

	ret = skiv_file_read_metadata_lines(file, *offset + SKIV_MESSAGE_HEADER_SIZE +
					    *physical_size_r, false, &found_end);
	if (ret <= 0)
		return ret;
	*offset = file->input->v_offset;
	const unsigned char *data;
	size_t size;
	(void)i_stream_read_data(file->input, &data, &size, 0);
	// A block cut short by the end of the file, or nothing behind it, means this was the last
	// message.
	if (!found_end || size == 0) {
		*uid_r = 0;
		*physical_size_r = 0;
		return 1;
	}
	return skiv_file_get_mail_stream(file, *offset, uid_r, physical_size_r, NULL,
					 &expunged);
}

// Forgets the block and any unwritten changes. Strings returned earlier by
// skiv_file_metadata_get() live in this pool and become invalid.
static void skiv_file_metadata_reset(struct skiv_file *file)
{
	if (file->metadata_pool == NULL)
		file->metadata_pool = pool_alloconly_create("skiv metadata", 1024);
	else
		p_clear(file->metadata_pool);
	array_create(&file->metadata, file->metadata_pool, 16);
	array_create(&file->metadata_line_ends, file->metadata_pool, 16);
	array_create(&file->metadata_changes, file->metadata_pool, 16);
	file->metadata_read_offset = 0;
	file->metadata_space_pos = 0;
	file->metadata_len = 0;
}

// Loads the block at metadata_offset for the get, set and write calls. Changes not yet written are
// lost. With offset 0 or a maildir file it only empties the metadata, which counts as success.
int skiv_file_metadata_seek(struct skiv_file *file, uoff_t metadata_offset, bool *expunged_r)
{
	bool found_end;
	int ret;

	*expunged_r = false;
	skiv_file_metadata_reset(file);
	if (metadata_offset == 0 || file->maildir_file)
		return 1;

	if (file->fd == -1) {
		ret = skiv_file_open_for_read(file, expunged_r);
		if (ret <= 0)
			return *expunged_r ? 1 : ret;
	} else {
		// The block may have been updated in place by another process, or by this one past the
		// input stream, so buffered data is dropped.
		i_stream_sync(file->input);
	}
	ret = skiv_file_read_metadata_lines(file, metadata_offset, true, &found_end);
	if (ret <= 0)
		return ret;
	*expunged_r = !found_end;
	file->metadata_read_offset = metadata_offset;
	return 1;
}

// For callers that know where the message is but not its metadata. The block follows the message,
// so the message header is read first to learn the size.
int skiv_file_metadata_seek_mail_offset(struct skiv_file *file, uoff_t offset,
					bool *expunged_r)
{
	uint32_t uid;
	uoff_t size;
	int ret;

	ret = skiv_file_get_mail_stream(file, offset, &uid, &size, NULL, expunged_r);
	if (ret <= 0 || *expunged_r)
		return ret;
	if (file->maildir_file)
		return skiv_file_metadata_seek(file, 0, expunged_r);
	if (offset == 0)
		offset = file->file_header_size;
	return skiv_file_metadata_seek(file, offset + SKIV_MESSAGE_HEADER_SIZE + size,
				       expunged_r);
}

// Returns the text behind the key letter of the first line with that key, or NULL, in which case
// *idx_r is not set.
static const char *skiv_file_metadata_find(const ARRAY_TYPE(const_string) *lines, char key,
					   unsigned int *idx_r)
{
	unsigned int count;
	const char *const *arr = array_get(lines, &count);

	for (unsigned int i = 0; i < count; i++) {
		if (arr[i][0] == key) {
			if (idx_r != NULL)
				*idx_r = i;
			return arr[i] + 1;
		}
	}
	return NULL;
}

// Keeps at most one change for a key by replacing an earlier one; the replaced text stays in the
// pool until the next reset.
static void skiv_file_metadata_record(struct skiv_file *file, enum skiv_metadata_key key,
				      const char *value)
{
	const char *line = p_strdup_printf(file->metadata_pool, "%c%s", (char)key, value);
	unsigned int idx;

	if (skiv_file_metadata_find(&file->metadata_changes, (char)key, &idx) != NULL)
		array_idx_set(&file->metadata_changes, idx, &line);
	else
		array_append(&file->metadata_changes, &line, 1);
}

// The metadata of a maildir file, derived from its name and times.
static const char *skiv_file_maildir_metadata_get(struct skiv_file *file,
						  enum skiv_metadata_key key)
{
	struct skiv_mailbox *mbox = file->mbox;
	const char *value = NULL;
	struct stat st;
	uoff_t size;

	switch (key) {
	case SKIV_METADATA_FLAGS:
	case SKIV_METADATA_KEYWORDS: {
		enum mail_flags flags;
		ARRAY_TYPE(keyword_indexes) keywords;
		string_t *str = t_str_new(64);

		// Without the keyword sync state the name's letters cannot be translated, so neither flags
		// nor keywords are available.
		if (mbox->maildir_sync_keywords == NULL)
			return NULL;
		array_create(&keywords, pool_datastack_create(), 16);
		maildir_filename_get_flags(mbox->maildir_sync_keywords, file->fname,
					   &flags, &keywords);
		if (key == SKIV_METADATA_FLAGS)
			skiv_mail_metadata_flags_append(str, flags);
		else
			skiv_mail_metadata_keyword_indexes_append(mbox, str, &keywords);
		value = str_c(str);
		break;
	}
	case SKIV_METADATA_GUID:
		// The part from the colon on holds the flags and changes with them, so it is left out:
		// "123.M4.host:2,S" gives "123.M4.host".
		value = t_strcut(file->fname, ':');
		break;
	case SKIV_METADATA_RECEIVED_TIME:
	case SKIV_METADATA_SAVE_TIME:
		// An open descriptor works even if the file was renamed meanwhile. By path, a missing file
		// just means there is no value, and is not reported.
		if (file->fd != -1) {
			if (fstat(file->fd, &st) < 0) {
				skiv_file_set_syscall_error(file, "fstat");
				return NULL;
			}
		} else if (stat(skiv_file_get_path(file), &st) < 0) {
			if (errno != ENOENT)
				skiv_file_set_syscall_error(file, "stat");
			return NULL;
		}
		value = t_strdup_printf("%lx", (unsigned long)(key == SKIV_METADATA_RECEIVED_TIME ?
							       st.st_mtime : st.st_ctime));
		break;
	case SKIV_METADATA_VIRTUAL_SIZE:
		if (!maildir_filename_get_size(file->fname, 'W', &size))
			return NULL;
		value = t_strdup_printf("%llx", (unsigned long long)size);
		break;
	default:
		return NULL;
	}
	if (file->metadata_pool == NULL)
		skiv_file_metadata_reset(file);
	// Recording the value moves it from the data stack to the pool, so it outlives the caller's
	// frame. It also makes skiv_file_metadata_write_to() include it when the message is copied.
	skiv_file_metadata_record(file, key, value);
	return skiv_file_metadata_find(&file->metadata_changes, (char)key, NULL);
}

// For a skiv file this gives the value last read from disk: a change made by
// skiv_file_metadata_set() shows only after it is written. Returns NULL for a missing key or when
// no metadata was loaded.
const char *skiv_file_metadata_get(struct skiv_file *file, enum skiv_metadata_key key)
{
	if (file->maildir_file)
		return skiv_file_maildir_metadata_get(file, key);
	if (file->metadata_pool == NULL)
		return NULL;
	return skiv_file_metadata_find(&file->metadata, (char)key, NULL);
}

// Changes memory only; skiv_file_metadata_write() or skiv_file_metadata_write_to() must follow,
// before another seek discards the change.
void skiv_file_metadata_set(struct skiv_file *file, enum skiv_metadata_key key,
			    const char *value)
{
	if (file->metadata_pool == NULL)
		skiv_file_metadata_reset(file);
	if (!file->maildir_file) {
		const char *old = skiv_file_metadata_find(&file->metadata, (char)key, NULL);
		if (old != NULL && strcmp(old, value) == 0)
			return;
	}
	skiv_file_metadata_record(file, key, value);
}

// The block's lines from the first changed one on, changes applied, then the new keys;
// *prefix_r is the length of the untouched lines before.
static void skiv_file_metadata_build(struct skiv_file *file, string_t *text,
				     unsigned int *prefix_r)
{
	unsigned int count, i;
	const char *const *lines = array_get(&file->metadata, &count);
	const char *change;

	// Lines before the first changed one keep their place on disk. With line ends 4 and 7 and a
	// change to the second line, the prefix is 4; if only new keys are added it is 7.
	for (i = 0; i < count; i++) {
		if (skiv_file_metadata_find(&file->metadata_changes, lines[i][0], NULL) != NULL)
			break;
	}
	*prefix_r = i == 0 ? 0 : *array_idx(&file->metadata_line_ends, i - 1);
	for (; i < count; i++) {
		change = skiv_file_metadata_find(&file->metadata_changes, lines[i][0], NULL);
		if (change != NULL) {
			str_append_c(text, lines[i][0]);
			str_append(text, change);
		} else {
			str_append(text, lines[i]);
		}
		str_append_c(text, '\n');
	}
	// The changes to existing keys are already in the text, so only keys the block lacks are
	// added.
	const char *const *changes = array_get(&file->metadata_changes, &count);
	for (i = 0; i < count; i++) {
		if (skiv_file_metadata_find(&file->metadata, changes[i][0], NULL) == NULL) {
			str_append(text, changes[i]);
			str_append_c(text, '\n');
		}
	}
}

// Makes the block of the last message of the file longer by at least grow bytes:
// 1 done, 0 not possible, -1 error.
static int skiv_file_metadata_grow(struct skiv_file *file, unsigned int needed)
{
	struct skiv_mailbox *mbox = file->mbox;
	enum skiv_index_file_lock_status lock_status;
	uoff_t block_end = file->metadata_read_offset + SKIV_METADATA_HEADER_SIZE +
		file->metadata_len;
	struct stat st;
	int ret;

	// Held so that nobody appends a message between the size check and the write that makes the
	// file longer.
	ret = skiv_index_try_lock_file(mbox->skiv_index, file->file_id, &lock_status);
	if (ret <= 0)
		return ret;

	if (fstat(file->fd, &st) < 0) {
		skiv_file_set_syscall_error(file, "fstat");
		ret = -1;
	} else if ((uoff_t)st.st_size > block_end) {
		if ((file->file_id & SKIV_SINGLE_FILE_ID_FLAG) == 0) {
			// another message follows this one
			ret = 0;
		} else {
			i_error("%s: Metadata changed unexpectedly", skiv_file_get_path(file));
			ret = -1;
		}
	} else {
		// With metadata_len 11 and 15 bytes needed, run is 4 plus the padding, so the block
		// becomes 15 bytes plus the padding and leaves room for later changes.
		unsigned int run = needed - file->metadata_len + SKIV_METADATA_PADDING;
		char buf[SKIV_METADATA_GROW_CHUNK];
		uoff_t offset = block_end;

		memset(buf, ' ', sizeof(buf));
		for (unsigned int left = run; left > 0 && ret > 0;) {
			unsigned int n = I_MIN(left, (unsigned int)sizeof(buf));
			// Only the last chunk ends in a newline, so the added run is a single padding line.
			if (n == left)
				buf[n - 1] = '\n';
			if (pwrite_full(file->fd, buf, n, (off_t)offset) < 0) {
				skiv_file_set_syscall_error(file, "pwrite");
				ret = -1;
			}
			offset += n;
			left -= n;
		}
		if (ret > 0)
			file->metadata_len += run;
	}
	// Unlocks only if the status says this call got the lock.
	if (lock_status == SKIV_INDEX_FILE_LOCKED)
		skiv_index_unlock_file(mbox->skiv_index, file->file_id);
	return ret;
}

// Returns 1 when written or nothing had changed, -1 on error, and 0 when it cannot be done in
// place: a maildir file, no block sought, or no room to grow.
int skiv_file_metadata_write(struct skiv_file *file)
{
	string_t *text;
	unsigned int prefix;
	bool expunged;
	int ret = 1;

	if (file->metadata_pool == NULL || array_count(&file->metadata_changes) == 0)
		return 1;
	if (file->maildir_file || file->metadata_read_offset == 0)
		return 0;

	T_BEGIN {
		text = t_str_new(256);
		skiv_file_metadata_build(file, text, &prefix);
		if (prefix + str_len(text) >= file->metadata_len)
			ret = skiv_file_metadata_grow(file, prefix + (unsigned int)str_len(text));
		if (ret > 0) {
			// A shorter text would leave the end of the old lines behind it. If the old lines
			// ended at 7 and the new ones end at 6, one space is added, which joins the padding.
			while (prefix + str_len(text) < file->metadata_space_pos) {
				size_t n = I_MIN((size_t)SKIV_METADATA_PADDING,
						 file->metadata_space_pos - prefix - str_len(text));
				for (size_t i = 0; i < n; i++)
					str_append_c(text, ' ');
			}
			// At least one byte must remain behind the text, the newline that ends the block.
			i_assert(prefix + str_len(text) < file->metadata_len);
			if (pwrite_full(file->fd, str_data(text), str_len(text),
					(off_t)(file->metadata_read_offset +
						SKIV_METADATA_HEADER_SIZE + prefix)) < 0) {
				skiv_file_set_syscall_error(file, "pwrite");
				ret = -1;
			}
		}
	} T_END;
	// Reading the block back clears the recorded changes and brings the line positions up to date
	// for the next write.
	if (ret <= 0)
		return ret;
	// the block as it is now on disk
	if (skiv_file_metadata_seek(file, file->metadata_read_offset, &expunged) < 0)
		return -1;
	return 1;
}

// Writes a whole new block, for a message being saved or copied. Unchanged lines come first, then
// the changes, so a changed key moves to the end. The changes stay recorded, and on -1 setting the
// error is left to the caller.
int skiv_file_metadata_write_to(struct skiv_file *file, struct ostream *output)
{
	char padding[SKIV_METADATA_PADDING + 1];
	unsigned int count;
	int ret = 0;

	// The spaces leave room for later updates in place, and the newline ends the block.
	memset(padding, ' ', SKIV_METADATA_PADDING);
	padding[SKIV_METADATA_PADDING] = '\n';
	if (file->metadata_pool == NULL)
		skiv_file_metadata_reset(file);

	if (o_stream_send(output, skiv_metadata_header, SKIV_METADATA_HEADER_SIZE) < 0)
		ret = -1;
	const char *const *lines = array_get(&file->metadata, &count);
	for (unsigned int i = 0; i < count && ret == 0; i++) {
		if (skiv_file_metadata_find(&file->metadata_changes, lines[i][0], NULL) != NULL)
			continue;
		if (o_stream_send_str(output, lines[i]) < 0 || o_stream_send(output, "\n", 1) < 0)
			ret = -1;
	}
	const char *const *changes = array_get(&file->metadata_changes, &count);
	for (unsigned int i = 0; i < count && ret == 0; i++) {
		if (o_stream_send_str(output, changes[i]) < 0 ||
		    o_stream_send(output, "\n", 1) < 0)
			ret = -1;
	}
	if (ret == 0 && o_stream_send(output, padding, sizeof(padding)) < 0)
		ret = -1;
	return ret;
}

// Copies the open file to a new temporary file in dir and renames it to the file's name
// there. 0, or -1 after logging (the copy never remains).
static int skiv_file_copy_to(struct skiv_file *file, const char *dir, const char **path_r)
{
	struct skiv_mailbox *mbox = file->mbox;
	const char *tmp_path = t_strdup_printf("%s/" SKIV_TEMP_FILE_PREFIX "%lu.P%sQ%uM%u.%s",
					       dir, (unsigned long)ioloop_time, my_pid,
					       skiv_temp_counter++,
					       (unsigned int)ioloop_timeval.tv_usec, my_hostname);
	const char *dest_path = t_strconcat(dir, "/", file->fname, NULL);
	struct ostream *output;
	struct istream *input;
	int fd, ret = 0;

	fd = open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	// The directory is created only when the first attempt shows it is missing. EEXIST is fine, as
	// another process may have made it in between.
	if (fd == -1 && errno == ENOENT) {
		if (mkdir_parents(dir, 0700) < 0 && errno != EEXIST) {
			i_error("mkdir_parents(%s) failed: %m", dir);
			return -1;
		}
		fd = open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	}
	if (fd == -1) {
		i_error("open(%s, O_CREAT) failed: %m", tmp_path);
		return -1;
	}

	output = o_stream_create_fd_file(fd, 0, false);
	// A separate input stream, so the position and buffer of file->input are not disturbed.
	input = i_stream_create_fd(file->fd, SKIV_FILE_INPUT_MAX_BUFFER, false);
	i_stream_seek(input, 0);
	if (o_stream_send_istream(output, input) < 0 || o_stream_flush(output) < 0) {
		if (output->last_failed_errno != 0) {
			errno = output->last_failed_errno;
			i_error("write(%s) failed: %m", tmp_path);
		} else if (input->stream_errno != 0) {
			errno = input->stream_errno;
			i_error("read(%s) failed: %m", skiv_file_get_path(file));
		} else {
			i_error("o_stream_send_istream(%s, %s) failed with unknown error",
				skiv_file_get_path(file), tmp_path);
		}
		ret = -1;
	}
	i_stream_unref(&input);
	o_stream_unref(&output);
	// The data must be on disk before the rename; otherwise a crash could leave an empty or
	// partial file under the final name.
	if (ret == 0 && !mbox->ibox.fsync_disable && fsync(fd) < 0) {
		i_error("fsync(%s) failed: %m", tmp_path);
		ret = -1;
	}
	if (close(fd) < 0) {
		i_error("close(%s) failed: %m", tmp_path);
		ret = -1;
	}
	if (ret == 0 && rename(tmp_path, dest_path) < 0) {
		i_error("rename(%s, %s) failed: %m", tmp_path, dest_path);
		ret = -1;
	}
	if (ret < 0) {
		(void)unlink(tmp_path);
		return -1;
	}
	// The caller deletes the original next, so the new directory entry has to be on disk too. If
	// that cannot be ensured, the copy is removed and the original stays the only one.
	if (!mbox->ibox.fsync_disable && fdatasync_path(dir) < 0) {
		i_error("fdatasync(%s) failed: %m", dir);
		(void)unlink(dest_path);
		return -1;
	}
	*path_r = dest_path;
	return 0;
}

// Moves an open file to the alternative or the primary directory by copying and then deleting.
// Returns 0 also when it is already there or no alternative directory is set.
int skiv_file_move(struct skiv_file *file, bool alt_path)
{
	struct skiv_mailbox *mbox = file->mbox;
	const char *old_path, *new_path, *dir;
	struct stat st;
	bool deleted;
	int ret = 0;

	i_assert(file->fd != -1);
	if (file->alt_path == alt_path || (alt_path && mbox->alt_path == NULL))
		return 0;
	T_BEGIN {
		old_path = t_strdup(skiv_file_get_path(file));
		dir = alt_path ? mbox->alt_path : mbox->path;
		if (stat(old_path, &st) < 0) {
			// vanished meanwhile: nothing to move
		} else if (skiv_file_copy_to(file, dir, &new_path) < 0) {
			ret = -1;
		} else if (unlink(old_path) < 0) {
			i_error("unlink(%s) failed: %m", old_path);
			// EACCES means the old file is still there, so the copy is taken away again. After
			// other errors both are kept rather than risk losing the message.
			if (errno == EACCES)
				(void)unlink(new_path);
			ret = -1;
		} else {
			// The descriptor still refers to the deleted original, so the file is opened again.
			// The search tries the primary directory first and finds an alternative copy only
			// because the original is gone by now.
			skiv_file_close(file);
			if (skiv_file_open(file, true, &deleted) <= 0) {
				i_error("skiv_file_move(%s): reopening file failed", new_path);
				ret = -1;
			}
		}
	} T_END;
	return ret;
}

// Returns 1 with the place of the message, or 0 when it is expunged or its UID cannot be a
// single-file id.
int skiv_file_lookup(struct skiv_mailbox *mbox, struct mail_index_view *view, uint32_t seq,
		     uint32_t *file_id_r, uoff_t *offset_r)
{
	const void *data;
	bool expunged;
	uint32_t uid;

	mail_index_lookup_ext(view, seq, mbox->skiv_ext_id, &data, &expunged);
	if (expunged)
		return 0;
	if (data != NULL) {
		// record data need not be aligned for its type
		struct skiv_mail_index_record rec;
		memcpy(&rec, data, sizeof(rec));
		if (rec.file_id != 0) {
			*file_id_r = rec.file_id;
			*offset_r = rec.offset;
			return 1;
		}
	}
	// No file recorded means the message has a file of its own, whose id is the UID with the flag
	// bit added. Offset 0 then stands for its first message.
	mail_index_lookup_uid(view, seq, &uid);
	if (uid == 0 || (uid & SKIV_SINGLE_FILE_ID_FLAG) != 0)
		return 0;
	*file_id_r = uid | SKIV_SINGLE_FILE_ID_FLAG;
	*offset_r = 0;
	return 1;
}

// Writes one character for each flag in table order, 0 for an unset one: flagged and seen gives
// 0F0S0.
void skiv_mail_metadata_flags_append(string_t *str, enum mail_flags flags)
{
	for (unsigned int i = 0; i < SKIV_METADATA_FLAGS_COUNT; i++)
		str_append_c(str, (flags & skiv_flag_values[i]) != 0 ? skiv_flag_chars[i] : '0');
}

// Anything but 0 in a position sets its flag, whatever the letter. A shorter value leaves the
// remaining flags unset, and characters beyond the table are ignored.
enum mail_flags skiv_mail_metadata_flags_parse(const char *value)
{
	enum mail_flags flags = (enum mail_flags)0;

	for (unsigned int i = 0; i < SKIV_METADATA_FLAGS_COUNT && value[i] != '\0'; i++) {
		if (value[i] != '0')
			flags |= skiv_flag_values[i];
	}
	return flags;
}

void skiv_mail_metadata_keyword_indexes_append(struct skiv_mailbox *mbox, string_t *str,
					       const ARRAY_TYPE(keyword_indexes) *keywords)
{
	const ARRAY_TYPE(const_string) *names = mail_index_get_keywords(mbox->ibox.index);
	unsigned int count;
	const unsigned int *idx = array_get(keywords, &count);

	for (unsigned int i = 0; i < count; i++) {
		// An index without a name in the mailbox index is left out.
		if (idx[i] >= array_count(names))
			continue;
		// Tests the string and not i, since the first keywords may have been skipped. str must be
		// empty at the start, or a space comes first.
		if (str_len(str) > 0)
			str_append_c(str, ' ');
		str_append(str, *array_idx(names, idx[i]));
	}
}

void skiv_mail_metadata_keywords_append(struct skiv_mailbox *mbox, string_t *str,
					const struct mail_keywords *keywords)
{
	const ARRAY_TYPE(const_string) *names = mail_index_get_keywords(mbox->ibox.index);

	for (unsigned int i = 0; i < keywords->count; i++) {
		// Here an unknown index is a programming error, unlike in the function above, which skips
		// it.
		i_assert(keywords->idx[i] < array_count(names));
		if (i > 0)
			str_append_c(str, ' ');
		str_append(str, *array_idx(names, keywords->idx[i]));
	}
}
