// A window over another input stream: from its current offset for at most a given number of bytes.
// The window shows the parent's buffer without copying and leaves the parent where its reader stopped.
#ifndef ISTREAM_LIMIT_H
#define ISTREAM_LIMIT_H

struct istream;

// v_size (uoff_t)-1: the window ends only where input does.
struct istream *i_stream_create_limit(struct istream *input, uoff_t v_size);

#endif
