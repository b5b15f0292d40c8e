// Fuzz target: the header-line parser over any bytes, with every flag and stream buffer size.
// The sizes it counts must match the bytes it consumed, and a bounded buffer must give the
// fields (names and joined values) and sizes of one whole read in memory.
#include "lib.h"
#include "fuzz-common.h"
#include "istream.h"
#include "message-size.h"
#include "message-header-parser.h"

#include <string>
#include <vector>

// Every line handed out checked, and the fields as a reader that joins
// folded lines sees them.
static std::vector<std::string>
parse_fields(struct istream *input, enum message_header_parser_flags flags,
	     struct message_size *hdr_size, bool *has_nuls_r)
{
	struct message_header_parser_ctx *ctx;
	struct message_header_line *hdr;
	std::vector<std::string> fields;
	int ret;

	ctx = message_parse_header_init(input, hdr_size, flags);
	while ((ret = message_parse_header_next(ctx, &hdr)) > 0) {
		check(hdr->name_offset <= input->v_offset);
		check(!hdr->eoh || !hdr->continues);
		// every byte handed out must be readable
		std::string line(hdr->name, hdr->name_len);
		line.append((const char *)hdr->value, hdr->value_len);
		if (hdr->middle != NULL)
			line.append((const char *)hdr->middle, hdr->middle_len);
		if (hdr->continues) {
			hdr->use_full_value = true;
			continue;
		}
		check(hdr->full_value != NULL || hdr->full_value_len == 0);
		fields.push_back(std::string(hdr->name, hdr->name_len) + ":" +
				 std::string((const char *)hdr->full_value, hdr->full_value_len) +
				 (hdr->eoh ? ":eoh" : ""));
	}
	check(ret == -1);
	*has_nuls_r = message_parse_header_has_nuls(ctx);
	message_parse_header_deinit(&ctx);
	return fields;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_lib_init();
	if (size < 1)
		return 0;

	// first byte: the flags and the buffer size (0 means unbounded)
	enum message_header_parser_flags flags = (enum message_header_parser_flags)(data[0] & 7);
	size_t max_buffer_size = (data[0] >> 3) * 3;
	data++;
	size--;

	struct istream *input = fuzz_input_create(data, size, max_buffer_size);
	struct message_size hdr_size;
	bool has_nuls;
	std::vector<std::string> fields = parse_fields(input, flags, &hdr_size, &has_nuls);

	uoff_t consumed = input->v_offset;
	check(consumed == hdr_size.physical_size);
	check(consumed <= size);
	check(hdr_size.virtual_size >= hdr_size.physical_size);
	check(hdr_size.virtual_size - hdr_size.physical_size <= hdr_size.lines);

	unsigned int lfs = 0;
	for (uoff_t i = 0; i < consumed; i++) {
		if (data[i] == '\n')
			lfs++;
	}
	check(hdr_size.lines == lfs);
	check(has_nuls == (memchr(data, '\0', consumed) != NULL));
	i_stream_unref(&input);

	// a buffer larger than every name changes nothing
	if (max_buffer_size != 0 && max_buffer_size > fuzz_header_name_max(data, size)) {
		struct istream *whole = i_stream_create_from_data(data, size);
		struct message_size whole_size;
		bool whole_nuls;

		check(parse_fields(whole, flags, &whole_size, &whole_nuls) == fields);
		check(whole_size.physical_size == hdr_size.physical_size);
		check(whole_size.virtual_size == hdr_size.virtual_size);
		check(whole_size.lines == hdr_size.lines);
		i_stream_unref(&whole);
	}
	return 0;
}
