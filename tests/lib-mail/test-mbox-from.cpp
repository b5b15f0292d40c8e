// Tests of mbox "From " lines: parsing, local time with its offset, creating, and creating
// then parsing back.
#include "lib.h"
#include "mbox-from.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Runs the mbox line parser and writer under a time zone chosen through TZ, which is global to the
// process, so the fixture sets UTC before and after every test. The parse helper turns the outputs
// of one call into a single string, which lets the tests compare a table of lines, a local-time
// case and a created line in the same way.
class mbox_from : public ::testing::Test {
protected:
	void set_tz(const char *tz)
	{
		setenv("TZ", tz, 1);
		// Makes the C library take up the changed TZ value.
		tzset();
	}
	void SetUp() override { set_tz("UTC"); }
	void TearDown() override { set_tz("UTC"); }

	// "time tz sender", or "fail"
	std::string parse(const std::string &line)
	{
		time_t t;
		int tz = 12345;
		// Not NULL to begin with, so the failure check proves that the parser cleared it.
		char *sender = (char *)"unset";

		if (mbox_from_parse((const unsigned char *)line.data(), line.size(),
				    &t, &tz, &sender) < 0) {
			EXPECT_EQ(t, (time_t)-1);
			EXPECT_EQ(sender, nullptr);
			return "fail";
		}
		std::string ret = std::to_string((long long)t) + " " + std::to_string(tz) +
			" " + sender;
		// The caller owns sender, and ret already holds a copy.
		i_free(sender);
		return ret;
	}
};

// 2008-03-04 08:50:00 UTC and 2008-01-01 13:00:00 UTC
const long long t_0850 = 1204620600;
const long long t_1300 = 1199192400;

TEST_F(mbox_from, parse)
{
	const struct { std::string line, result; } cases[] = {
		{ "someone  Thu Jan  1 00:00:00 1970", "0 0 someone" },
		{ "someone  Thu Jan 1 00:00:00 1970 +0100", "-3600 60 someone" },
		{ "someone  Tue Mar 04 10:20 2008 +0130", std::to_string(t_0850) + " 90 someone" },
		{ "someone  Tue Mar 04 10:20:00 +0130 2008", std::to_string(t_0850) + " 90 someone" },
		{ "someone  Tue Mar 04 10:20:00 EET 2008", "1204626000 0 someone" },
		{ "someone Thu, 01 Jan 2008 12:00:00 -0100", std::to_string(t_1300) + " -60 someone" },
		{ "someone Thu, 1 Jan 2008 12:00:00", "1199188800 0 someone" },
		{ "x  Thu ??? 01 00:00:00 1970", "0 0 x" },
		{ "x  Thu jAN 00 00:00:00 1970", "0 0 x" },
		{ "\"a b\"@example.com  Thu Jan  1 00:00:00 1970", "0 0 \"a b\"@example.com" },
		{ "\"a\\\" b\"  Thu Jan  1 00:00:00 1970", "0 0 \"a\\\" b\"" },
		// 23 bytes after the sender
		{ "someone  Thu Jan 1 00:00:00 1970", "fail" },
		{ "", "fail" },
		{ "\"a\nb\"  Thu Jan  1 00:00:00 1970", "fail" },
		{ "a\rb  Thu Jan  1 00:00:00 1970", "fail" },
		{ "someone  Thu Foo  1 00:00:00 1970", "fail" },
		{ "someone  Thu Jan  1 00-00:00 1970", "fail" },
		{ "someone  Thu Jan  1 00:00:00 19x0", "fail" },
		{ "someone  Thu Jan  1 00:00:00x1970", "fail" },
		{ "someone  Thu Jan  1 00:00:00 EE\nT 1970", "fail" },
		{ "someone  Thu Jan  1 25:00:00 1970 +0000", "fail" },
	};

	for (const auto &c : cases)
		EXPECT_EQ(parse(c.line), c.result) << c.line;
}

TEST_F(mbox_from, local_time_and_its_offset)
{
	// POSIX zone names count west positive: this is UTC+01:30
	set_tz("XYZ-1:30");
	EXPECT_EQ(parse("someone  Tue Mar 04 10:20:00 2008"),
		  std::to_string(t_0850) + " 90 someone");
}

TEST_F(mbox_from, create)
{
	t_frame frame;

	EXPECT_STREQ(mbox_from_create("x", 1204626030), "From x  Tue Mar 04 10:20:30 2008\n");
	EXPECT_STREQ(mbox_from_create("a@b", 0), "From a@b  Thu Jan 01 00:00:00 1970\n");
	// The line holds local time without an offset, so the same timestamp now prints 90 minutes
	// later.
	set_tz("XYZ-1:30");
	EXPECT_STREQ(mbox_from_create("x", 1204626030), "From x  Tue Mar 04 11:50:30 2008\n");
}

TEST_F(mbox_from, create_then_parse)
{
	t_frame frame;
	const char *line = mbox_from_create("sender@example.com", 1204626030);

	// Has to stop the test on failure, because line + 5 below relies on this prefix.
	ASSERT_EQ(strncmp(line, "From ", 5), 0);
	// Cuts off 6 bytes in all, the 5 of "From " and the newline at the end.
	EXPECT_EQ(parse(std::string(line + 5, strlen(line) - 6)),
		  "1204626030 0 sender@example.com");
}

} // namespace
