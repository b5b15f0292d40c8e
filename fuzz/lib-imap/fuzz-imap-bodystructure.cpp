// Fuzz target: BODY from stored BODYSTRUCTURE texts, and the texts written for parsed messages.
// A damaged text only fails; a converted BODY converts to itself; a message's own texts always convert.
#include "lib.h"
#include "fuzz-common.h"
#include "str.h"
#include "istream.h"
#include "message-parser.h"
#include "imap-envelope.h"
#include "imap-bodystructure.h"

// Any text: a BODY that came out is a valid stored text of its own.
static void fuzz_stored_text(const uint8_t *data, size_t size)
{
	const char *text = t_strndup(data, size);
	string_t *body = t_str_new(256), *again = t_str_new(256);

	if (!imap_body_parse_from_bodystructure(text, body)) {
		check(str_len(body) == 0);
		return;
	}
	check(imap_body_parse_from_bodystructure(str_c(body), again));
	check(strcmp(str_c(body), str_c(again)) == 0);
}

// Any message: its BODYSTRUCTURE converts to exactly its BODY, and every
// field of its ENVELOPE reads back.
static void fuzz_message(const uint8_t *data, size_t size,
			 enum message_parser_flags flags)
{
	pool_t pool = pool_alloconly_create("fuzz bodystructure", 4096);
	struct istream *input = i_stream_create_from_data(data, size);
	struct message_parser_ctx *ctx =
		message_parser_init(pool, input, (enum message_header_parser_flags)0, flags);
	struct message_part_envelope_data *envelope = NULL;
	struct message_part *parts;
	struct message_block block;

	while (message_parser_parse_next_block(ctx, &block) > 0) {
		if (block.size != 0)
			continue;
		imap_bodystructure_parse_header(pool, block.part, block.hdr);
		if (block.part->parent == NULL)
			imap_envelope_parse_header(pool, &envelope, block.hdr);
	}
	check(message_parser_deinit(&ctx, &parts) == 0);

	string_t *bodystructure = t_str_new(256), *body = t_str_new(256);
	string_t *converted = t_str_new(256), *env = t_str_new(256);
	imap_bodystructure_write(parts, bodystructure, true);
	imap_bodystructure_write(parts, body, false);
	check(imap_body_parse_from_bodystructure(str_c(bodystructure), converted));
	check(strcmp(str_c(body), str_c(converted)) == 0);
	(void)imap_bodystructure_is_plain_7bit(parts);

	imap_envelope_write_part_data(envelope, env);
	for (unsigned int i = 0; i < IMAP_ENVELOPE_FIELDS; i++) {
		enum imap_envelope_field field = (enum imap_envelope_field)i;
		const char *result;

		check(imap_envelope_parse(str_c(env), field,
					  IMAP_ENVELOPE_RESULT_TYPE_STRING, &result));
		if (field >= IMAP_ENVELOPE_FROM && field <= IMAP_ENVELOPE_BCC) {
			check(imap_envelope_parse(str_c(env), field,
						  IMAP_ENVELOPE_RESULT_TYPE_FIRST_MAILBOX,
						  &result));
		}
	}

	i_stream_unref(&input);
	pool_unref(&pool);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_lib_init();
	i_set_error_handler(fuzz_log_discard);
	if (size < 1)
		return 0;

	// first byte: which check, and the MIME parser's flags
	uint8_t mode = data[0];
	data++;
	size--;

	T_BEGIN {
		if ((mode & 1) == 0) {
			fuzz_stored_text(data, size);
		} else {
			fuzz_message(data, size, (mode & 2) != 0 ?
				     MESSAGE_PARSER_FLAG_MIME_VERSION_STRICT :
				     (enum message_parser_flags)0);
		}
	} T_END;
	return 0;
}
