// Test helpers for the Sieve front end: temporary script files, captured standard output and error,
// captured process log lines, and error handlers whose messages are collected in a string.
#ifndef SIEVE_FIXTURE_H
#define SIEVE_FIXTURE_H

#include "lib.h"
#include "str.h"

#include <gtest/gtest.h>

#include <string>

struct sieve_script;
struct sieve_error_handler;

// A pattern that matches exactly this text (regex characters escaped).
std::string exact_re(const std::string &text);

// A fresh directory under /tmp, removed with everything in it at the end.
class temp_dir {
public:
	temp_dir();
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;

	const std::string &path() const { return dir; }
	// Writes a file below the directory and returns its path.
	std::string write(const std::string &name, const std::string &content) const;

private:
	std::string dir;
};

std::string read_file(const std::string &path);

// Sends a descriptor (1 or 2) into a temporary file while the object lives.
class fd_capture {
public:
	explicit fd_capture(int fd);
	~fd_capture();
	fd_capture(const fd_capture &) = delete;
	fd_capture &operator=(const fd_capture &) = delete;

	// Everything written so far.
	std::string text() const;

private:
	int target_fd;
	int saved_fd;
	int file_fd;
};

// Collects the process log lines ("Error: ...\n") while the object lives.
class log_capture {
public:
	log_capture();
	~log_capture();
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;

	const std::string &text() const;
};

// An error handler that appends its lines to a string of its own.
struct strbuf_handler {
	string_t *buf;
	struct sieve_error_handler *ehandler;

	explicit strbuf_handler(unsigned int max_errors = 0);
	~strbuf_handler();
	strbuf_handler(const strbuf_handler &) = delete;
	strbuf_handler &operator=(const strbuf_handler &) = delete;

	std::string text() const;
};

// The script file name/content in dir as a script object; fails the test when
// it cannot be created.
struct sieve_script *script_from(const temp_dir &dir, const std::string &content,
				 struct sieve_error_handler *ehandler,
				 const char *name = NULL, const char *file = "test.sieve");

// Lets the open stream of script deliver its first `delivered` bytes, then
// makes every read fail ("Is a directory": the descriptor is replaced).
void fail_script_reads(struct sieve_script *script, size_t delivered);

#endif
