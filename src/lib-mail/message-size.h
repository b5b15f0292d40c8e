// Sizes of a header or a body as stored and as seen with CR LF line ends, counted from a stream.
// Plain counters: the parsers that fill them never let them wrap.
#ifndef MESSAGE_SIZE_H
#define MESSAGE_SIZE_H

#include <cstdint>

struct istream;

struct message_size {
	// bytes as stored
	uint64_t physical_size;
	// physical size plus one for every LF without a CR right before it
	uint64_t virtual_size;
	// LF bytes
	unsigned int lines;
};

// Reads from the stream's offset through the empty line that ends the header
// (or to the end of input) and leaves the stream after it. has_nuls_r may be
// NULL.
void message_get_header_size(struct istream *input, struct message_size *hdr,
			     bool *has_nuls_r);
// Reads the stream to its end.
void message_get_body_size(struct istream *input, struct message_size *body,
			   bool *has_nuls_r);

void message_size_add(struct message_size *dest, const struct message_size *src);

#endif
