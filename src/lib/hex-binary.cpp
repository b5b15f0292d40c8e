// Conversion between bytes and hexadecimal text.
// binary_to_hex*() write two digits per byte, high nibble first, NUL-terminated on the data stack.
#include "lib.h"
#include "buffer.h"
#include "hex-binary.h"

int hex_digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	// For example, 'b' gives 1 + 10 = 11.
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

const char *binary_to_hex_case(const unsigned char *data, size_t size, bool ucase)
{
	const char *digits = ucase ? "0123456789ABCDEF" : "0123456789abcdef";
	// Two digits per byte plus the NUL: 3 bytes take 7 characters, and size 0 yields "".
	char *buf = (char *)t_malloc(size * 2 + 1);
	char *p = buf;

	for (size_t i = 0; i < size; i++) {
		*p++ = digits[data[i] >> 4];
		*p++ = digits[data[i] & 0x0f];
	}
	*p = '\0';
	return buf;
}

const char *binary_to_hex(const unsigned char *data, size_t size)
{
	return binary_to_hex_case(data, size, false);
}

const char *binary_to_hex_ucase(const unsigned char *data, size_t size)
{
	return binary_to_hex_case(data, size, true);
}

int hex_to_binary(const char *data, buffer_t *dest)
{
	for (; *data != '\0'; data += 2) {
		int high = hex_digit_value(data[0]);
		// The second character is read only after a valid first one. In "abc" the last pair is 'c'
		// and the NUL, which fails here, so the loop cannot step over the terminator.
		int low = high < 0 ? -1 : hex_digit_value(data[1]);
		if (low < 0)
			return -1;
		// "7f" becomes 7 << 4 | 15 = 127.
		buffer_append_c(dest, (unsigned char)(high << 4 | low));
	}
	return 0;
}
