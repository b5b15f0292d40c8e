// An input stream of a message with its header rewritten: chosen fields only, or all but them.
// Line ends come out uniform; the body is passed through uncopied or hidden.
#ifndef ISTREAM_HEADER_FILTER_H
#define ISTREAM_HEADER_FILTER_H

#include "lib.h"

struct istream;
struct message_header_line;

enum header_filter_flags {
	// keep only the listed fields
	HEADER_FILTER_INCLUDE = 0x01,
	// keep all but the listed fields
	HEADER_FILTER_EXCLUDE = 0x02,
	// LF line ends instead of CR LF
	HEADER_FILTER_NO_CR = 0x04,
	HEADER_FILTER_HIDE_BODY = 0x08,
	// end a header that lacks its empty line with one
	HEADER_FILTER_ADD_MISSING_EOH = 0x10,
};

constexpr enum header_filter_flags
operator|(enum header_filter_flags a, enum header_filter_flags b)
{
	return (enum header_filter_flags)((unsigned int)a | (unsigned int)b);
}

// Called once for every header line with *matched preset by the name list
// (it may change it), for the end-of-header line with *matched true
// (clearing it drops the empty line), and once with hdr NULL at the end.
typedef void header_filter_callback(struct message_header_line *hdr,
				    bool *matched, void *context);

// headers are sorted case-insensitively; one of INCLUDE and EXCLUDE must
// be given. callback may be NULL.
struct istream *
i_stream_create_header_filter(struct istream *input,
			      enum header_filter_flags flags,
			      const char *const *headers,
			      unsigned int headers_count,
			      header_filter_callback *callback, void *context);

#endif
