// The MIME parser: reads a message from a stream, builds its part tree and hands out its blocks.
// Body data is never copied; a known tree can be walked instead, and a mismatch is reported.
#ifndef MESSAGE_PARSER_H
#define MESSAGE_PARSER_H

#include "lib.h"
#include "message-header-parser.h"
#include "message-size.h"

struct istream;
struct message_parser_ctx;

// The values are stored in the serialized part tree too, as 32 bits that
// damaged data may fill with anything.
enum message_part_flags : uint32_t {
	MESSAGE_PART_FLAG_MULTIPART = 0x01,
	MESSAGE_PART_FLAG_MULTIPART_DIGEST = 0x02,
	MESSAGE_PART_FLAG_MESSAGE_RFC822 = 0x04,
	// text or text/*, or no usable MIME Content-Type
	MESSAGE_PART_FLAG_TEXT = 0x08,
	MESSAGE_PART_FLAG_UNUSED = 0x10,
	// a NUL byte in the part's own header or body, not in its children
	MESSAGE_PART_FLAG_HAS_NULS = 0x20,
	MESSAGE_PART_FLAG_IS_MIME = 0x40,
};

constexpr enum message_part_flags
operator|(enum message_part_flags a, enum message_part_flags b)
{
	return (enum message_part_flags)((unsigned int)a | (unsigned int)b);
}

constexpr enum message_part_flags &
operator|=(enum message_part_flags &a, enum message_part_flags b)
{
	return a = a | b;
}

enum message_parser_flags {
	// walking a known tree: no body blocks
	MESSAGE_PARSER_FLAG_SKIP_BODY_BLOCK = 0x01,
	// only a Mime-Version header makes the root MIME
	MESSAGE_PARSER_FLAG_MIME_VERSION_STRICT = 0x02,
};

constexpr enum message_parser_flags
operator|(enum message_parser_flags a, enum message_parser_flags b)
{
	return (enum message_parser_flags)((unsigned int)a | (unsigned int)b);
}

// One MIME entity; allocated zeroed from the caller's part pool.
struct message_part {
	struct message_part *parent;
	struct message_part *next;
	struct message_part *children;

	// where the part's header begins, counted from the start of the parse
	uoff_t physical_pos;
	struct message_size header_size;
	// everything after the header: for a multipart its preamble, boundary
	// lines, children and epilogue; for message/rfc822 the embedded message
	struct message_size body_size;

	enum message_part_flags flags;
	// the caller's, never touched by the parser
	void *context;
};

// A header line (hdr set, size 0), the end of a part's header (hdr NULL,
// size 0) or body data (hdr NULL, size > 0). Valid until the next call.
struct message_block {
	struct message_part *part;
	struct message_header_line *hdr;
	const unsigned char *data;
	size_t size;
};

// hdr is NULL at the end of a part's header.
typedef void message_part_header_callback_t(struct message_part *part,
					    struct message_header_line *hdr,
					    void *context);

// Parses input from its current offset; parts come from part_pool.
struct message_parser_ctx *
message_parser_init(pool_t part_pool, struct istream *input,
		    enum message_header_parser_flags hdr_flags,
		    enum message_parser_flags flags);
// Walks the known tree parts over input instead; nothing is allocated.
struct message_parser_ctx *
message_parser_init_from_parts(struct message_part *parts, struct istream *input,
			       enum message_header_parser_flags hdr_flags,
			       enum message_parser_flags flags);
// *parts_r is the tree. 0, or -1 when a known tree did not match the message.
int message_parser_deinit(struct message_parser_ctx **ctx,
			  struct message_part **parts_r);

// 1 with the next block; 0 when a non-blocking stream needs more data; -1 at
// the end, on a stream error or when a known tree did not match. After -1
// the sizes of every part are complete and block_r->part is where the parse
// ended.
int message_parser_parse_next_block(struct message_parser_ctx *ctx,
				    struct message_block *block_r);

// Blocking streams only: the root's header through callback, ending with
// hdr NULL, and its size into *hdr_size. The parser stays at the body.
void message_parser_parse_header(struct message_parser_ctx *ctx,
				 struct message_size *hdr_size,
				 message_part_header_callback_t *callback,
				 void *context);
// Blocking streams only: the rest of the message; hdr_callback (may be NULL)
// gets every header line and end of header, body data is consumed silently.
void message_parser_parse_body(struct message_parser_ctx *ctx,
			       message_part_header_callback_t *hdr_callback,
			       void *context);

#endif
