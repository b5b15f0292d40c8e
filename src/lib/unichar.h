// UTF-8 decoding, validation and encoding, and the titlecased, decomposed
// canonical form used for comparisons. Invalid input is replaced, never fatal.
#ifndef UNICHAR_H
#define UNICHAR_H

#include <cstddef>
#include <cstdint>

#include "array-decl.h"

struct buffer;
typedef struct buffer buffer_t;

typedef uint32_t unichar_t;
ARRAY_DEFINE_TYPE(unichars, unichar_t);

#define UNICODE_REPLACEMENT_CHAR 0xfffd
#define UNICODE_REPLACEMENT_CHAR_UTF8 "\xEF\xBF\xBD"

// sequence lengths for lead bytes 0xC2..0xFF
extern const uint8_t *const uni_utf8_non1_bytes;

static inline unsigned int uni_utf8_char_bytes(unsigned char chr)
{
	return chr < 0xc2 ? 1 : uni_utf8_non1_bytes[chr - 0xc2];
}

unsigned int uni_strlen(const unichar_t *str);
// 0, or -1 at the first character that does not decode
int uni_utf8_to_ucs4(const char *input, ARRAY_TYPE(unichars) *output);
void uni_ucs4_to_utf8(const unichar_t *input, size_t len, buffer_t *output);
void uni_ucs4_to_utf8_c(unichar_t chr, buffer_t *output);

// 1 decoded, 0 the input ended inside the character, -1 invalid
int uni_utf8_get_char(const char *input, unichar_t *chr_r);
int uni_utf8_get_char_n(const void *input, size_t max_len, unichar_t *chr_r);
// characters lying wholly within the first size bytes
unsigned int uni_utf8_strlen_n(const void *input, size_t size);

unichar_t uni_ucs4_to_titlecase(unichar_t chr);
// 0, or -1 when invalid bytes were met (and replaced)
int uni_utf8_to_decomposed_titlecase(const void *input, size_t max_len, buffer_t *output);
// true when valid (buf untouched), else false with a cleaned copy appended to buf
bool uni_utf8_get_valid_data(const unsigned char *input, size_t size, buffer_t *buf);

#endif
