// Test helpers for panics and fatal errors: exact log texts as death-test patterns, and
// capturing what the log writes to standard error.
#ifndef DEATH_FIXTURE_H
#define DEATH_FIXTURE_H

#include <string>

// A pattern that matches exactly this text (regex characters escaped).
std::string exact_re(const std::string &text);
// The pattern of a panic's first log line, "Panic: " and the text.
std::string panic_re(const std::string &text);

// Sends descriptor 2 into a temporary file while the object lives.
class stderr_capture {
public:
	stderr_capture();
	~stderr_capture();
	stderr_capture(const stderr_capture &) = delete;
	stderr_capture &operator=(const stderr_capture &) = delete;

	// Everything written so far.
	std::string text() const;

private:
	int saved_fd;
	int file_fd;
};

#endif
