// Base64 encoding and decoding into growable buffers.
// Decoding consumes whole groups only, so it can continue across calls.
#ifndef BASE64_H
#define BASE64_H

#include <cstddef>

struct buffer;
typedef struct buffer buffer_t;

void base64_encode(const void *src, size_t src_size, buffer_t *dest);
// 1: stopped with fewer than 4 characters left (call again from *src_pos_r);
// 0: the padded end of the encoding was reached; -1: invalid character.
// *src_pos_r receives the index of the first character not consumed.
int base64_decode(const void *src, size_t src_size, size_t *src_pos_r, buffer_t *dest);
// whatever decoding produced, on the data stack
buffer_t *t_base64_decode_str(const char *str);

#endif
