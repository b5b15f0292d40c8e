// Test helpers for panics and fatal errors: exact patterns and standard error capture.
// The capture restores the original descriptor 2 when it ends.
#include "death-fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

std::string exact_re(const std::string &text)
{
	std::string ret;

	for (char c : text) {
		if (strchr(".[]()*+?{}|^$\\", c) != NULL)
			ret += '\\';
		ret += c;
	}
	return ret;
}

std::string panic_re(const std::string &text)
{
	return "Panic: " + exact_re(text);
}

stderr_capture::stderr_capture()
{
	char path[] = "/tmp/stderr-capture.XXXXXX";

	fflush(stderr);
	file_fd = mkstemp(path);
	if (file_fd == -1)
		abort();
	unlink(path);
	saved_fd = dup(STDERR_FILENO);
	if (saved_fd == -1 || dup2(file_fd, STDERR_FILENO) == -1)
		abort();
}

stderr_capture::~stderr_capture()
{
	fflush(stderr);
	dup2(saved_fd, STDERR_FILENO);
	close(saved_fd);
	close(file_fd);
}

std::string stderr_capture::text() const
{
	std::string ret;
	char buf[1024];
	ssize_t ret_size;
	off_t pos = 0;

	while ((ret_size = pread(file_fd, buf, sizeof(buf), pos)) > 0) {
		ret.append(buf, (size_t)ret_size);
		pos += ret_size;
	}
	return ret;
}
