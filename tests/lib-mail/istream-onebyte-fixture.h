// Test helper: an input stream over caller memory that adds one byte per read.
// Optionally non-blocking (answers 0 before every byte) and with a bounded buffer.
#ifndef ISTREAM_ONEBYTE_FIXTURE_H
#define ISTREAM_ONEBYTE_FIXTURE_H

#include "lib.h"

#include <string>

struct istream;

// data must outlive the stream. max_buffer_size 0 means no limit; a full
// buffer makes reads answer -2.
struct istream *test_istream_onebyte_create(const void *data, size_t size,
					    size_t max_buffer_size = 0,
					    bool pause = false);

static inline struct istream *
test_istream_onebyte_create(const std::string &data, size_t max_buffer_size = 0,
			    bool pause = false)
{
	return test_istream_onebyte_create(data.data(), data.size(), max_buffer_size, pause);
}

#endif
