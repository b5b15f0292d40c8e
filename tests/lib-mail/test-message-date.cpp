// Tests of Date header handling: parsing, zone names and offsets, and creating dates.
// Broken dates must fail rather than yield a wrong time.
#include "lib.h"
#include "message-date.h"

#include "../lib/timezone-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// 2008-01-01 00:00:00 UTC
const time_t JAN_1_2008 = 1199145600;

// One Date value with its expected result. The timestamp is in UTC and the offset in minutes east
// of it: 12:00 +0200 is 10:00 UTC, so 10 * 3600 past the day's start with offset 120. Rows with ok
// false leave both at 0, and those zeros are not compared.
struct date_case {
	const char *input;
	bool ok;
	time_t timestamp;
	int offset;
};

// The weekday's text is not checked, so "Xyz," passes, but its comma is required and "Tue 1 Jan"
// fails. Seconds may be left out, though a single digit for them fails. Year 69 becomes 2069,
// while 70 and 99 fall in the 1900s.
const date_case date_cases[] = {
	{ "Tue, 1 Jan 2008 12:00 +0200", true, JAN_1_2008 + 10 * 3600, 120 },
	{ "1 jan 08 12:00:00 EDT", true, JAN_1_2008 + 16 * 3600, -240 },
	{ "Xyz, 1 Jan 2008 00:00", true, JAN_1_2008, 0 },
	{ "01 January 2008 1:02:03 +0000", true, JAN_1_2008 + 3723, 0 },
	{ " (c) 1 (c) Jan (c) 2008 (c) 00 : 00 (c) +0100 (c)", true, JAN_1_2008 - 3600, 60 },
	// two-digit years: below 70 in this century
	{ "1 Jan 70 00:00 GMT", true, 0, 0 },
	{ "31 Dec 37 23:59:59 +0000", true, 2145916799, 0 },
	{ "1 Jan 99 00:00 +0000", true, 915148800, 0 },
	{ "1 Jan 69 00:00 GMT", true, 3124224000LL, 0 },
	{ "1 Jan 1899 00:00", false, 0, 0 },
	{ "", false, 0, 0 },
	{ "Tue 1 Jan 2008 00:00", false, 0, 0 },
	{ "Tue, ", false, 0, 0 },
	{ "1 Jxn 2008 00:00", false, 0, 0 },
	{ "1 Ja 2008 00:00", false, 0, 0 },
	{ "123 Jan 2008 00:00", false, 0, 0 },
	{ "x1 Jan 2008 00:00", false, 0, 0 },
	{ "1 Jan 208 00:00", false, 0, 0 },
	{ "1 Jan 2008", false, 0, 0 },
	{ "1 Jan 2008 00", false, 0, 0 },
	{ "1 Jan 2008 00 00", false, 0, 0 },
	{ "1 Jan 2008 00:0", false, 0, 0 },
	{ "1 Jan 2008 00:00:0", false, 0, 0 },
	{ "1 Jan 2008 x:00", false, 0, 0 },
	{ "1 Jan 2008 24:00", false, 0, 0 },
	{ "31 Feb 2008 00:00", false, 0, 0 },
	// a bad comment behind a token fails that token
	{ "1 Jan 2008 00:00 (unterminated", false, 0, 0 },
	{ "1 Jan 2008 00:00 +0100 (unterminated", true, JAN_1_2008 - 3600, 60 },
};

TEST(message_date, parse)
{
	for (const auto &c : date_cases) {
		// Values that no row expects, so a write to the outputs on failure would show.
		time_t timestamp = 12345;
		int offset = 678;

		SCOPED_TRACE(c.input);
		bool ok = message_date_parse((const unsigned char *)c.input, strlen(c.input),
					     &timestamp, &offset);
		EXPECT_EQ(ok, c.ok);
		if (ok) {
			EXPECT_EQ(timestamp, c.timestamp);
			EXPECT_EQ(offset, c.offset);
		} else {
			// the outputs are left alone
			EXPECT_EQ(timestamp, 12345);
			EXPECT_EQ(offset, 678);
		}
	}
}

TEST(message_date, zones)
{
	const struct {
		const char *zone;
		int offset;
	} zones[] = {
		{ "+0530", 330 }, { "-0130", -90 }, { "+05x0", 0 }, { "+053", 0 }, { "x0530", 0 },
		{ "A", 60 }, { "i", 540 }, { "K", 600 }, { "M", 720 },
		{ "n", -60 }, { "Y", -720 }, { "J", 0 }, { "z", 0 }, { "UT", 0 },
		{ "GMT", 0 }, { "est", -300 }, { "EDT", -240 }, { "CST", -360 }, { "CDT", -300 },
		{ "MST", -420 }, { "MDT", -360 }, { "PST", -480 }, { "pdt", -420 },
		{ "EXT", 0 }, { "XST", 0 }, { "ESX", 0 }, { "Europe/Berlin", 0 },
		{ "", 0 }, { "(EST)", 0 },
	};

	for (const auto &z : zones) {
		std::string input = std::string("1 Jan 2008 00:00 ") + z.zone;
		time_t timestamp;
		int offset;

		SCOPED_TRACE(input);
		// Stops the test on failure, as timestamp and offset would otherwise be read unset.
		ASSERT_TRUE(message_date_parse((const unsigned char *)input.data(), input.size(),
					       &timestamp, &offset));
		EXPECT_EQ(offset, z.offset);
		// The clock time is midnight in the given zone, so UTC is that minus the offset: +0530
		// gives 330 * 60 = 19800 seconds earlier.
		EXPECT_EQ(timestamp, JAN_1_2008 - (time_t)z.offset * 60);
	}
}

TEST(message_date, create)
{
	const struct {
		// POSIX zone strings count west as positive, so "XXX-5:30" is written as +0530 and "XXX3"
		// as -0300. In the last row 02:00:05 UTC less three hours falls on the day before, which
		// also moves the weekday and the year back.
		const char *tz;
		time_t timestamp;
		const char *text;
		int offset;
	} cases[] = {
		{ "UTC0", 0, "Thu, 01 Jan 1970 00:00:00 +0000", 0 },
		{ "XXX-5:30", JAN_1_2008 + 10 * 3600, "Tue, 01 Jan 2008 15:30:00 +0530", 330 },
		{ "XXX3", JAN_1_2008 + 10 * 3600, "Tue, 01 Jan 2008 07:00:00 -0300", -180 },
		{ "XXX3", JAN_1_2008 + 2 * 3600 + 5, "Mon, 31 Dec 2007 23:00:05 -0300", -180 },
	};
	scoped_timezone tz("UTC0");

	for (const auto &c : cases) {
		SCOPED_TRACE(c.tz);
		tz.set(c.tz);
		// A data-stack frame for each case; the text is compared and parsed back before T_END
		// closes it.
		T_BEGIN {
			const char *text = message_date_create(c.timestamp);
			time_t timestamp;
			int offset;

			EXPECT_STREQ(text, c.text);
			ASSERT_TRUE(message_date_parse((const unsigned char *)text, strlen(text),
						       &timestamp, &offset));
			EXPECT_EQ(timestamp, c.timestamp);
			EXPECT_EQ(offset, c.offset);
		} T_END;
	}
}

}
