// CRC-32 (reflected IEEE 802.3 polynomial) without the final inversion.
// Stored values depend on this exact variant, so it must never change.
#ifndef CRC32_H
#define CRC32_H

#include <cstddef>
#include <cstdint>

uint32_t crc32_data(const void *data, size_t size);
uint32_t crc32_data_more(uint32_t crc, const void *data, size_t size);
uint32_t crc32_str(const char *str);
uint32_t crc32_str_more(uint32_t crc, const char *str);

#endif
