// Sizes of a header or a body as stored and as seen with CR LF line ends.
// Plain counters: the parsers that fill them never let them wrap.
#ifndef MESSAGE_SIZE_H
#define MESSAGE_SIZE_H

#include <cstdint>

struct message_size {
	// bytes as stored
	uint64_t physical_size;
	// physical size plus one for every LF without a CR right before it
	uint64_t virtual_size;
	// LF bytes
	unsigned int lines;
};

#endif
