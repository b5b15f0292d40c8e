// Helpers every fuzz target shares: a check that stops the run, and input streams over the fuzz bytes.
// A failed check traps, so libFuzzer keeps the input as a crash.
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include "lib.h"
#include "istream.h"
#include "unlink-directory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <ctime>
#include <string>

static inline void check(bool condition)
{
	if (!condition)
		__builtin_trap();
}

// A log handler for targets whose inputs make errors on purpose.
static inline void fuzz_log_discard(enum log_type, const char *, va_list)
{
}

// Starts the library once, before the first input; tz_utc makes local
// time UTC for targets that write times.
static inline void fuzz_lib_init(bool tz_utc = false)
{
	static bool initialized = false;

	if (initialized)
		return;
	lib_init();
	if (tz_utc) {
		setenv("TZ", "UTC0", 1);
		tzset();
	}
	initialized = true;
}

// A fresh directory /tmp/<name>.XXXXXX for the run's files, removed with everything in it
// when the process exits.
static inline std::string fuzz_temp_dir(const char *name)
{
	static std::string dir;

	check(dir.empty());
	std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
	check(mkdtemp(tmpl.data()) != NULL);
	dir = tmpl;
	check(atexit([] { (void)unlink_directory(dir.c_str(), true); }) == 0);
	return dir;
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

// Everything a stream gives from where it stands, read to its end.
static inline std::string fuzz_read_all(struct istream *input)
{
	std::string out;
	const unsigned char *data;
	size_t size;
	ssize_t ret;

	do {
		ret = i_stream_read(input);
		data = i_stream_get_data(input, &size);
		out.append((const char *)data, size);
		i_stream_skip(input, size);
	} while (ret != -1);
	return out;
}

// The longest header field name with its colon (a whole line without one):
// a stream buffer must be larger to keep every field.
static inline size_t fuzz_header_name_max(const uint8_t *data, size_t size)
{
	size_t name_max = 0, line_start = 0, colon = SIZE_MAX;

	for (size_t i = 0; i <= size; i++) {
		if (i < size && data[i] != '\n') {
			if (data[i] == ':' && colon == SIZE_MAX)
				colon = i;
			continue;
		}
		size_t name_end = colon < i ? colon : i;
		// folded lines too: one may begin a field of its own
		if (line_start < i && name_end - line_start + 1 > name_max)
			name_max = name_end - line_start + 1;
		line_start = i + 1;
		colon = SIZE_MAX;
	}
	return name_max;
}

#endif
