// Several readers ("children") of one input stream, each reading it independently.
// The input gives up bytes only when every open child has consumed them; nothing is copied.
#ifndef ISTREAM_TEE_H
#define ISTREAM_TEE_H

struct istream;
struct tee_istream;

// input must stand at offset 0. The tee goes with its last child, so
// create at least one.
struct tee_istream *tee_i_stream_create(struct istream *input);
// Children can neither seek nor block.
struct istream *tee_i_stream_create_child(struct tee_istream *tee);

#endif
