// Fuzz target: the MIME parser's blocks of any message through the decoder and the search.
// Decoded bodies must be valid UTF-8 and every byte handed out readable, whatever the input.
#include "lib.h"
#include "fuzz-common.h"
#include "buffer.h"
#include "istream.h"
#include "unichar.h"
#include "message-parser.h"
#include "message-decoder.h"
#include "message-search.h"

static unsigned int sum_bytes(const void *data, size_t size)
{
	const unsigned char *p = (const unsigned char *)data;
	unsigned int sum = 0;

	for (size_t i = 0; i < size; i++)
		sum += p[i];
	return sum;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_lib_init();
	if (size < 2)
		return 0;

	// first byte: dtcase, search flags and the buffer size (0: unbounded);
	// second byte: the length of the search key that follows
	bool dtcase = (data[0] & 1) != 0;
	enum message_search_flags search_flags = (enum message_search_flags)((data[0] >> 1) & 1);
	size_t max_buffer_size = (data[0] >> 2) * 7;
	size_t key_len = I_MIN(data[1] % 8, size - 2);
	char key[8];
	memcpy(key, data + 2, key_len);
	key[key_len] = '\0';
	data += 2 + key_len;
	size -= 2 + key_len;

	pool_t pool = pool_alloconly_create("fuzz parts", 1024);
	struct istream *input = fuzz_input_create(data, size, max_buffer_size);
	struct message_parser_ctx *parser =
		message_parser_init(pool, input, MESSAGE_HEADER_PARSER_FLAG_CLEAN_ONELINE,
				    (enum message_parser_flags)0);
	struct message_decoder_context *decoder = message_decoder_init(dtcase);
	struct message_search_context *search = NULL;
	struct message_block raw, decoded;
	buffer_t *scratch = buffer_create_dynamic(default_pool, 256);
	unsigned int sum = 0;
	int ret;

	if (message_search_init(key, "UTF-8", search_flags, &search) <= 0)
		search = NULL;
	while ((ret = message_parser_parse_next_block(parser, &raw)) > 0) {
		if (search != NULL)
			(void)message_search_more(search, &raw);
		if (!message_decoder_decode_next_block(decoder, &raw, &decoded))
			continue;
		check(decoded.part == raw.part);
		if (decoded.hdr != NULL) {
			check(decoded.hdr->value_len == 0);
			sum += sum_bytes(decoded.hdr->name, decoded.hdr->name_len);
			sum += sum_bytes(decoded.hdr->middle, decoded.hdr->middle_len);
			sum += sum_bytes(decoded.hdr->full_value, decoded.hdr->full_value_len);
		} else if (decoded.size > 0) {
			buffer_reset(scratch);
			check(uni_utf8_get_valid_data(decoded.data, decoded.size, scratch));
			sum += sum_bytes(decoded.data, decoded.size);
		}
	}
	check(ret == -1);

	struct message_part *parts;
	(void)message_parser_deinit(&parser, &parts);
	if (search != NULL) {
		// the tree just parsed fits the message, and a search over it
		// gives the same answer twice
		i_stream_seek(input, 0);
		int found = message_search_msg(search, input, parts);
		check(found >= 0);
		i_stream_seek(input, 0);
		check(message_search_msg(search, input, parts) == found);
		message_search_deinit(&search);
	}
	buffer_free(&scratch);
	message_decoder_deinit(&decoder);
	i_stream_unref(&input);
	pool_unref(&pool);
	return sum == 0xffffffff ? 1 : 0;
}
