// Fuzz target: the raw mbox stream over any bytes (the first input byte picks the parent's
// buffer size). Every message is walked with istream_raw_mbox_next and read whole: offsets
// must rise and stay inside the input, each message's bytes must be the input's bytes at
// its offsets, and the walk must end. Where every line fits the buffer the split must equal
// a simple independent split at From_ lines, and a second walk told the body sizes found
// must give the same messages; a walk with wrong expected sizes must keep the invariants.
#include "lib.h"
#include "istream.h"
#include "mbox-from.h"
#include "istream-raw-mbox.h"
#include "fuzz-common.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

struct fuzz_msg {
	uoff_t from_offset, hdr_offset, body_offset, size;

	bool operator==(const fuzz_msg &other) const
	{
		return from_offset == other.from_offset &&
			hdr_offset == other.hdr_offset && size == other.size;
	}
};

struct fuzz_walk {
	std::vector<fuzz_msg> msgs;
	bool corrupted;
};

bool is_from_line(const uint8_t *line, size_t size)
{
	time_t t;
	int tz;
	char *sender;

	if (size < 5 || memcmp(line, "From ", 5) != 0 ||
	    mbox_from_parse(line + 5, size - 5, &t, &tz, &sender) < 0)
		return false;
	i_free(sender);
	return true;
}

// Messages begin with a From_ line and end before the first later line
// end followed by a From_ line, or at the end without the final line end.
fuzz_walk reference_split(const uint8_t *data, size_t size)
{
	fuzz_walk res{{}, false};
	size_t from = 0;

	for (;;) {
		size_t p = from;
		if (from > 0) {
			if (p < size && data[p] == '\n')
				p++;
			else if (p + 1 < size && data[p] == '\r' && data[p + 1] == '\n')
				p += 2;
			else if (p < size) {
				res.corrupted = true;
				return res;
			}
		}
		if (p >= size)
			return res;
		const uint8_t *lf = (const uint8_t *)memchr(data + p, '\n', size - p);
		if (lf == NULL || !is_from_line(data + p, lf - (data + p))) {
			res.corrupted = true;
			return res;
		}
		size_t hdr = lf - data + 1, end = SIZE_MAX;
		for (size_t i = hdr; i < size && end == SIZE_MAX; i++) {
			if (data[i] != '\n')
				continue;
			const uint8_t *next_lf = (const uint8_t *)
				memchr(data + i + 1, '\n', size - i - 1);
			if (next_lf != NULL && is_from_line(data + i + 1, next_lf - (data + i + 1)))
				end = i > hdr && data[i - 1] == '\r' ? i - 1 : i;
		}
		if (end == SIZE_MAX) {
			end = size;
			if (end > hdr && data[end - 1] == '\n') {
				end--;
				if (end > hdr && data[end - 1] == '\r')
					end--;
			}
		}
		res.msgs.push_back(fuzz_msg{from, hdr, 0, end - hdr});
		from = end;
	}
}

// Walks every message. expected_sizes: the body size to tell the stream
// for each message (none: -1); read_body: read each message whole.
fuzz_walk walk(const uint8_t *data, size_t size, size_t max_buffer_size,
	       const std::vector<uoff_t> *expected_sizes, bool read_body)
{
	struct istream *input = fuzz_input_create(data, size, max_buffer_size);
	struct istream *raw = i_stream_create_raw_mbox(input, "fuzz.mbox");
	fuzz_walk res{{}, false};
	uoff_t prev_end = 0;

	if (istream_raw_mbox_seek(raw, 0) < 0) {
		check(istream_raw_mbox_is_corrupted(raw));
		res.corrupted = true;
	}
	while (!res.corrupted && !istream_raw_mbox_is_eof(raw)) {
		fuzz_msg m;
		m.from_offset = istream_raw_mbox_get_start_offset(raw);
		m.hdr_offset = istream_raw_mbox_get_header_offset(raw);
		if (m.hdr_offset == (uoff_t)-1 || istream_raw_mbox_is_eof(raw))
			break;
		check(m.from_offset >= prev_end);
		check(res.msgs.empty() || m.from_offset > res.msgs.back().from_offset);
		check(m.hdr_offset > m.from_offset && m.hdr_offset <= size);
		m.body_offset = istream_raw_mbox_get_body_offset(raw);
		if (m.body_offset == (uoff_t)-1)
			break;
		check(m.body_offset >= m.hdr_offset && m.body_offset <= size);

		uoff_t expected = (uoff_t)-1;
		if (expected_sizes != NULL && res.msgs.size() < expected_sizes->size())
			expected = (*expected_sizes)[res.msgs.size()];
		uoff_t body_size;
		if (read_body) {
			i_stream_seek(raw, m.hdr_offset);
			std::string text = fuzz_read_all(raw);
			if (raw->stream_errno != 0)
				break;
			check(m.hdr_offset + text.size() <= size);
			check(memcmp(text.data(), data + m.hdr_offset, text.size()) == 0);
			m.size = text.size();
			// reading may have moved the body start back to the end
			m.body_offset = istream_raw_mbox_get_body_offset(raw);
			body_size = istream_raw_mbox_get_body_size(raw, expected);
			check(body_size == (uoff_t)-1 || expected != (uoff_t)-1 ||
			      m.body_offset + body_size == m.hdr_offset + m.size);
		} else {
			body_size = istream_raw_mbox_get_body_size(raw, expected);
			m.body_offset = istream_raw_mbox_get_body_offset(raw);
			m.size = body_size == (uoff_t)-1 ? 0 :
				m.body_offset + body_size - m.hdr_offset;
		}
		if (body_size == (uoff_t)-1 || istream_raw_mbox_is_corrupted(raw))
			break;
		check(m.body_offset + body_size <= size);
		res.msgs.push_back(m);
		prev_end = m.body_offset + body_size;
		istream_raw_mbox_next(raw, expected);
		check(res.msgs.size() <= size);
	}
	res.corrupted = istream_raw_mbox_is_corrupted(raw);
	i_stream_unref(&raw);
	i_stream_unref(&input);
	return res;
}

size_t longest_line(const uint8_t *data, size_t size)
{
	size_t longest = 0, start = 0;

	for (size_t i = 0; i < size; i++) {
		if (data[i] == '\n') {
			longest = I_MAX(longest, i + 1 - start);
			start = i + 1;
		}
	}
	return I_MAX(longest, size - start);
}

const size_t buffer_sizes[] = { 0, 8, 40, 64, 100, 160, 256, 8192 };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_lib_init(true);
	i_set_error_handler(fuzz_log_discard);
	if (size < 1)
		return 0;

	size_t max_buffer_size = buffer_sizes[data[0] % N_ELEMENTS(buffer_sizes)];
	uoff_t wrong_delta = data[0] >> 3;
	data++;
	size--;

	fuzz_walk res = walk(data, size, max_buffer_size, NULL, true);
	// the separator lines, the line end before them included, fit the buffer
	if (max_buffer_size == 0 || longest_line(data, size) + 2 <= max_buffer_size) {
		fuzz_walk ref = reference_split(data, size);
		check(res.msgs == ref.msgs);
		check(res.corrupted == ref.corrupted);

		std::vector<uoff_t> body_sizes;
		for (const fuzz_msg &m : res.msgs)
			body_sizes.push_back(m.hdr_offset + m.size - m.body_offset);
		fuzz_walk told = walk(data, size, max_buffer_size, &body_sizes, false);
		check(told.msgs == res.msgs);
	}

	std::vector<uoff_t> wrong_sizes;
	for (const fuzz_msg &m : res.msgs)
		wrong_sizes.push_back(m.hdr_offset + m.size - m.body_offset + wrong_delta);
	(void)walk(data, size, max_buffer_size, &wrong_sizes, true);
	return 0;
}
