// Conversion between bytes and hexadecimal text.
// binary_to_hex*() write two digits per byte, high nibble first, NUL-terminated on the data stack.
#ifndef HEX_BINARY_H
#define HEX_BINARY_H

#include <cstddef>

#include "buffer.h"

const char *binary_to_hex_case(const unsigned char *data, size_t size, bool ucase);
const char *binary_to_hex(const unsigned char *data, size_t size);
const char *binary_to_hex_ucase(const unsigned char *data, size_t size);

// 0 to 15 for a hexadecimal digit of either case, -1 for anything else.
int hex_digit_value(char c);

// Appends one byte per digit pair (either case) to dest; -1 at the first
// pair that is not two hex digits, with the bytes before it appended.
int hex_to_binary(const char *data, buffer_t *dest);

#endif
