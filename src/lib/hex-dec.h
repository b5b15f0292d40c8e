// Fixed-width upper-case hexadecimal numbers, as stored in file names and headers.
// dec2hex() writes exactly hexstr_size digits without a NUL; hex2dec() rejects lower case.
#ifndef HEX_DEC_H
#define HEX_DEC_H

#include <cstddef>
#include <cstdint>

// Higher digits that do not fit are dropped.
void dec2hex(unsigned char *hexstr, uint64_t dec, size_t hexstr_size);
// Only 0-9 and A-F are accepted; any other byte makes the result 0.
uint64_t hex2dec(const unsigned char *data, size_t len);

#endif
