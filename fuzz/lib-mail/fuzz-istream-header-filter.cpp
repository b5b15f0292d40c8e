// Fuzz target: the header filter over any message, excluding or including the first field.
// A bounded stream buffer must give the output of one whole read in memory, and the
// filtered size told by stat must be the size read.
#include "lib.h"
#include "fuzz-common.h"
#include "istream.h"
#include "istream-header-filter.h"

#include <string>

static std::string filter_output(struct istream *parent, enum header_filter_flags flags,
				 const char *const *headers, unsigned int count)
{
	struct istream *input =
		i_stream_create_header_filter(parent, flags, headers, count, NULL, NULL);
	std::string out = fuzz_read_all(input);

	check(input->stream_errno == 0);
	i_stream_unref(&input);
	return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_lib_init();
	if (size < 1)
		return 0;

	// first byte: the flags and the buffer size
	enum header_filter_flags flags = (data[0] & 1) != 0 ?
		HEADER_FILTER_INCLUDE : HEADER_FILTER_EXCLUDE;
	if ((data[0] & 2) != 0)
		flags = flags | HEADER_FILTER_NO_CR;
	if ((data[0] & 4) != 0)
		flags = flags | HEADER_FILTER_ADD_MISSING_EOH;
	size_t max_buffer_size = (data[0] >> 3) * 3 + 3;
	data++;
	size--;

	const char *end = (const char *)memchr(data, ':', size);
	const char *lf = (const char *)memchr(data, '\n', size);
	const uint8_t *name_end = end != NULL && (lf == NULL || end < lf) ?
		(const uint8_t *)end : data;
	const std::string first((const char *)data, name_end - data);
	const char *const headers[] = { first.c_str() };

	struct istream *whole = i_stream_create_from_data(data, size);
	const std::string expected = filter_output(whole, flags, headers, 1);
	i_stream_unref(&whole);

	if (max_buffer_size > fuzz_header_name_max(data, size)) {
		struct istream *parent = fuzz_input_create(data, size, max_buffer_size);
		check(filter_output(parent, flags, headers, 1) == expected);
		i_stream_unref(&parent);
	}

	whole = i_stream_create_from_data(data, size);
	struct istream *input =
		i_stream_create_header_filter(whole, flags, headers, 1, NULL, NULL);
	const struct stat *st = i_stream_stat(input, true);
	check(st != NULL && (size_t)st->st_size == expected.size());
	i_stream_unref(&input);
	i_stream_unref(&whole);
	return 0;
}
