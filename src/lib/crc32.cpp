// CRC-32 (reflected IEEE 802.3 polynomial) without the final inversion.
// Stored values depend on this exact variant, so it must never change.
#include "lib.h"
#include "crc32.h"

#include <cstring>

// Slicing by 16: table k gives the CRC of a byte followed by k zero bytes, so
// sixteen input bytes are folded in with independent lookups.
static constexpr unsigned int crc32_slices = 16;
static constexpr auto crc32tab = [] {
	struct tables { uint32_t v[crc32_slices][256]; } t{};
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int k = 0; k < 8; k++)
			c = (c & 1) != 0 ? 0xedb88320 ^ (c >> 1) : c >> 1;
		t.v[0][i] = c;
	}
	for (unsigned int k = 1; k < crc32_slices; k++) {
		for (uint32_t i = 0; i < 256; i++)
			t.v[k][i] = (t.v[k - 1][i] >> 8) ^ t.v[0][t.v[k - 1][i] & 0xff];
	}
	return t;
}();
static_assert(crc32tab.v[0][1] == 0x77073096 && crc32tab.v[0][255] == 0x2d02ef8d);

uint32_t crc32_data_more(uint32_t crc, const void *data, size_t size)
{
	const unsigned char *p = (const unsigned char *)data;

	for (; size >= crc32_slices; p += crc32_slices, size -= crc32_slices) {
		// the first four bytes absorb the running value, little-endian
		// whatever the host's order
		uint32_t lo = crc ^ ((uint32_t)p[0] | (uint32_t)p[1] << 8 |
				     (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
		crc = crc32tab.v[15][lo & 0xff] ^ crc32tab.v[14][(lo >> 8) & 0xff] ^
			crc32tab.v[13][(lo >> 16) & 0xff] ^ crc32tab.v[12][lo >> 24];
		for (unsigned int i = 4; i < crc32_slices; i++)
			crc ^= crc32tab.v[crc32_slices - 1 - i][p[i]];
	}
	for (; size > 0; p++, size--)
		crc = (crc >> 8) ^ crc32tab.v[0][(crc ^ *p) & 0xff];
	return crc;
}

uint32_t crc32_data(const void *data, size_t size)
{
	return crc32_data_more(0xffffffff, data, size);
}

uint32_t crc32_str_more(uint32_t crc, const char *str)
{
	return crc32_data_more(crc, str, strlen(str));
}

uint32_t crc32_str(const char *str)
{
	return crc32_str_more(0xffffffff, str);
}
