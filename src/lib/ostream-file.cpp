// The output stream over a file descriptor: a ring buffer, corking, write watches and copies.
// Regular files are written with positioned writes and never stop half-way; pipes and sockets may.
#include "lib.h"
#include "ioloop.h"
#include "istream-private.h"
#include "network.h"
#include "ostream-private.h"
#include "sendfile-util.h"
#include "write-full.h"

#include <sys/uio.h>

static constexpr size_t DEFAULT_OPTIMAL_BLOCK_SIZE = 4096;
static constexpr size_t MAX_OPTIMAL_BLOCK_SIZE = 131072;
// The most elements one gather write is given.
static constexpr unsigned int WRITEV_MAX_COUNT = 1024;
// A copy from a stream writes blocks of at least this much, where the input can give them.
static constexpr size_t COPY_BLOCK_SIZE = 65536;

static_assert(sizeof(struct const_iovec) == sizeof(struct iovec) &&
	      offsetof(struct const_iovec, iov_base) == offsetof(struct iovec, iov_base) &&
	      offsetof(struct const_iovec, iov_len) == offsetof(struct iovec, iov_len),
	      "const_iovec must be usable as struct iovec");

struct file_ostream {
	struct ostream_private ostream;

	int fd;
	struct io *io;
	// where the first buffered (or the next written) byte belongs
	uoff_t buffer_offset;
	// the descriptor's own position as far as we know
	uoff_t real_offset;

	unsigned char *buffer;
	size_t buffer_size, max_buffer_size, optimal_block_size;
	// buffered bytes are buffer[head .. tail), wrapping at buffer_size
	size_t head, tail;

	bool full:1;
	bool file:1;
	bool corked:1;
	bool flush_pending:1;
	bool socket_cork_set:1;
	bool no_socket_cork:1;
	bool no_sendfile:1;
	bool autoclose_fd:1;
};

static void stream_send_io(void *context);

static struct file_ostream *file_ostream_of(struct ostream_private *stream)
{
	return reinterpret_cast<struct file_ostream *>(stream);
}

static size_t ring_used_size(const struct file_ostream *fstream)
{
	if (fstream->head == fstream->tail)
		return fstream->full ? fstream->buffer_size : 0;
	if (fstream->head < fstream->tail)
		return fstream->tail - fstream->head;
	return fstream->buffer_size - fstream->head + fstream->tail;
}

static bool ring_is_empty(const struct file_ostream *fstream)
{
	return fstream->head == fstream->tail && !fstream->full;
}

static size_t get_unused_space(const struct file_ostream *fstream)
{
	return fstream->buffer_size - ring_used_size(fstream);
}

// Bytes that a descriptor does not take now wait in the ring until the I/O
// loop tells that it is writable; without a loop nothing would send them.
static bool o_stream_can_wait(const struct file_ostream *fstream)
{
	return fstream->file || fstream->corked || fstream->io != NULL ||
		current_ioloop != NULL;
}

static void o_stream_add_io(struct file_ostream *fstream)
{
	// epoll cannot watch regular files; they are always writable. Without
	// an I/O loop the bytes stay for the next flush.
	if (fstream->io == NULL && !fstream->file && current_ioloop != NULL) {
		fstream->io = io_add(fstream->fd, IO_WRITE, stream_send_io,
				     fstream);
	}
}

// Releases the descriptor side; the stream fails from now on.
static void stream_closed(struct file_ostream *fstream)
{
	if (fstream->io != NULL)
		io_remove(&fstream->io);
	if (fstream->autoclose_fd && fstream->fd != -1) {
		if (close(fstream->fd) < 0)
			i_error("file_ostream.close() failed: %m");
	}
	fstream->fd = -1;
	fstream->ostream.ostream.closed = true;
}

static void o_stream_file_close(struct iostream_private *stream)
{
	struct file_ostream *fstream =
		file_ostream_of(reinterpret_cast<struct ostream_private *>(stream));

	(void)o_stream_flush(&fstream->ostream.ostream);
	stream_closed(fstream);
}

static void o_stream_file_destroy(struct iostream_private *stream)
{
	struct file_ostream *fstream =
		file_ostream_of(reinterpret_cast<struct ostream_private *>(stream));

	i_free(fstream->buffer);
}

static void o_stream_file_set_max_buffer_size(struct iostream_private *stream,
					      size_t max_size)
{
	struct file_ostream *fstream =
		file_ostream_of(reinterpret_cast<struct ostream_private *>(stream));

	fstream->max_buffer_size = max_size;
}

static void o_stream_socket_cork(struct file_ostream *fstream)
{
	if (!fstream->corked || fstream->socket_cork_set ||
	    fstream->no_socket_cork)
		return;
	if (net_set_cork(fstream->fd, true) < 0)
		fstream->no_socket_cork = true;
	else
		fstream->socket_cork_set = true;
}

// Moves the descriptor to buffer_offset; -1 with errno.
static int o_stream_lseek(struct file_ostream *fstream)
{
	if (fstream->real_offset == fstream->buffer_offset)
		return 0;

	off_t ret = lseek(fstream->fd, (off_t)fstream->buffer_offset, SEEK_SET);
	if (ret < 0)
		return -1;
	if ((uoff_t)ret != fstream->buffer_offset) {
		errno = EINVAL;
		return -1;
	}
	fstream->real_offset = fstream->buffer_offset;
	return 0;
}

static size_t iov_total_size(const struct const_iovec *iov,
			     unsigned int iov_count)
{
	size_t size = 0;
	for (unsigned int i = 0; i < iov_count; i++)
		size += iov[i].iov_len;
	return size;
}

// One write of the elements (a single element, or gather writes of at most
// WRITEV_MAX_COUNT elements each); the bytes written, or -1 with errno.
static ssize_t o_stream_writev_once(struct file_ostream *fstream,
				    const struct const_iovec *iov,
				    unsigned int iov_count)
{
	ssize_t ret;

	o_stream_socket_cork(fstream);
	if (iov_count == 1) {
		bool positioned = fstream->file &&
			fstream->buffer_offset != fstream->real_offset;
		do {
			ret = positioned ?
				pwrite(fstream->fd, iov->iov_base, iov->iov_len,
				       (off_t)fstream->buffer_offset) :
				write(fstream->fd, iov->iov_base, iov->iov_len);
		} while (ret < 0 && errno == EINTR);
		if (ret > 0 && !positioned)
			fstream->real_offset += ret;
		return ret;
	}

	if (o_stream_lseek(fstream) < 0)
		return -1;

	size_t sent = 0;
	for (;;) {
		unsigned int count = I_MIN(iov_count, WRITEV_MAX_COUNT);
		do {
			ret = writev(fstream->fd,
				     reinterpret_cast<const struct iovec *>(iov),
				     (int)count);
		} while (ret < 0 && errno == EINTR);
		if (ret < 0) {
			// a pipe or socket keeps what the earlier calls wrote
			if (sent > 0 && !fstream->file)
				return sent;
			return -1;
		}
		fstream->real_offset += ret;
		sent += ret;
		if ((size_t)ret != iov_total_size(iov, count) || count == iov_count)
			return sent;
		iov += count;
		iov_count -= count;
	}
}

// Writes the elements: the bytes written (0 when the descriptor would
// block), or -1 with stream_errno set and the stream closed. A regular file
// takes everything or fails.
static ssize_t o_stream_writev(struct file_ostream *fstream,
			       const struct const_iovec *iov,
			       unsigned int iov_count)
{
	struct ostream *ostream = &fstream->ostream.ostream;
	size_t written = 0;
	// bytes of iov[0] that an earlier pass wrote
	size_t skip = 0;

	for (;;) {
		ssize_t ret;
		if (skip == 0)
			ret = o_stream_writev_once(fstream, iov, iov_count);
		else {
			// the rest of a partly written element goes alone
			struct const_iovec rest;
			rest.iov_base = CONST_PTR_OFFSET(iov->iov_base, skip);
			rest.iov_len = iov->iov_len - skip;
			ret = o_stream_writev_once(fstream, &rest, 1);
		}
		if (ret < 0) {
			if (errno == EAGAIN)
				return written;
			ostream->stream_errno = errno;
			stream_closed(fstream);
			return -1;
		}
		if (ret == 0 && fstream->file) {
			ostream->stream_errno = ENOSPC;
			stream_closed(fstream);
			return -1;
		}
		fstream->buffer_offset += ret;
		written += ret;
		if (!fstream->file)
			return written;

		size_t left = skip + ret;
		while (iov_count > 0 && left >= iov->iov_len) {
			left -= iov->iov_len;
			iov++;
			iov_count--;
		}
		if (iov_count == 0)
			return written;
		skip = left;
	}
}

static void o_stream_grow_buffer(struct file_ostream *fstream, size_t bytes)
{
	size_t size = nearest_power(fstream->buffer_size + bytes);

	if (size > fstream->max_buffer_size)
		size = fstream->max_buffer_size;
	else if (fstream->corked) {
		// collect at least one block to write at a time
		size_t block_size = I_MIN(fstream->optimal_block_size,
					  fstream->max_buffer_size);
		if (size < block_size)
			size = block_size;
	}
	if (size <= fstream->buffer_size)
		return;

	bool wrapped = fstream->tail < fstream->head || fstream->full;
	fstream->buffer = static_cast<unsigned char *>(
		i_realloc(fstream->buffer, fstream->buffer_size, size));
	if (wrapped) {
		// the bytes from head to the old end move to the end of the larger ring
		size_t end_size = fstream->buffer_size - fstream->head;
		memmove(fstream->buffer + size - end_size,
			fstream->buffer + fstream->head, end_size);
		fstream->head = size - end_size;
	}
	fstream->full = false;
	fstream->buffer_size = size;
}

// Appends to the ring as far as it can grow; the bytes added.
static size_t o_stream_add(struct file_ostream *fstream, const void *data,
			   size_t size)
{
	size_t unused = get_unused_space(fstream);
	if (unused < size)
		o_stream_grow_buffer(fstream, size - unused);

	size_t added = 0;
	for (int i = 0; i < 2 && added < size && !fstream->full; i++) {
		size_t space = fstream->tail >= fstream->head ?
			fstream->buffer_size - fstream->tail :
			fstream->head - fstream->tail;
		if (space > size - added)
			space = size - added;
		if (space == 0)
			break;
		memcpy(fstream->buffer + fstream->tail,
		       CONST_PTR_OFFSET(data, added), space);
		added += space;
		fstream->tail += space;
		if (fstream->tail == fstream->buffer_size)
			fstream->tail = 0;
		if (fstream->tail == fstream->head)
			fstream->full = true;
	}

	if (added > 0 && !fstream->corked)
		o_stream_add_io(fstream);
	return added;
}

// Drops size bytes written from the front of the ring.
static void update_buffer(struct file_ostream *fstream, size_t size)
{
	i_assert(size <= ring_used_size(fstream));
	if (size == 0)
		return;

	fstream->head += size;
	if (fstream->head >= fstream->buffer_size)
		fstream->head -= fstream->buffer_size;
	fstream->full = false;
	if (fstream->head == fstream->tail)
		fstream->head = fstream->tail = 0;
}

// The ring's bytes as at most two elements; their count.
static unsigned int o_stream_fill_iovec(const struct file_ostream *fstream,
					struct const_iovec iov[2])
{
	if (ring_is_empty(fstream))
		return 0;

	iov[0].iov_base = fstream->buffer + fstream->head;
	if (fstream->head < fstream->tail) {
		iov[0].iov_len = fstream->tail - fstream->head;
		return 1;
	}
	iov[0].iov_len = fstream->buffer_size - fstream->head;
	if (fstream->tail == 0)
		return 1;
	iov[1].iov_base = fstream->buffer;
	iov[1].iov_len = fstream->tail;
	return 2;
}

// 1 the ring is empty, 0 bytes remain, -1 failure.
static int buffer_flush(struct file_ostream *fstream)
{
	struct const_iovec iov[2];
	unsigned int iov_count = o_stream_fill_iovec(fstream, iov);

	if (iov_count > 0) {
		ssize_t ret = o_stream_writev(fstream, iov, iov_count);
		if (ret < 0)
			return -1;
		update_buffer(fstream, ret);
	}
	return ring_is_empty(fstream) ? 1 : 0;
}

static void o_stream_file_cork(struct ostream_private *stream, bool set)
{
	struct file_ostream *fstream = file_ostream_of(stream);

	if (fstream->corked == set || stream->ostream.closed)
		return;

	if (set) {
		if (fstream->io != NULL)
			io_remove(&fstream->io);
	} else {
		int ret = buffer_flush(fstream);
		if (!stream->ostream.closed) {
			if (ret == 0 || fstream->flush_pending)
				o_stream_add_io(fstream);
			if (fstream->socket_cork_set) {
				if (net_set_cork(fstream->fd, false) < 0)
					fstream->no_socket_cork = true;
				fstream->socket_cork_set = false;
			}
		}
	}
	fstream->corked = set;
}

static int o_stream_file_flush(struct ostream_private *stream)
{
	return buffer_flush(file_ostream_of(stream));
}

static void o_stream_file_flush_pending(struct ostream_private *stream,
					bool set)
{
	struct file_ostream *fstream = file_ostream_of(stream);

	fstream->flush_pending = set;
	if (set && !fstream->corked)
		o_stream_add_io(fstream);
}

static void stream_send_io(void *context)
{
	struct file_ostream *fstream = static_cast<struct file_ostream *>(context);
	struct ostream *ostream = &fstream->ostream.ostream;

	// cleared first, so that the callback may ask for the next flush
	fstream->flush_pending = false;

	// the callback may drop the caller's reference
	o_stream_ref(ostream);
	int ret = fstream->ostream.callback != NULL ?
		fstream->ostream.callback(fstream->ostream.context) :
		o_stream_flush(ostream);
	if (ret == 0)
		fstream->flush_pending = true;

	if (!fstream->flush_pending && ring_is_empty(fstream)) {
		if (fstream->io != NULL)
			io_remove(&fstream->io);
	} else if (!ostream->closed)
		o_stream_add_io(fstream);
	o_stream_unref(&ostream);
}

static size_t o_stream_file_get_used_size(const struct ostream_private *stream)
{
	return ring_used_size(reinterpret_cast<const struct file_ostream *>(stream));
}

static int o_stream_file_seek(struct ostream_private *stream, uoff_t offset)
{
	struct file_ostream *fstream = file_ostream_of(stream);

	if (offset >= (1ULL << 63) || !fstream->file) {
		stream->ostream.stream_errno = EINVAL;
		return -1;
	}
	if (buffer_flush(fstream) < 0)
		return -1;

	stream->ostream.offset = offset;
	fstream->buffer_offset = offset;
	return 1;
}

// Appends the elements to the ring as far as they fit; the bytes added.
static size_t o_stream_add_iov(struct file_ostream *fstream,
			       const struct const_iovec *iov,
			       unsigned int iov_count)
{
	size_t added = 0;

	for (unsigned int i = 0; i < iov_count; i++) {
		size_t ret = o_stream_add(fstream, iov[i].iov_base,
					  iov[i].iov_len);
		added += ret;
		if (ret != iov[i].iov_len)
			break;
	}
	return added;
}

static ssize_t o_stream_file_sendv(struct ostream_private *stream,
				   const struct const_iovec *iov,
				   unsigned int iov_count)
{
	struct file_ostream *fstream = file_ostream_of(stream);
	size_t total_size = iov_total_size(iov, iov_count);
	size_t accepted;

	if (!ring_is_empty(fstream) && total_size > get_unused_space(fstream)) {
		if (buffer_flush(fstream) < 0)
			return -1;
	}

	size_t block_size = I_MIN(fstream->max_buffer_size,
				  fstream->optimal_block_size);
	if (!ring_is_empty(fstream) ||
	    (fstream->corked && total_size < block_size))
		accepted = o_stream_add_iov(fstream, iov, iov_count);
	else {
		ssize_t ret = o_stream_writev(fstream, iov, iov_count);
		if (ret < 0)
			return -1;
		if ((size_t)ret < total_size && !o_stream_can_wait(fstream)) {
			i_error("o_stream_send(fd %d) failed: the descriptor would block "
				"and there is no I/O loop to wait for it", fstream->fd);
			stream->ostream.offset += ret;
			stream->ostream.stream_errno = EAGAIN;
			return -1;
		}

		// what the descriptor did not take goes into the ring
		accepted = ret;
		size_t left = ret;
		while (iov_count > 0 && left >= iov->iov_len) {
			left -= iov->iov_len;
			iov++;
			iov_count--;
		}
		if (iov_count > 0) {
			size_t tail_len = iov->iov_len - left;
			size_t added = o_stream_add(fstream,
				CONST_PTR_OFFSET(iov->iov_base, left), tail_len);
			accepted += added;
			if (added == tail_len)
				accepted += o_stream_add_iov(fstream, iov + 1,
							     iov_count - 1);
		}
	}

	i_assert(accepted <= total_size);
	i_assert(accepted == total_size || !fstream->file);
	stream->ostream.offset += accepted;
	return accepted;
}

// Copies within the one file, from the end backwards, so that no unread
// byte of an overlapping source is overwritten first.
static off_t io_stream_copy_backwards(struct file_ostream *foutstream,
				      struct istream *instream, uoff_t in_size)
{
	struct ostream *ostream = &foutstream->ostream.ostream;
	const unsigned char *data;
	size_t size;

	i_assert(ring_is_empty(foutstream));

	size_t block_size = instream->real_stream->buffer_size;
	if (block_size == 0 || block_size > foutstream->buffer_size) {
		if (foutstream->buffer_size < foutstream->optimal_block_size) {
			o_stream_grow_buffer(foutstream,
				foutstream->optimal_block_size -
				foutstream->buffer_size);
		}
		// a ring that may not grow is not needed for plain reads
		block_size = foutstream->buffer_size != 0 ?
			foutstream->buffer_size : foutstream->optimal_block_size;
	}

	uoff_t in_start_offset = instream->v_offset;
	uoff_t in_limit = in_size;
	uoff_t out_start_offset = foutstream->buffer_offset;
	while (in_limit > in_start_offset) {
		uoff_t in_offset = in_limit - I_MIN(in_limit - in_start_offset,
						    (uoff_t)block_size);
		for (;;) {
			size_t read_size = in_limit - in_offset;
			i_stream_seek(instream, in_offset);
			(void)i_stream_read_data(instream, &data, &size,
						 read_size - 1);
			if (size >= read_size) {
				size = read_size;
				break;
			}
			if (size == 0) {
				// the file ended (or failed) before the range did
				ostream->stream_errno = instream->stream_errno != 0 ?
					instream->stream_errno : EPIPE;
				return -1;
			}
			// the input gives less at a time: shrink the block
			in_offset += read_size - size;
		}
		if (instream->mmaped) {
			// a mapping of the file itself would change under the write
			i_assert(size <= foutstream->buffer_size);
			memcpy(foutstream->buffer, data, size);
			data = foutstream->buffer;
		}
		if (pwrite_full(foutstream->fd, data, size,
				(off_t)(out_start_offset +
					(in_offset - in_start_offset))) < 0) {
			ostream->stream_errno = errno;
			return -1;
		}
		in_limit = in_offset;
	}
	return (off_t)(in_size - in_start_offset);
}

// The input's size; a failure to learn it is the output's error.
static int instream_size(struct ostream *ostream, struct istream *instream, uoff_t *size_r)
{
	const struct stat *st = i_stream_stat(instream, true);
	if (st == NULL) {
		ostream->stream_errno = instream->stream_errno != 0 ?
			instream->stream_errno : EIO;
		return -1;
	}
	*size_r = st->st_size;
	return 0;
}

// Source and destination are the same descriptor; -2 when the source lies
// after the destination and the copy can run forwards.
static off_t o_stream_file_copy_same_fd(struct file_ostream *foutstream,
					struct istream *instream)
{
	struct ostream *ostream = &foutstream->ostream.ostream;

	uoff_t in_size;
	if (instream_size(ostream, instream, &in_size) < 0)
		return -1;
	i_assert(instream->v_offset <= in_size);

	uoff_t in_abs_offset = instream->real_stream->abs_start_offset +
		instream->v_offset;
	if (in_abs_offset > ostream->offset)
		return -2;

	// the buffered bytes come before the copy, as with every other copy
	int ret = buffer_flush(foutstream);
	if (ret <= 0)
		return ret;

	off_t copied;
	if (in_abs_offset == ostream->offset) {
		// the bytes are in place already
		copied = (off_t)(in_size - instream->v_offset);
	} else {
		copied = io_stream_copy_backwards(foutstream, instream, in_size);
		if (copied < 0)
			return -1;
	}
	i_stream_seek(instream, in_size);
	ostream->offset += copied;
	foutstream->buffer_offset += copied;
	return copied;
}

static off_t io_stream_sendfile(struct file_ostream *foutstream,
				struct istream *instream, int in_fd)
{
	struct ostream *ostream = &foutstream->ostream.ostream;

	uoff_t in_size;
	if (instream_size(ostream, instream, &in_size) < 0)
		return -1;

	o_stream_socket_cork(foutstream);
	int flush_ret = buffer_flush(foutstream);
	if (flush_ret <= 0)
		return flush_ret;
	if (o_stream_lseek(foutstream) < 0) {
		ostream->stream_errno = errno;
		stream_closed(foutstream);
		return -1;
	}

	uoff_t start_offset = instream->v_offset;
	uoff_t v_offset = start_offset;
	ssize_t ret = 0;
	while (v_offset < in_size) {
		uoff_t offset = instream->real_stream->abs_start_offset + v_offset;
		size_t send_size = I_MIN(in_size - v_offset, (uoff_t)INT_MAX);

		ret = safe_sendfile(foutstream->fd, in_fd, &offset, send_size);
		if (ret < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN) {
				ret = 0;
				break;
			}
			ostream->stream_errno = errno;
			// EINVAL: sendfile can't serve this pair, the caller falls back
			if (errno != EINVAL)
				stream_closed(foutstream);
			break;
		}
		v_offset += ret;
		foutstream->real_offset += ret;
		foutstream->buffer_offset += ret;
		ostream->offset += ret;
	}
	i_stream_seek(instream, v_offset);
	return ret < 0 ? -1 : (off_t)(v_offset - start_offset);
}

// Reads the input and writes it together with what the ring holds.
static off_t io_stream_copy(struct file_ostream *foutstream,
			    struct istream *instream)
{
	struct ostream *ostream = &foutstream->ostream.ostream;
	struct const_iovec iov[3];
	const unsigned char *data;
	size_t size;

	unsigned int iov_count = o_stream_fill_iovec(foutstream, iov);
	size_t ring_left = iov_total_size(iov, iov_count);
	uoff_t start_offset = instream->v_offset;
	for (;;) {
		(void)i_stream_read_data(instream, &data, &size,
					 I_MAX(foutstream->optimal_block_size,
					       COPY_BLOCK_SIZE) - 1);
		if (size == 0)
			break;

		iov[iov_count].iov_base = data;
		iov[iov_count].iov_len = size;
		ssize_t ret = o_stream_writev(foutstream, iov, iov_count + 1);
		if (ret < 0)
			return -1;

		size_t from_ring = I_MIN((size_t)ret, ring_left);
		update_buffer(foutstream, from_ring);
		ring_left -= from_ring;
		size_t from_input = ret - from_ring;
		ostream->offset += from_input;
		i_stream_skip(instream, from_input);
		if (from_input != size)
			break;
		iov_count = 0;
	}
	return (off_t)(instream->v_offset - start_offset);
}

static off_t o_stream_file_send_istream(struct ostream_private *outstream,
					struct istream *instream)
{
	struct file_ostream *foutstream = file_ostream_of(outstream);
	int in_fd = i_stream_get_fd(instream);

	if (in_fd == foutstream->fd) {
		off_t ret = o_stream_file_copy_same_fd(foutstream, instream);
		if (ret != -2)
			return ret;
	} else if (!foutstream->no_sendfile && in_fd != -1 &&
		   instream->seekable) {
		off_t ret = io_stream_sendfile(foutstream, instream, in_fd);
		if (ret >= 0 || outstream->ostream.stream_errno != EINVAL)
			return ret;
		// this pair can't use sendfile: read and write from now on
		outstream->ostream.stream_errno = 0;
		foutstream->no_sendfile = true;
	}
	return io_stream_copy(foutstream, instream);
}

static struct file_ostream *o_stream_create_fd_common(int fd, bool autoclose_fd)
{
	struct file_ostream *fstream = i_new(struct file_ostream, 1);

	fstream->fd = fd;
	fstream->optimal_block_size = DEFAULT_OPTIMAL_BLOCK_SIZE;
	fstream->autoclose_fd = autoclose_fd;

	fstream->ostream.iostream.close = o_stream_file_close;
	fstream->ostream.iostream.destroy = o_stream_file_destroy;
	fstream->ostream.iostream.set_max_buffer_size =
		o_stream_file_set_max_buffer_size;

	fstream->ostream.cork = o_stream_file_cork;
	fstream->ostream.flush = o_stream_file_flush;
	fstream->ostream.flush_pending = o_stream_file_flush_pending;
	fstream->ostream.get_used_size = o_stream_file_get_used_size;
	fstream->ostream.seek = o_stream_file_seek;
	fstream->ostream.sendv = o_stream_file_sendv;
	fstream->ostream.send_istream = o_stream_file_send_istream;
	return fstream;
}

static void fstream_init_file(struct file_ostream *fstream)
{
	struct stat st;

	fstream->no_sendfile = true;
	if (fstat(fstream->fd, &st) < 0)
		return;

	if ((uoff_t)st.st_blksize > fstream->optimal_block_size) {
		fstream->optimal_block_size =
			I_MIN((size_t)st.st_blksize, MAX_OPTIMAL_BLOCK_SIZE);
	}
	if (S_ISREG(st.st_mode)) {
		fstream->no_socket_cork = true;
		fstream->file = true;
	}
}

struct ostream *o_stream_create_fd(int fd, size_t max_buffer_size,
				   bool autoclose_fd)
{
	struct file_ostream *fstream = o_stream_create_fd_common(fd, autoclose_fd);

	off_t offset = lseek(fd, 0, SEEK_CUR);
	if (offset >= 0) {
		fstream->ostream.ostream.offset = offset;
		fstream->buffer_offset = offset;
		fstream->real_offset = offset;
		fstream_init_file(fstream);
	} else if (net_getsockname(fd, NULL, NULL) < 0) {
		// a pipe or the like: no corking, no sendfile
		fstream->no_sendfile = true;
		fstream->no_socket_cork = true;
	}
	fstream->max_buffer_size = max_buffer_size != 0 ? max_buffer_size :
		fstream->optimal_block_size;
	return o_stream_create(&fstream->ostream);
}

struct ostream *o_stream_create_fd_file(int fd, uoff_t offset,
					bool autoclose_fd)
{
	struct file_ostream *fstream = o_stream_create_fd_common(fd, autoclose_fd);

	off_t pos = lseek(fd, 0, SEEK_CUR);
	if (offset == (uoff_t)-1) {
		if (pos < 0) {
			i_error("lseek(%d) failed: %m", fd);
			pos = 0;
		}
		offset = pos;
	}
	fstream->ostream.ostream.offset = offset;
	fstream->buffer_offset = offset;
	// the descriptor may stand elsewhere: then the writes are positioned
	fstream->real_offset = pos >= 0 ? (uoff_t)pos : offset;
	fstream_init_file(fstream);
	fstream->max_buffer_size = fstream->optimal_block_size;
	return o_stream_create(&fstream->ostream);
}
