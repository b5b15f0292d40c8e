// CRC-32 (reflected IEEE 802.3 polynomial) without the final inversion.
// Stored values depend on this exact variant, so it must never change.
#include "lib.h"
#include "crc32.h"

#include <cstring>

static constexpr auto crc32tab = [] {
	struct table { uint32_t v[256]; } t{};
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int k = 0; k < 8; k++)
			c = (c & 1) != 0 ? 0xedb88320 ^ (c >> 1) : c >> 1;
		t.v[i] = c;
	}
	return t;
}();
static_assert(crc32tab.v[1] == 0x77073096 && crc32tab.v[255] == 0x2d02ef8d);

uint32_t crc32_data_more(uint32_t crc, const void *data, size_t size)
{
	const unsigned char *p = (const unsigned char *)data;

	for (size_t i = 0; i < size; i++)
		crc = (crc >> 8) ^ crc32tab.v[(crc ^ p[i]) & 0xff];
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
