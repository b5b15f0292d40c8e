// An input stream over an mbox file that shows one message at a time, without copying.
// The stream's buffer is the parent's; a read shows only what surely belongs to the current
// message: a possible separator (LF "From ") at the end of the buffer is held back until the
// line is complete and parsed. A separator candidate whose line does not fit in the parent's
// buffer is body text, so the stream always makes progress. A lost message structure sets
// `corrupted` (reads fail with EINVAL); parent read errors are logged and passed on.
#include "lib.h"
#include "str.h"
#include "istream-private.h"
#include "mbox-from.h"
#include "istream-raw-mbox.h"

#include <cerrno>

// A From_ line parsed before, by its bytes after "From ". A reader comes
// back to a message several times, and each separator is parsed as the end
// of one message and again as the start of the next: parsing is done once.
#define RAW_MBOX_FROM_CACHE_SIZE 4
struct raw_mbox_from_cache {
	// empty while unused: no From_ line parses without its date
	buffer_t *line;
	// the sender is the line's first bytes
	size_t sender_len;
	time_t received_time;
};

struct raw_mbox_istream {
	struct istream_private istream;

	time_t received_time, next_received_time;
	char *path;
	// empty when unknown
	string_t *sender, *next_sender;
	struct raw_mbox_from_cache from_cache[RAW_MBOX_FROM_CACHE_SIZE];
	unsigned int from_cache_next;

	uoff_t from_offset, hdr_offset, body_offset, mail_size;
	uoff_t input_peak_offset;

	// The header end is looked for byte by byte from hdr_offset: the next
	// byte to look at and the two bytes before it (as if the From_ line's
	// LF came just before the header).
	uoff_t hdr_scan_offset;
	unsigned char hdr_scan_prev[2];

	bool crlf_ending:1;
	bool corrupted:1;
	bool eof:1;
	bool header_missing_eoh:1;
	// the current message's end has been reached: reads give -1
	bool msg_end:1;
	// the file was written since the current message was parsed: a seek parses
	// it again
	bool file_changed:1;
};

static const char mbox_separator[] = "\nFrom ";
#define MBOX_SEPARATOR_LEN (sizeof(mbox_separator) - 1)

static struct raw_mbox_istream *raw_mbox_of(struct istream *stream)
{
	return (struct raw_mbox_istream *)stream->real_stream;
}

static bool raw_mbox_from_line_parsed(const struct raw_mbox_istream *rstream)
{
	// a parsed From_ line always has at least "From " and an LF
	return rstream->hdr_offset != rstream->from_offset;
}

static void raw_mbox_set_corrupted(struct raw_mbox_istream *rstream)
{
	rstream->corrupted = true;
	rstream->eof = true;
	rstream->msg_end = true;
	rstream->istream.istream.stream_errno = EINVAL;
}

static void raw_mbox_lost_next(struct raw_mbox_istream *rstream, uoff_t offset)
{
	i_error("Next message unexpectedly lost from mbox file %s at %llu",
		rstream->path, (unsigned long long)offset);
	raw_mbox_set_corrupted(rstream);
}

static void i_stream_raw_mbox_destroy(struct iostream_private *stream)
{
	struct istream_private *_stream = (struct istream_private *)stream;
	struct raw_mbox_istream *rstream = (struct raw_mbox_istream *)_stream;

	for (struct raw_mbox_from_cache &entry : rstream->from_cache)
		buffer_free(&entry.line);
	str_free(&rstream->sender);
	str_free(&rstream->next_sender);
	i_free(rstream->path);
	i_stream_seek(_stream->parent, _stream->istream.v_offset);
	i_stream_unref(&_stream->parent);
}

// Forgets what is buffered and scanned; the current message's state stays.
static void i_stream_raw_mbox_seek(struct istream_private *stream, uoff_t v_offset,
				   bool mark ATTR_UNUSED)
{
	struct raw_mbox_istream *rstream = (struct raw_mbox_istream *)stream;

	stream->istream.v_offset = v_offset;
	stream->skip = stream->pos = 0;
	rstream->input_peak_offset = v_offset;
	if (!rstream->corrupted)
		rstream->msg_end = false;
}

static void i_stream_raw_mbox_sync(struct istream_private *stream)
{
	((struct raw_mbox_istream *)stream)->file_changed = true;
	i_stream_sync(stream->parent);
	i_stream_raw_mbox_seek(stream, stream->istream.v_offset, false);
}

static const struct stat *
i_stream_raw_mbox_stat(struct istream_private *stream, bool exact)
{
	if (i_stream_parent_stat(stream, exact) == NULL)
		return NULL;
	stream->statbuf.st_size = -1;
	return &stream->statbuf;
}

static void raw_mbox_parent_error(struct raw_mbox_istream *rstream)
{
	struct istream *parent = rstream->istream.parent;

	rstream->istream.istream.stream_errno = parent->stream_errno;
	i_error("read(%s) failed: %s", rstream->path, strerror(parent->stream_errno));
}

// The message ends at offset end (the separator's line start or the file's
// end without its final line end).
static void raw_mbox_set_end(struct raw_mbox_istream *rstream, uoff_t end)
{
	i_assert(end >= rstream->hdr_offset);

	rstream->mail_size = end - rstream->hdr_offset;
	if (rstream->body_offset != (uoff_t)-1 && rstream->body_offset > end) {
		// the blank line that ended the header was the separator's
		rstream->header_missing_eoh = true;
		rstream->body_offset = end;
	} else if (rstream->body_offset == (uoff_t)-1 &&
		   rstream->hdr_scan_offset >= end) {
		rstream->body_offset = end;
	}
	rstream->msg_end = true;
}

static const struct raw_mbox_from_cache *
raw_mbox_from_cache_find(const struct raw_mbox_istream *rstream,
			 const unsigned char *line, size_t size)
{
	for (const struct raw_mbox_from_cache &entry : rstream->from_cache) {
		if (entry.line->used == size && size > 0 &&
		    memcmp(entry.line->data, line, size) == 0)
			return &entry;
	}
	return NULL;
}

// Parses a From_ line (without its LF); on success the time and sender
// replace *time_r and sender's text.
static bool raw_mbox_parse_from(struct raw_mbox_istream *rstream,
				const unsigned char *line, size_t size,
				time_t *time_r, string_t *sender)
{
	const struct raw_mbox_from_cache *found;

	if (size < 5 || memcmp(line, "From ", 5) != 0)
		return false;
	line += 5;
	size -= 5;
	found = raw_mbox_from_cache_find(rstream, line, size);
	if (found == NULL) {
		struct raw_mbox_from_cache *entry =
			&rstream->from_cache[rstream->from_cache_next];
		time_t received_time;
		size_t sender_len;
		int tz;

		if (mbox_from_parse_in_place(line, size, &received_time, &tz,
					     &sender_len) < 0)
			return false;
		rstream->from_cache_next = (rstream->from_cache_next + 1) %
			RAW_MBOX_FROM_CACHE_SIZE;
		buffer_set_used_size(entry->line, 0);
		buffer_append(entry->line, line, size);
		entry->sender_len = sender_len;
		entry->received_time = received_time;
		found = entry;
	}
	str_truncate(sender, 0);
	buffer_append(sender, found->line->data, found->sender_len);
	*time_r = found->received_time;
	return true;
}

// The line end that separates this message from the previous one (none at
// offset 0) and the From_ line after it. 1 when parsed, 0 when the parent
// has nothing more yet, -1 at the end of the file (no message there), on
// a bad From_ line or a read error.
static int raw_mbox_read_from_line(struct raw_mbox_istream *rstream)
{
	struct istream_private *stream = &rstream->istream;
	struct istream *parent = stream->parent;
	const unsigned char *data, *lf = NULL;
	size_t size, skip = 0;
	bool need_skip = rstream->from_offset > 0;
	ssize_t ret;

	i_assert(stream->istream.v_offset == rstream->from_offset);

	i_stream_seek(parent, rstream->from_offset);
	for (;;) {
		data = i_stream_get_data(parent, &size);
		if (need_skip && size >= 1) {
			if (data[0] == '\n') {
				skip = 1;
				need_skip = false;
			} else if (data[0] != '\r' || (size >= 2 && data[1] != '\n')) {
				// not at a line end: the offset is not a message start
				break;
			} else if (size >= 2) {
				skip = 2;
				need_skip = false;
			}
		}
		if (!need_skip && size > skip) {
			lf = (const unsigned char *)memchr(data + skip, '\n', size - skip);
			if (lf != NULL)
				break;
		}
		ret = i_stream_read(parent);
		if (ret > 0)
			continue;
		if (ret == 0)
			return 0;
		if (ret == -1 && parent->stream_errno != 0) {
			raw_mbox_parent_error(rstream);
			rstream->corrupted = true;
			rstream->eof = true;
			rstream->msg_end = true;
			return -1;
		}
		if (ret == -1 && (size == 0 || (size == skip && !need_skip))) {
			// the file ends here (after its final line end, if any)
			rstream->eof = true;
			raw_mbox_set_end(rstream, rstream->from_offset);
			stream->istream.eof = true;
			return -1;
		}
		// end of file or a full buffer within the From_ line
		break;
	}

	if (lf == NULL ||
	    !raw_mbox_parse_from(rstream, data + skip, lf - (data + skip),
				 &rstream->received_time, rstream->sender)) {
		raw_mbox_set_corrupted(rstream);
		return -1;
	}
	rstream->hdr_offset = rstream->from_offset + (lf - data) + 1;
	rstream->hdr_scan_offset = rstream->hdr_offset;
	rstream->hdr_scan_prev[0] = '\0';
	rstream->hdr_scan_prev[1] = '\n';
	i_stream_raw_mbox_seek(stream, rstream->hdr_offset, false);
	return 1;
}

static void raw_mbox_scan_header(struct raw_mbox_istream *rstream, unsigned char c)
{
	if (c == '\n' && (rstream->hdr_scan_prev[1] == '\n' ||
			  (rstream->hdr_scan_prev[1] == '\r' &&
			   rstream->hdr_scan_prev[0] == '\n')))
		rstream->body_offset = rstream->hdr_scan_offset + 1;
	rstream->hdr_scan_prev[0] = rstream->hdr_scan_prev[1];
	rstream->hdr_scan_prev[1] = c;
	rstream->hdr_scan_offset++;
}

// Scans what was not scanned yet of data[from..to), in which only the last
// byte may be an LF: only the last three bytes can matter to the header end.
static void raw_mbox_scan_header_bytes(struct raw_mbox_istream *rstream,
				       const unsigned char *data, uoff_t offset,
				       size_t from, size_t to)
{
	if (rstream->hdr_scan_offset < offset + from ||
	    rstream->hdr_scan_offset >= offset + to)
		return;
	size_t k = rstream->hdr_scan_offset - offset;
	if (to - k > 3) {
		rstream->hdr_scan_offset += to - k - 3;
		k = to - 3;
	}
	for (; k < to; k++)
		raw_mbox_scan_header(rstream, data[k]);
}

// Each line of the message passes here: once the header end is known this
// costs one compare.
static inline void raw_mbox_scan_header_to(struct raw_mbox_istream *rstream,
					   const unsigned char *data, uoff_t offset,
					   size_t from, size_t to)
{
	if (rstream->body_offset == (uoff_t)-1)
		raw_mbox_scan_header_bytes(rstream, data, offset, from, to);
}

// Looks at data[start..size), which begins at the stream's offset, and gives
// how much of it surely belongs to the message. At the end of the file the
// rest is the message's, without the file's final line end. The header end
// is looked for in all the bytes looked at.
static size_t raw_mbox_scan(struct raw_mbox_istream *rstream,
			    const unsigned char *data, size_t size, size_t start,
			    uoff_t end_limit, bool at_eof)
{
	const uoff_t offset = rstream->istream.istream.v_offset;
	size_t i = start, held = 1, cand_start = SIZE_MAX;

	while (i < size) {
		// only a line end can begin a separator or end the header
		const unsigned char *lfp =
			(const unsigned char *)memchr(data + i, '\n', size - i);
		if (lfp == NULL) {
			raw_mbox_scan_header_to(rstream, data, offset, i, size);
			break;
		}
		const size_t lf = lfp - data;
		raw_mbox_scan_header_to(rstream, data, offset, i, lf + 1);
		i = lf + 1;

		const size_t after = size - i;
		if (after > 0 && data[i] != 'F')
			continue;
		if (after < MBOX_SEPARATOR_LEN - 1) {
			if (memcmp(data + i, mbox_separator + 1, after) != 0)
				continue;
			// a partial separator and the byte before it (a CR of
			// its line end, or the file's final line end) wait for
			// more data
			raw_mbox_scan_header_to(rstream, data, offset, i, size);
			held = after + 2;
			break;
		}
		if (memcmp(data + i, mbox_separator + 1, MBOX_SEPARATOR_LEN - 1) != 0)
			continue;

		size_t line_start = lf > start && data[lf - 1] == '\r' ? lf - 1 : lf;
		// with a known end only a separator exactly there counts; an end at
		// the LF of a CR LF leaves the CR to the body
		if (end_limit != (uoff_t)-1 && offset + lf == end_limit)
			line_start = lf;
		if (end_limit != (uoff_t)-1 && offset + line_start != end_limit)
			continue;

		// a separator candidate waits for the end of its line
		const size_t from = lf + MBOX_SEPARATOR_LEN;
		const unsigned char *eol =
			(const unsigned char *)memchr(data + from, '\n', size - from);
		if (eol == NULL) {
			raw_mbox_scan_header_to(rstream, data, offset, i, size);
			cand_start = line_start;
			break;
		}
		const size_t line_end = eol - data;
		raw_mbox_scan_header_to(rstream, data, offset, i, line_end + 1);
		if (raw_mbox_parse_from(rstream, data + i, line_end - i,
					&rstream->next_received_time,
					rstream->next_sender)) {
			rstream->crlf_ending = line_start != lf;
			raw_mbox_set_end(rstream, offset + line_start);
			return line_start;
		}
		// the line's own end may begin a separator
		i = line_end;
	}

	if (!at_eof) {
		if (cand_start != SIZE_MAX)
			return cand_start;
		return size > start + held ? size - held : start;
	}
	// a separator line without LF at the end of the file is body text
	size_t end = size;
	if (end > start && data[end - 1] == '\n') {
		end--;
		rstream->crlf_ending = end > start && data[end - 1] == '\r';
		if (rstream->crlf_ending)
			end--;
	}
	raw_mbox_set_end(rstream, offset + end);
	return end;
}

static ssize_t raw_mbox_read_body(struct raw_mbox_istream *rstream)
{
	struct istream_private *stream = &rstream->istream;
	struct istream *parent = stream->parent;
	uoff_t offset = stream->istream.v_offset;
	size_t visible = stream->pos - stream->skip;
	uoff_t end_limit = rstream->mail_size == (uoff_t)-1 ? (uoff_t)-1 :
		rstream->hdr_offset + rstream->mail_size;
	const unsigned char *data;
	size_t size, returnable;
	ssize_t ret;

	i_assert(offset >= rstream->hdr_offset);

	i_stream_seek(parent, offset);
	for (;;) {
		bool at_eof = false, full = false;

		data = i_stream_get_data(parent, &size);
		// everything buffered was looked at: the parent must give more
		while (offset + size <= rstream->input_peak_offset) {
			ret = i_stream_read(parent);
			data = i_stream_get_data(parent, &size);
			if (ret > 0)
				continue;
			if (ret == -2) {
				full = true;
				break;
			}
			if (ret == -1 && parent->stream_errno == 0) {
				at_eof = true;
				break;
			}
			stream->buffer = data;
			stream->skip = 0;
			stream->pos = I_MIN(visible, size);
			if (ret == 0)
				return 0;
			raw_mbox_parent_error(rstream);
			return -1;
		}
		// only when the file shrank under us
		visible = I_MIN(visible, size);

		returnable = raw_mbox_scan(rstream, data, size, visible,
					   end_limit, at_eof);
		rstream->input_peak_offset = offset + size;
		if (returnable <= visible && full && visible == 0 &&
		    !rstream->msg_end) {
			// what is held back fills the parent's buffer: a
			// separator line longer than that is body text
			returnable = size > 1 ? size - 1 : size;
		}

		stream->buffer = data;
		stream->skip = 0;
		stream->pos = visible;
		if (end_limit != (uoff_t)-1 && offset + returnable > end_limit) {
			raw_mbox_lost_next(rstream, end_limit);
			return -1;
		}
		if (returnable > visible) {
			stream->pos = returnable;
			return returnable - visible;
		}
		if (rstream->msg_end) {
			stream->istream.eof = true;
			return -1;
		}
		if (full)
			return -2;
	}
}

static ssize_t i_stream_raw_mbox_read(struct istream_private *stream)
{
	struct raw_mbox_istream *rstream = (struct raw_mbox_istream *)stream;

	if (rstream->corrupted) {
		stream->istream.stream_errno = EINVAL;
		return -1;
	}
	if (rstream->msg_end) {
		stream->istream.eof = true;
		return -1;
	}
	if (!raw_mbox_from_line_parsed(rstream)) {
		int ret = raw_mbox_read_from_line(rstream);
		if (ret <= 0)
			return ret;
	}
	return raw_mbox_read_body(rstream);
}

struct istream *i_stream_create_raw_mbox(struct istream *input, const char *path)
{
	struct raw_mbox_istream *rstream;

	i_assert(input->v_offset == 0);
	i_assert(path != NULL);

	rstream = i_new(struct raw_mbox_istream, 1);
	rstream->path = i_strdup(path);
	rstream->sender = str_new(default_pool, 64);
	rstream->next_sender = str_new(default_pool, 64);
	for (struct raw_mbox_from_cache &entry : rstream->from_cache)
		entry.line = buffer_create_dynamic(default_pool, 128);
	rstream->received_time = rstream->next_received_time = (time_t)-1;
	rstream->body_offset = rstream->mail_size = (uoff_t)-1;

	rstream->istream.max_buffer_size = input->real_stream->max_buffer_size;
	rstream->istream.iostream.destroy = i_stream_raw_mbox_destroy;
	rstream->istream.iostream.set_max_buffer_size = i_stream_parent_set_max_buffer_size;
	rstream->istream.read = i_stream_raw_mbox_read;
	rstream->istream.seek = i_stream_raw_mbox_seek;
	rstream->istream.sync = i_stream_raw_mbox_sync;
	rstream->istream.stat = i_stream_raw_mbox_stat;
	rstream->istream.istream.blocking = input->blocking;
	rstream->istream.istream.seekable = input->seekable;

	i_stream_ref(input);
	return i_stream_create(&rstream->istream, input, i_stream_get_fd(input));
}

// Reads the From_ line when the current message's is not parsed yet.
static void raw_mbox_parse_if_needed(struct raw_mbox_istream *rstream)
{
	if (!raw_mbox_from_line_parsed(rstream) && !rstream->msg_end)
		(void)i_stream_read(&rstream->istream.istream);
}

static void raw_mbox_forget_message(struct raw_mbox_istream *rstream, uoff_t from_offset)
{
	rstream->from_offset = rstream->hdr_offset = from_offset;
	rstream->hdr_scan_offset = from_offset;
	rstream->body_offset = rstream->mail_size = (uoff_t)-1;
	rstream->header_missing_eoh = false;
	rstream->eof = false;
	rstream->corrupted = false;
	rstream->msg_end = false;
	i_stream_raw_mbox_seek(&rstream->istream, from_offset, false);
	i_stream_seek(rstream->istream.parent, from_offset);
}

int istream_raw_mbox_seek(struct istream *stream, uoff_t offset)
{
	struct raw_mbox_istream *rstream = raw_mbox_of(stream);

	rstream->corrupted = false;
	rstream->eof = false;
	rstream->msg_end = false;

	// after a write what was parsed may have moved: it is read again
	bool reuse = !rstream->file_changed;

	rstream->file_changed = false;
	if (reuse && rstream->mail_size != (uoff_t)-1 &&
	    offset == rstream->hdr_offset + rstream->mail_size)
		istream_raw_mbox_next(stream, (uoff_t)-1);
	else if (reuse && offset == rstream->from_offset) {
		i_stream_raw_mbox_seek(&rstream->istream, rstream->hdr_offset, false);
		i_stream_seek(rstream->istream.parent, rstream->hdr_offset);
	} else {
		rstream->received_time = rstream->next_received_time = (time_t)-1;
		str_truncate(rstream->sender, 0);
		str_truncate(rstream->next_sender, 0);
		raw_mbox_forget_message(rstream, offset);
	}
	raw_mbox_parse_if_needed(rstream);
	return rstream->corrupted ? -1 : 0;
}

void istream_raw_mbox_next(struct istream *stream, uoff_t expected_body_size)
{
	struct raw_mbox_istream *rstream = raw_mbox_of(stream);
	uoff_t body_size;

	raw_mbox_parse_if_needed(rstream);
	if (rstream->eof)
		return;
	body_size = istream_raw_mbox_get_body_size(stream, expected_body_size);
	if (body_size == (uoff_t)-1) {
		// without the message's end there is no next message
		raw_mbox_set_corrupted(rstream);
		return;
	}

	rstream->received_time = rstream->next_received_time;
	rstream->next_received_time = (time_t)-1;
	string_t *old_sender = rstream->sender;
	rstream->sender = rstream->next_sender;
	rstream->next_sender = old_sender;
	str_truncate(old_sender, 0);
	raw_mbox_forget_message(rstream, rstream->body_offset + body_size);
}

uoff_t istream_raw_mbox_get_start_offset(struct istream *stream)
{
	return raw_mbox_of(stream)->from_offset;
}

// True, with the error logged, when the stream has lost the message structure.
static bool raw_mbox_lost_from_line(const struct raw_mbox_istream *rstream)
{
	if (!rstream->corrupted)
		return false;
	i_error("Unexpectedly lost From-line from mbox file %s at %llu",
		rstream->path, (unsigned long long)rstream->from_offset);
	return true;
}

uoff_t istream_raw_mbox_get_header_offset(struct istream *stream)
{
	struct raw_mbox_istream *rstream = raw_mbox_of(stream);

	raw_mbox_parse_if_needed(rstream);
	if (raw_mbox_lost_from_line(rstream))
		return (uoff_t)-1;
	return rstream->hdr_offset;
}

// Reads and throws away until done() holds or the stream ends; the
// stream's position is kept.
static void raw_mbox_read_until(struct raw_mbox_istream *rstream, uoff_t from,
				bool (*done)(const struct raw_mbox_istream *rstream))
{
	struct istream *stream = &rstream->istream.istream;
	uoff_t old_offset = stream->v_offset;
	size_t size;
	ssize_t ret;

	i_stream_raw_mbox_seek(&rstream->istream, from, false);
	while (!done(rstream)) {
		ret = i_stream_read(stream);
		(void)i_stream_get_data(stream, &size);
		i_stream_skip(stream, size);
		if (ret == -1 || ret == 0)
			break;
	}
	i_stream_raw_mbox_seek(&rstream->istream, old_offset, false);
}

static bool raw_mbox_body_offset_known(const struct raw_mbox_istream *rstream)
{
	return rstream->body_offset != (uoff_t)-1;
}

static bool raw_mbox_mail_size_known(const struct raw_mbox_istream *rstream)
{
	return rstream->mail_size != (uoff_t)-1;
}

uoff_t istream_raw_mbox_get_body_offset(struct istream *stream)
{
	struct raw_mbox_istream *rstream = raw_mbox_of(stream);

	if (istream_raw_mbox_get_header_offset(stream) == (uoff_t)-1)
		return (uoff_t)-1;
	if (rstream->body_offset != (uoff_t)-1)
		return rstream->body_offset;

	raw_mbox_read_until(rstream, rstream->hdr_offset, raw_mbox_body_offset_known);
	if (raw_mbox_lost_from_line(rstream))
		return (uoff_t)-1;
	return rstream->body_offset;
}

// Whether a message can end at offset: the file's final line end, or a
// separator whose From_ line parses (then the following message's time and
// sender are known).
static bool raw_mbox_is_valid_end(struct raw_mbox_istream *rstream, uoff_t offset,
				  bool *crlf_r)
{
	struct istream *parent = rstream->istream.parent;
	const unsigned char *data, *lf = NULL;
	size_t size, skip;
	ssize_t ret;

	i_stream_seek(parent, offset);
	(void)i_stream_read_data(parent, &data, &size, 1);
	if (size >= 1 && data[0] == '\n')
		skip = 1;
	else if (size >= 2 && data[0] == '\r' && data[1] == '\n')
		skip = 2;
	else
		return false;
	*crlf_r = skip == 2;

	for (;;) {
		data = i_stream_get_data(parent, &size);
		if (size >= skip + 5 && memcmp(data + skip, "From ", 5) != 0)
			return false;
		lf = (const unsigned char *)memchr(data + skip, '\n', size - skip);
		if (lf != NULL)
			break;
		ret = i_stream_read(parent);
		if (ret > 0)
			continue;
		// a lone line end must end the file
		return ret == -1 && parent->stream_errno == 0 && size == skip;
	}
	return raw_mbox_parse_from(rstream, data + skip, lf - (data + skip),
				   &rstream->next_received_time,
				   rstream->next_sender);
}

uoff_t istream_raw_mbox_get_body_size(struct istream *stream,
				      uoff_t expected_body_size)
{
	struct raw_mbox_istream *rstream = raw_mbox_of(stream);
	uoff_t body_offset, known_size = (uoff_t)-1;

	body_offset = istream_raw_mbox_get_body_offset(stream);
	if (body_offset == (uoff_t)-1)
		return (uoff_t)-1;
	if (rstream->mail_size != (uoff_t)-1)
		known_size = rstream->mail_size - (body_offset - rstream->hdr_offset);

	if (expected_body_size != (uoff_t)-1) {
		if (known_size != (uoff_t)-1 && known_size >= expected_body_size)
			return known_size;

		// without a blank line of its own the header was ended by
		// the separator's line end, which the expected size may
		// have counted as the blank line before the body
		uoff_t body_start = body_offset;
		if (rstream->header_missing_eoh && known_size == 0)
			body_start += rstream->crlf_ending ? 2 : 1;
		uoff_t end = body_start + expected_body_size;
		uoff_t old_offset = stream->v_offset;
		bool crlf;
		if (end >= body_start && raw_mbox_is_valid_end(rstream, end, &crlf)) {
			rstream->crlf_ending = crlf;
			rstream->body_offset = body_start;
			rstream->header_missing_eoh = false;
			rstream->mail_size = end - rstream->hdr_offset;
			i_stream_raw_mbox_seek(&rstream->istream, old_offset, false);
			return expected_body_size;
		}
		i_stream_raw_mbox_seek(&rstream->istream, old_offset, false);
	}
	if (known_size != (uoff_t)-1)
		return known_size;

	raw_mbox_read_until(rstream, stream->v_offset, raw_mbox_mail_size_known);
	if (rstream->mail_size == (uoff_t)-1 || rstream->corrupted)
		return (uoff_t)-1;
	return rstream->mail_size - (rstream->body_offset - rstream->hdr_offset);
}

const char *istream_raw_mbox_get_sender(struct istream *stream)
{
	struct raw_mbox_istream *rstream = raw_mbox_of(stream);

	raw_mbox_parse_if_needed(rstream);
	return str_c(rstream->sender);
}

time_t istream_raw_mbox_get_received_time(struct istream *stream)
{
	struct raw_mbox_istream *rstream = raw_mbox_of(stream);

	raw_mbox_parse_if_needed(rstream);
	return rstream->received_time;
}

void istream_raw_mbox_set_next_offset(struct istream *stream, uoff_t offset)
{
	struct raw_mbox_istream *rstream = raw_mbox_of(stream);

	if (istream_raw_mbox_get_header_offset(stream) == (uoff_t)-1)
		return;
	bool crlf = false;
	bool inside_header = rstream->body_offset != (uoff_t)-1 &&
		offset < rstream->body_offset;
	// a blank line that is the next separator's line end or the file's
	// final one ends the header, as when reading up to it
	if (inside_header && !rstream->header_missing_eoh &&
	    raw_mbox_is_valid_end(rstream, offset, &crlf) &&
	    offset + (crlf ? 2 : 1) == rstream->body_offset)
		inside_header = false;
	if (offset < rstream->hdr_offset || inside_header) {
		// no room for the header that is there
		raw_mbox_lost_next(rstream, offset);
	} else {
		if (rstream->body_offset != (uoff_t)-1 && offset < rstream->body_offset)
			rstream->crlf_ending = crlf;
		raw_mbox_set_end(rstream, offset);
	}
	// what is buffered was shown for the old end
	i_stream_raw_mbox_seek(&rstream->istream, stream->v_offset, false);
}

uoff_t istream_raw_mbox_get_file_end(struct istream *stream, uoff_t file_size)
{
	struct raw_mbox_istream *rstream = raw_mbox_of(stream);
	struct istream *parent = rstream->istream.parent;
	uoff_t start = file_size >= 2 ? file_size - 2 : 0, end = file_size;
	size_t want = file_size - start, size;
	const unsigned char *data;

	if (want == 0)
		return end;
	i_stream_seek(parent, start);
	(void)i_stream_read_data(parent, &data, &size, want - 1);
	if (size >= want && data[want - 1] == '\n') {
		end--;
		if (want == 2 && data[0] == '\r')
			end--;
	}
	// what is buffered was shown from the parent's old position
	i_stream_raw_mbox_seek(&rstream->istream, stream->v_offset, false);
	return end;
}

bool istream_raw_mbox_has_crlf_ending(struct istream *stream)
{
	return raw_mbox_of(stream)->crlf_ending;
}

bool istream_raw_mbox_is_eof(struct istream *stream)
{
	return raw_mbox_of(stream)->eof;
}

bool istream_raw_mbox_is_corrupted(struct istream *stream)
{
	return raw_mbox_of(stream)->corrupted;
}
