// Fuzz target: the header-line parser over any bytes, with every flag and stream buffer size.
// The sizes it counts must match the bytes it consumed, whatever the input.
#include "lib.h"
#include "fuzz-common.h"
#include "istream.h"
#include "message-size.h"
#include "message-header-parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool initialized = false;

	if (!initialized) {
		lib_init();
		initialized = true;
	}
	if (size < 1)
		return 0;

	// first byte: the flags and the buffer size (0 means unbounded)
	enum message_header_parser_flags flags = (enum message_header_parser_flags)(data[0] & 7);
	size_t max_buffer_size = (data[0] >> 3) * 3;
	data++;
	size--;

	struct istream *input = fuzz_input_create(data, size, max_buffer_size);
	struct message_header_parser_ctx *ctx;
	struct message_header_line *hdr;
	struct message_size hdr_size;
	unsigned int sum = 0;
	int ret;

	ctx = message_parse_header_init(input, &hdr_size, flags);
	while ((ret = message_parse_header_next(ctx, &hdr)) > 0) {
		// every byte handed out must be readable
		for (size_t i = 0; i < hdr->name_len; i++)
			sum += (unsigned char)hdr->name[i];
		for (size_t i = 0; i < hdr->value_len; i++)
			sum += hdr->value[i];
		for (size_t i = 0; i < hdr->middle_len; i++)
			sum += hdr->middle[i];
		if (hdr->full_value != NULL) {
			for (size_t i = 0; i < hdr->full_value_len; i++)
				sum += hdr->full_value[i];
		}
		check(hdr->name_offset <= input->v_offset);
		check(!hdr->eoh || !hdr->continues);
		if (hdr->continues)
			hdr->use_full_value = (sum & 1) != 0;
	}
	check(ret == -1);
	bool has_nuls = message_parse_header_has_nuls(ctx);
	message_parse_header_deinit(&ctx);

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
	return sum == 0xffffffff ? 1 : 0;
}
