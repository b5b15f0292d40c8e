// Several input streams read one after another as one stream, each byte exactly once and in order.
// Closing the concatenation closes its inputs.
#ifndef ISTREAM_CONCAT_H
#define ISTREAM_CONCAT_H

struct istream;

// input is a NULL-terminated array with at least one stream; the array is
// copied and every input gains a reference.
struct istream *i_stream_create_concat(struct istream *input[]);

#endif
