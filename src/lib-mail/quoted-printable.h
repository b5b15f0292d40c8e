// Quoted-printable decoding of bodies, and the Q encoding of header encoded words.
// Malformed escapes are copied as they stand; an escape cut off at the end can wait for more input.
#ifndef QUOTED_PRINTABLE_H
#define QUOTED_PRINTABLE_H

#include <cstddef>

struct buffer;
typedef struct buffer buffer_t;

// Appends the decoded bytes to dest. With src_pos_r, an escape cut off at the
// end of src is left undecoded and *src_pos_r is set to where it begins (else
// to src_size); without, the cut-off escape is copied as it stands.
void quoted_printable_decode(const unsigned char *src, size_t src_size,
			     size_t *src_pos_r, buffer_t *dest);
// The same for a whole encoded word's text, where "_" stands for a space.
void quoted_printable_q_decode(const unsigned char *src, size_t src_size,
			       buffer_t *dest);

#endif
