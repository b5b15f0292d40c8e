// Test helpers of the IMAP format tests: a data-stack frame per test, exact death-test
// patterns and a capture of the errors the code logs.
#ifndef IMAP_FIXTURE_H
#define IMAP_FIXTURE_H

#include "lib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Every test runs inside a data-stack frame of its own.
class ImapTest : public ::testing::Test {
protected:
	void SetUp() override { frame = t_push(); }
	void TearDown() override { t_pop_check(&frame); }

	unsigned int frame = 0;
};

// A pattern that matches exactly this text (regex characters escaped).
inline std::string exact_re(const std::string &text)
{
	std::string ret;

	for (char c : text) {
		if (strchr(".[]()*+?{}|^$\\", c) != NULL)
			ret += '\\';
		ret += c;
	}
	return ret;
}

// Collects the messages logged through i_error() while it exists.
class error_capture {
public:
	error_capture()
	{
		current() = this;
		i_set_error_handler(handler);
	}
	~error_capture()
	{
		i_set_error_handler(NULL);
		current() = NULL;
	}
	error_capture(const error_capture &) = delete;
	error_capture &operator=(const error_capture &) = delete;

	std::vector<std::string> errors;

private:
	static error_capture *&current()
	{
		static error_capture *cur = NULL;
		return cur;
	}
	static void handler(enum log_type type, const char *format, va_list args)
		ATTR_FORMAT(2, 0)
	{
		if (type != LOG_TYPE_ERROR)
			return;
		char buf[4096];
		vsnprintf(buf, sizeof(buf), format, args);
		current()->errors.emplace_back(buf);
	}
};

#endif
