// MD5 message digest, fed in chunks of any size and alignment.
// The context is wiped when the digest is taken.
#include "lib.h"
#include "safe-memset.h"
#include "md5.h"

#include <cstring>

// Turns a byte stream into a 16-byte digest through one context: md5_init() sets the start values,
// md5_update() may be called repeatedly, and md5_final() pads and writes the result. Update passes
// whole 64-byte blocks to body(), straight from the caller's memory where it can, and keeps a
// remainder of under 64 bytes in ctx->buffer. The low six bits of ctx->lo are also the fill level
// of that buffer, so count and buffer must change together. Final zeroes the context, which needs
// md5_init() before it can be used again.
static inline uint32_t rotl(uint32_t x, unsigned int n)
{
	return (x << n) | (x >> (32 - n));
}

// Assembling the word from single bytes makes the result independent of host byte order and lets p
// have any alignment. The bytes 01 02 03 04 give 0x04030201.
static inline uint32_t get_le32(const unsigned char *p)
{
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) |
		((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline void put_le32(unsigned char *p, uint32_t v)
{
	p[0] = v & 0xff;
	p[1] = (v >> 8) & 0xff;
	p[2] = (v >> 16) & 0xff;
	p[3] = v >> 24;
}

// A bitwise choice without a branch: where x has a 1 the result takes the bit of y, elsewhere that
// of z.
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same kind of choice with z as the selector: x where z has a 1, else y.
#define G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))

// Only a changes in a step. The calls rotate the roles of the four variables instead of moving
// their values. It expands to two statements, so it cannot be the body of an if without braces.
#define STEP(f, a, b, c, d, x, t, s) \
	(a) += f((b), (c), (d)) + (x) + (t); \
	(a) = rotl((a), (s)) + (b);

// Processes whole 64-byte blocks; returns the position behind the last one.
static const unsigned char *
body(struct md5_context *ctx, const unsigned char *data, size_t size)
{
	// size must be a nonzero multiple of 64: the loop runs once before it tests, and any other
	// size would make the subtraction wrap past zero.
	uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
	// The message words are kept in the context rather than on the stack, so the wipe in
	// md5_final() covers them too.
	uint32_t *X = ctx->block;

	do {
		// The state before the block is added back after its 64 steps, which chains each block to
		// the ones before it.
		uint32_t sa = a, sb = b, sc = c, sd = d;

		for (unsigned int i = 0; i < 16; i++)
			X[i] = get_le32(data + i * 4);

		STEP(F, a, b, c, d, X[0], 0xd76aa478, 7)
		STEP(F, d, a, b, c, X[1], 0xe8c7b756, 12)
		STEP(F, c, d, a, b, X[2], 0x242070db, 17)
		STEP(F, b, c, d, a, X[3], 0xc1bdceee, 22)
		STEP(F, a, b, c, d, X[4], 0xf57c0faf, 7)
		STEP(F, d, a, b, c, X[5], 0x4787c62a, 12)
		STEP(F, c, d, a, b, X[6], 0xa8304613, 17)
		STEP(F, b, c, d, a, X[7], 0xfd469501, 22)
		STEP(F, a, b, c, d, X[8], 0x698098d8, 7)
		STEP(F, d, a, b, c, X[9], 0x8b44f7af, 12)
		STEP(F, c, d, a, b, X[10], 0xffff5bb1, 17)
		STEP(F, b, c, d, a, X[11], 0x895cd7be, 22)
		STEP(F, a, b, c, d, X[12], 0x6b901122, 7)
		STEP(F, d, a, b, c, X[13], 0xfd987193, 12)
		STEP(F, c, d, a, b, X[14], 0xa679438e, 17)
		STEP(F, b, c, d, a, X[15], 0x49b40821, 22)

		STEP(G, a, b, c, d, X[1], 0xf61e2562, 5)
		STEP(G, d, a, b, c, X[6], 0xc040b340, 9)
		STEP(G, c, d, a, b, X[11], 0x265e5a51, 14)
		STEP(G, b, c, d, a, X[0], 0xe9b6c7aa, 20)
		STEP(G, a, b, c, d, X[5], 0xd62f105d, 5)
		STEP(G, d, a, b, c, X[10], 0x02441453, 9)
		STEP(G, c, d, a, b, X[15], 0xd8a1e681, 14)
		STEP(G, b, c, d, a, X[4], 0xe7d3fbc8, 20)
		STEP(G, a, b, c, d, X[9], 0x21e1cde6, 5)
		STEP(G, d, a, b, c, X[14], 0xc33707d6, 9)
		STEP(G, c, d, a, b, X[3], 0xf4d50d87, 14)
		STEP(G, b, c, d, a, X[8], 0x455a14ed, 20)
		STEP(G, a, b, c, d, X[13], 0xa9e3e905, 5)
		STEP(G, d, a, b, c, X[2], 0xfcefa3f8, 9)
		STEP(G, c, d, a, b, X[7], 0x676f02d9, 14)
		STEP(G, b, c, d, a, X[12], 0x8d2a4c8a, 20)

		STEP(H, a, b, c, d, X[5], 0xfffa3942, 4)
		STEP(H, d, a, b, c, X[8], 0x8771f681, 11)
		STEP(H, c, d, a, b, X[11], 0x6d9d6122, 16)
		STEP(H, b, c, d, a, X[14], 0xfde5380c, 23)
		STEP(H, a, b, c, d, X[1], 0xa4beea44, 4)
		STEP(H, d, a, b, c, X[4], 0x4bdecfa9, 11)
		STEP(H, c, d, a, b, X[7], 0xf6bb4b60, 16)
		STEP(H, b, c, d, a, X[10], 0xbebfbc70, 23)
		STEP(H, a, b, c, d, X[13], 0x289b7ec6, 4)
		STEP(H, d, a, b, c, X[0], 0xeaa127fa, 11)
		STEP(H, c, d, a, b, X[3], 0xd4ef3085, 16)
		STEP(H, b, c, d, a, X[6], 0x04881d05, 23)
		STEP(H, a, b, c, d, X[9], 0xd9d4d039, 4)
		STEP(H, d, a, b, c, X[12], 0xe6db99e5, 11)
		STEP(H, c, d, a, b, X[15], 0x1fa27cf8, 16)
		STEP(H, b, c, d, a, X[2], 0xc4ac5665, 23)

		STEP(I, a, b, c, d, X[0], 0xf4292244, 6)
		STEP(I, d, a, b, c, X[7], 0x432aff97, 10)
		STEP(I, c, d, a, b, X[14], 0xab9423a7, 15)
		STEP(I, b, c, d, a, X[5], 0xfc93a039, 21)
		STEP(I, a, b, c, d, X[12], 0x655b59c3, 6)
		STEP(I, d, a, b, c, X[3], 0x8f0ccc92, 10)
		STEP(I, c, d, a, b, X[10], 0xffeff47d, 15)
		STEP(I, b, c, d, a, X[1], 0x85845dd1, 21)
		STEP(I, a, b, c, d, X[8], 0x6fa87e4f, 6)
		STEP(I, d, a, b, c, X[15], 0xfe2ce6e0, 10)
		STEP(I, c, d, a, b, X[6], 0xa3014314, 15)
		STEP(I, b, c, d, a, X[13], 0x4e0811a1, 21)
		STEP(I, a, b, c, d, X[4], 0xf7537e82, 6)
		STEP(I, d, a, b, c, X[11], 0xbd3af235, 10)
		STEP(I, c, d, a, b, X[2], 0x2ad7d2bb, 15)
		STEP(I, b, c, d, a, X[9], 0xeb86d391, 21)

		a += sa;
		b += sb;
		c += sc;
		d += sd;
		data += 64;
	} while (size -= 64);

	ctx->a = a;
	ctx->b = b;
	ctx->c = c;
	ctx->d = d;
	return data;
}

void md5_init(struct md5_context *ctx)
{
	ctx->a = 0x67452301;
	ctx->b = 0xefcdab89;
	ctx->c = 0x98badcfe;
	ctx->d = 0x10325476;
	ctx->lo = 0;
	ctx->hi = 0;
}

void md5_update(struct md5_context *ctx, const void *data, size_t size)
{
	const unsigned char *p = (const unsigned char *)data;
	uint32_t saved_lo = ctx->lo;
	size_t used, space;

	// lo is the byte count modulo 2^29, and a smaller value than before means a carry. From
	// 0x1ffffff0, adding 0x20 bytes leaves 0x10 and raises hi by one.
	ctx->lo = (saved_lo + size) & 0x1fffffff;
	if (ctx->lo < saved_lo)
		ctx->hi++;
	// Whole multiples of 2^29 bytes in this one call were masked out of lo and are added here.
	ctx->hi += (uint32_t)((uint64_t)size >> 29);

	used = saved_lo & 0x3f;
	if (used != 0) {
		space = 64 - used;
		// Still no full block: the bytes wait in the buffer for the next call.
		if (size < space) {
			memcpy(ctx->buffer + used, p, size);
			return;
		}
		memcpy(ctx->buffer + used, p, space);
		p += space;
		size -= space;
		body(ctx, ctx->buffer, 64);
	}
	if (size >= 64) {
		// Whole blocks skip the buffer. Of 150 bytes, 128 are processed here and 22 are left to be
		// stored.
		p = body(ctx, p, size & ~(size_t)0x3f);
		size &= 0x3f;
	}
	memcpy(ctx->buffer, p, size);
}

void md5_final(struct md5_context *ctx, unsigned char result[MD5_RESULTLEN])
{
	size_t used = ctx->lo & 0x3f, space;

	// There is always room for this byte, since update never leaves a full buffer.
	ctx->buffer[used++] = 0x80;
	space = 64 - used;
	// The length needs the last 8 bytes of a block. With 55 bytes buffered exactly 8 remain and
	// one block is enough; with 60 only 3 remain, so this block is zero-filled and processed, and
	// the length goes into another.
	if (space < 8) {
		memset(ctx->buffer + used, 0, space);
		body(ctx, ctx->buffer, 64);
		used = 0;
		space = 64;
	}
	memset(ctx->buffer + used, 0, space - 8);

	// the length in bits: lo holds 29 bits of bytes, so << 3 fits 32
	put_le32(ctx->buffer + 56, ctx->lo << 3);
	// One unit of hi is 2^29 bytes, or 2^32 bits, so it serves unshifted as the upper half of the
	// bit count.
	put_le32(ctx->buffer + 60, ctx->hi);
	body(ctx, ctx->buffer, 64);

	put_le32(result, ctx->a);
	put_le32(result + 4, ctx->b);
	put_le32(result + 8, ctx->c);
	put_le32(result + 12, ctx->d);
	// Must come after the digest is written out, as it erases the state along with the buffered
	// input.
	safe_memset(ctx, 0, sizeof(*ctx));
}

void md5_get_digest(const void *data, size_t size, unsigned char result[MD5_RESULTLEN])
{
	struct md5_context ctx;

	md5_init(&ctx);
	md5_update(&ctx, data, size);
	md5_final(&ctx, result);
}
