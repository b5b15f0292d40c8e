// One or more input streams that cannot seek, readable as one stream that can.
// What was read stays in memory up to a limit, then everything moves to one unlinked temporary file.
#ifndef ISTREAM_SEEKABLE_H
#define ISTREAM_SEEKABLE_H

#include <cstddef>

struct istream;

// input is a NULL-terminated array with at least one stream. When every
// input can seek, the result is their concatenation. Temporary files are
// named temp_prefix ".<secs>.<pid>.<16 hex digits>".
struct istream *i_stream_create_seekable(struct istream *input[],
					 size_t max_buffer_size,
					 const char *temp_prefix);

#endif
