// Reads a message header from an input stream one physical line at a time, name and value apart.
// Works in place on the stream's buffer: no input makes it hold more than that buffer allows.
#ifndef MESSAGE_HEADER_PARSER_H
#define MESSAGE_HEADER_PARSER_H

#include "lib.h"

struct istream;
struct message_size;
struct message_header_parser_ctx;

enum message_header_parser_flags {
	// Accepted and kept, but it changes nothing: exactly one space or tab
	// after the colon always goes to middle, and any further blanks stay
	// at the start of the value, with or without it.
	MESSAGE_HEADER_PARSER_FLAG_SKIP_INITIAL_LWSP = 0x01,
	// joined values use LF where a line ended in CR LF
	MESSAGE_HEADER_PARSER_FLAG_DROP_CR = 0x02,
	// joined values have no line ends, and a tab that begins a joined line
	// becomes a space
	MESSAGE_HEADER_PARSER_FLAG_CLEAN_ONELINE = 0x04,
};

constexpr enum message_header_parser_flags
operator|(enum message_header_parser_flags a, enum message_header_parser_flags b)
{
	return (enum message_header_parser_flags)((unsigned int)a | (unsigned int)b);
}

// Owned by the parser; valid until the next call.
struct message_header_line {
	// the field name without the blanks before the colon
	const char *name;
	size_t name_len;

	// this physical line's part of the value, without its line end
	const unsigned char *value;
	size_t value_len;

	// the value joined over the folded lines so far: on a field's first line
	// its own value, on a continuation line only when the previous line had
	// use_full_value set (NULL otherwise)
	const unsigned char *full_value;
	size_t full_value_len;

	// blanks before the colon, the colon and the one blank skipped after it
	const unsigned char *middle;
	size_t middle_len;

	// where the field's first line begins
	uoff_t name_offset;
	// where the value begins
	uoff_t full_value_offset;

	// the next line continues this one
	bool continues:1;
	// this line continues the previous one
	bool continued:1;
	// the empty line that ends the header
	bool eoh:1;
	// no LF ended the line: end of input, or a chunk of an over-long line
	bool no_newline:1;
	bool crlf_newline:1;
	// set by the caller on a line that continues to have the following line
	// joined into full_value; cleared on every line returned
	bool use_full_value:1;
};

// hdr is NULL once after the last line.
typedef void message_header_callback_t(struct message_header_line *hdr,
				       void *context);

// hdr_size, when given, is zeroed and then counts the header as it is read.
struct message_header_parser_ctx *
message_parse_header_init(struct istream *input, struct message_size *hdr_size,
			  enum message_header_parser_flags flags);
// Skips the stream past the last returned line.
void message_parse_header_deinit(struct message_header_parser_ctx **ctx);

// 1 with the next line; 0 when a non-blocking stream has nothing more yet;
// -1 after the end-of-header line, at the end of input or on a read error.
// *hdr_r is NULL unless 1 is returned.
int message_parse_header_next(struct message_header_parser_ctx *ctx,
			      struct message_header_line **hdr_r);

// A NUL byte was seen in the lines read so far.
bool message_parse_header_has_nuls(const struct message_header_parser_ctx *ctx);

// The whole header of a blocking stream, every line through callback and
// then NULL once.
void message_parse_header(struct istream *input, struct message_size *hdr_size,
			  enum message_header_parser_flags flags,
			  message_header_callback_t *callback, void *context);

#endif
