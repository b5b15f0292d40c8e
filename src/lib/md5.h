// MD5 message digest, fed in chunks of any size and alignment.
// The context is wiped when the digest is taken.
#ifndef MD5_H
#define MD5_H

#include <cstddef>
#include <cstdint>

#define MD5_RESULTLEN 16

struct md5_context {
	uint32_t lo, hi;
	uint32_t a, b, c, d;
	unsigned char buffer[64];
	uint32_t block[16];
};

void md5_init(struct md5_context *ctx);
void md5_update(struct md5_context *ctx, const void *data, size_t size);
void md5_final(struct md5_context *ctx, unsigned char result[MD5_RESULTLEN]);
void md5_get_digest(const void *data, size_t size, unsigned char result[MD5_RESULTLEN]);

#endif
