// Conversion of text in any character set to UTF-8, optionally to decomposed titlecase.
// Bad input never stops a conversion: each invalid sequence becomes one U+FFFD.
#ifndef CHARSET_UTF8_H
#define CHARSET_UTF8_H

#include <cstddef>

struct buffer;
typedef struct buffer buffer_t;
struct charset_translation;

enum charset_flags {
	// the form in which texts are compared without regard to case
	CHARSET_FLAG_DECOMP_TITLECASE = 0x01,
};

enum charset_result {
	CHARSET_RET_OK = 1,
	// the input ended inside a character, which was left unconsumed
	CHARSET_RET_INCOMPLETE_INPUT = -1,
	// invalid sequences were met (each replaced by U+FFFD)
	CHARSET_RET_INVALID_INPUT = -2,
};

// us-ascii, ascii, UTF-8 and UTF8, in any case
bool charset_is_utf8(const char *charset);

// 0 with a new translation, -1 when charset cannot be converted to UTF-8.
int charset_to_utf8_begin(const char *charset, enum charset_flags flags,
			  struct charset_translation **t_r);
// Sets *t to NULL.
void charset_to_utf8_end(struct charset_translation **t);
// Back to the initial shift state.
void charset_to_utf8_reset(struct charset_translation *t);

// Appends the UTF-8 form of the first *src_size bytes of src to dest and sets
// *src_size to the bytes consumed. An invalid sequence is replaced by U+FFFD
// and conversion goes on after it. INCOMPLETE_INPUT whenever a trailing
// incomplete character was left unconsumed, else INVALID_INPUT when
// something was replaced, else OK.
enum charset_result
charset_to_utf8(struct charset_translation *t, const unsigned char *src,
		size_t *src_size, buffer_t *dest);

// The whole of a NUL-terminated text in one call: -1 when charset is not
// supported, else 0 with the conversion's result in *result_r.
int charset_to_utf8_str(const char *charset, enum charset_flags flags,
			const char *input, buffer_t *output,
			enum charset_result *result_r);

// Appends UTF-8 src to dest: in decomposed titlecase with
// CHARSET_FLAG_DECOMP_TITLECASE, else unchanged when valid; invalid sequences
// are replaced either way (INVALID_INPUT). NUL bytes are kept.
enum charset_result
charset_utf8_to_utf8(enum charset_flags flags, const unsigned char *src,
		     size_t size, buffer_t *dest);

#endif
