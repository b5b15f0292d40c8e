// Decoding of RFC 2047 encoded words in header values, chunk by chunk or straight into UTF-8.
// Anything that is not a well-formed encoded word is handed on as plain text.
#ifndef MESSAGE_HEADER_DECODE_H
#define MESSAGE_HEADER_DECODE_H

#include <cstddef>

struct buffer;
typedef struct buffer buffer_t;

// charset is NULL for text outside encoded words. FALSE stops the decoding.
typedef bool message_header_decode_callback_t(const unsigned char *data,
					      size_t size, const char *charset,
					      void *context);

// Hands the plain text and the decoded encoded words of a value to callback,
// in order; empty chunks and white space between two encoded words are left
// out. The callback runs in the caller's data-stack frame.
void message_header_decode(const unsigned char *data, size_t size,
			   message_header_decode_callback_t *callback,
			   void *context);

// Appends the value with its encoded words decoded to UTF-8 (in decomposed
// titlecase with dtcase). FALSE means that, without dtcase, exactly the input
// was appended.
bool message_header_decode_utf8(const unsigned char *data, size_t size,
				buffer_t *dest, bool dtcase);

#endif
