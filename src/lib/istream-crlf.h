// Newline converters: CR LF to LF, or a lone LF to CR LF.
// They move forward only: a backward seek is a fatal error.
#ifndef ISTREAM_CRLF_H
#define ISTREAM_CRLF_H

struct istream;

// CR LF becomes LF.
struct istream *i_stream_create_lf(struct istream *input);
// A LF without CR before it becomes CR LF.
struct istream *i_stream_create_crlf(struct istream *input);

#endif
