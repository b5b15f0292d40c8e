// The mbox file of a mailbox: its descriptor (read-write, or read-only when the file
// may not be written), the byte stream and the raw mbox stream over it, and positioning
// on a message through the "mbox" offset record of the index. A mailbox over a caller's
// stream never has a descriptor. Failures are recorded on the storage; an offset that
// proved wrong marks the mailbox dirty and gives 0 so that the caller resynchronises.
#include "lib.h"
#include "istream.h"
#include "istream-raw-mbox.h"
#include "mbox-sync-private.h"
#include "mbox-file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

int mbox_file_open(struct mbox_mailbox *mbox)
{
	struct stat st;
	int fd;

	i_assert(mbox->mbox_fd == -1);

	if (mbox->no_mbox_file) {
		i_assert(mbox->mbox_readonly);
		return 0;
	}

	fd = open(mbox->path, mbox->mbox_readonly ? O_RDONLY : O_RDWR);
	if (fd == -1 && errno == EACCES && !mbox->mbox_readonly) {
		mbox->mbox_readonly = true;
		fd = open(mbox->path, O_RDONLY);
	}
	if (fd == -1)
		return mbox_set_syscall_error(mbox, "open()");

	if (fstat(fd, &st) < 0) {
		(void)mbox_set_syscall_error(mbox, "fstat()");
		(void)close(fd);
		return -1;
	}
	mbox->mbox_writeonly = S_ISFIFO(st.st_mode);
	mbox->mbox_fd = fd;
	mbox->mbox_dev = st.st_dev;
	mbox->mbox_ino = st.st_ino;
	return 0;
}

void mbox_file_close(struct mbox_mailbox *mbox)
{
	mbox_file_close_stream(mbox);

	if (mbox->mbox_fd != -1) {
		if (close(mbox->mbox_fd) < 0)
			i_error("close(mbox) failed: %m");
		mbox->mbox_fd = -1;
	}
}

int mbox_file_open_stream(struct mbox_mailbox *mbox)
{
	if (mbox->mbox_stream != NULL)
		return 0;

	if (mbox->mbox_file_stream != NULL) {
		// a caller's stream
		i_assert(mbox->mbox_fd == -1 && mbox->mbox_readonly);
	} else {
		if (mbox->mbox_fd == -1) {
			if (mbox_file_open(mbox) < 0)
				return -1;
		}
		if (mbox->mbox_writeonly) {
			mbox->mbox_file_stream = i_stream_create_from_data(NULL, 0);
		} else {
			mbox->mbox_file_stream = i_stream_create_fd(mbox->mbox_fd,
								    MBOX_READ_BLOCK_SIZE, false);
		}
	}
	mbox->mbox_stream = i_stream_create_raw_mbox(mbox->mbox_file_stream, mbox->path);
	return 0;
}

// A file with recent mail keeps its access time before its modification time, so
// that other programs report new mail.
static void mbox_file_fix_atime(struct mbox_mailbox *mbox)
{
	struct utimbuf buf;
	struct stat st;

	if (mbox->ibox.recent_flags_count == 0 || !mbox->ibox.keep_recent ||
	    mbox->mbox_fd == -1 || mbox->mbox_readonly)
		return;

	if (fstat(mbox->mbox_fd, &st) < 0) {
		(void)mbox_set_syscall_error(mbox, "fstat()");
		return;
	}
	if (st.st_atime >= st.st_mtime) {
		buf.modtime = st.st_mtime;
		buf.actime = buf.modtime - 1;
		if (utime(mbox->path, &buf) < 0)
			(void)mbox_set_syscall_error(mbox, "utimes()");
	}
}

void mbox_file_close_stream(struct mbox_mailbox *mbox)
{
	mbox_file_fix_atime(mbox);

	if (mbox->mbox_stream != NULL)
		i_stream_destroy(&mbox->mbox_stream);

	if (mbox->mbox_file_stream != NULL) {
		if (mbox->no_mbox_file)
			i_stream_seek(mbox->mbox_file_stream, 0);
		else
			i_stream_destroy(&mbox->mbox_file_stream);
	}
}

int mbox_file_lookup_offset(struct mbox_mailbox *mbox, struct mail_index_view *view,
			    uint32_t seq, uoff_t *offset_r)
{
	const void *data;
	bool expunged;

	mail_index_lookup_ext(view, seq, mbox->mbox_ext_idx, &data, &expunged);
	if (expunged)
		return -1;

	if (data == NULL) {
		mail_storage_set_critical(&mbox->storage->storage,
			"Cached message offset lost for seq %u in mbox file %s",
			seq, mbox->path);
		mbox->mbox_sync_dirty = true;
		return 0;
	}
	// record data need not be aligned for its type
	uint64_t offset;
	memcpy(&offset, data, sizeof(offset));
	*offset_r = offset;
	return 1;
}

int mbox_file_seek(struct mbox_mailbox *mbox, struct mail_index_view *view,
		   uint32_t seq, bool *deleted_r)
{
	uoff_t offset;
	int ret;

	ret = mbox_file_lookup_offset(mbox, view, seq, &offset);
	if (ret <= 0) {
		*deleted_r = ret < 0;
		return ret;
	}
	*deleted_r = false;

	if (istream_raw_mbox_seek(mbox->mbox_stream, offset) < 0) {
		if (offset == 0) {
			mbox->invalid_mbox_file = true;
			mail_storage_set_error(&mbox->storage->storage, MAIL_ERROR_NOTPOSSIBLE,
					       "Mailbox isn't a valid mbox file");
			return -1;
		}
		if (mbox->mbox_sync_dirty)
			return 0;

		mail_storage_set_critical(&mbox->storage->storage,
			"Cached message offset %s is invalid for mbox file %s",
			dec2str(offset), mbox->path);
		mbox->mbox_sync_dirty = true;
		return 0;
	}

	if (mbox->mbox_sync_dirty) {
		// the offsets may have moved: make sure this is the same message
		if (!mbox_sync_parse_match_mail(mbox, view, seq))
			return 0;
		ret = istream_raw_mbox_seek(mbox->mbox_stream, offset);
		i_assert(ret == 0);
	}
	return 1;
}
