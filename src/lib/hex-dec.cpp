// Fixed-width upper-case hexadecimal numbers, as stored in file names and headers.
// dec2hex() writes exactly hexstr_size digits without a NUL; hex2dec() rejects lower case.
#include "lib.h"
#include "hex-dec.h"

void dec2hex(unsigned char *hexstr, uint64_t dec, size_t hexstr_size)
{
	for (size_t i = hexstr_size; i > 0; i--) {
		unsigned int digit = (unsigned int)(dec & 0x0f);
		hexstr[i - 1] = (unsigned char)(digit < 10 ? '0' + digit : 'A' + digit - 10);
		dec >>= 4;
	}
}

uint64_t hex2dec(const unsigned char *data, size_t len)
{
	uint64_t value = 0;

	for (size_t i = 0; i < len; i++) {
		unsigned int digit;
		if (data[i] >= '0' && data[i] <= '9')
			digit = data[i] - '0';
		else if (data[i] >= 'A' && data[i] <= 'F')
			digit = data[i] - 'A' + 10;
		else
			return 0;
		value = value * 16 + digit;
	}
	return value;
}
