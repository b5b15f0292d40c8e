// Helpers every fuzz target shares: a check that stops the run, and input streams over the fuzz bytes.
// A failed check traps, so libFuzzer keeps the input as a crash.
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include "lib.h"
#include "istream.h"

#include <sys/mman.h>

static inline void check(bool condition)
{
	if (!condition)
		__builtin_trap();
}

// A regular file in memory, so that the stream's buffer (and with it the
// block sizes a parser sees) can be bounded; 0 reads the bytes in place.
static inline struct istream *
fuzz_input_create(const uint8_t *data, size_t size, size_t max_buffer_size)
{
	if (max_buffer_size == 0)
		return i_stream_create_from_data(data, size);

	int fd = memfd_create("fuzz-input", 0);
	check(fd != -1);
	check(size == 0 || write(fd, data, size) == (ssize_t)size);
	return i_stream_create_fd(fd, max_buffer_size, true);
}

#endif
