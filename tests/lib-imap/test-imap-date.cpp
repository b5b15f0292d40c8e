// Tests of IMAP date handling: writing with a zone or in local time, parsing dates and
// date-times (impossible dates and unusable zones too), dates far from now, zone round trips.
#include "lib.h"
#include "imap-date.h"
#include "imap-fixture.h"

#include <limits>

namespace {

class ImapDateTest : public ImapTest {};

// 2008-01-01 00:00:00 UTC
constexpr time_t JAN_1_2008 = 1199145600;

// The offset is in minutes, positive east of UTC, and moves just the displayed time: 765 is 12 *
// 60 + 45 and prints as +1245.
struct datetime_write_case {
	time_t timestamp;
	int offset;
	const char *text;
};

TEST_F(ImapDateTest, WriteWithZone)
{
	// The negative offsets also carry the date back: 5 January 00:00 UTC at -600 minutes prints as
	// 4 January 14:00. 3723 seconds are 01:02:03.
	static const datetime_write_case cases[] = {
		{ 0, 120, "01-Jan-1970 02:00:00 +0200" },
		{ 0, -90, "31-Dec-1969 22:30:00 -0130" },
		{ 0, 0, "01-Jan-1970 00:00:00 +0000" },
		{ JAN_1_2008 + 9 * 86400 + 3723, 0, "10-Jan-2008 01:02:03 +0000" },
		{ JAN_1_2008 + 4 * 86400, -600, "04-Jan-2008 14:00:00 -1000" },
		{ JAN_1_2008, 765, "01-Jan-2008 12:45:00 +1245" },
	};
	for (const auto &c : cases) {
		const char *text = imap_to_datetime_tz(c.timestamp, c.offset);
		EXPECT_STREQ(text, c.text) << c.timestamp << " " << c.offset;
		// Fixed width: 11 for the date, 8 for the time, 5 for the zone and 2 spaces.
		EXPECT_EQ(strlen(text), 26U);
	}
}

TEST_F(ImapDateTest, WriteLocalTime)
{
	const char *old_tz = getenv("TZ");
	// Copied because setenv() may invalidate the string getenv() returned; afterwards old_tz is
	// only tested for NULL.
	std::string saved = old_tz == NULL ? "" : old_tz;

	// POSIX zone strings count west positive
	setenv("TZ", "XYZ-3", 1);
	// Makes the C library take up the changed TZ, and is repeated after each change.
	tzset();
	EXPECT_STREQ(imap_to_datetime(0), "01-Jan-1970 03:00:00 +0300");
	setenv("TZ", "XYZ+4:30", 1);
	tzset();
	EXPECT_STREQ(imap_to_datetime(JAN_1_2008), "31-Dec-2007 19:30:00 -0430");

	// An unset TZ and an empty one mean different zones, so the variable is removed again if it
	// was not there. The checks above are EXPECTs, so a failure still reaches this point.
	if (old_tz == NULL)
		unsetenv("TZ");
	else
		setenv("TZ", saved.c_str(), 1);
	tzset();
}

struct date_parse_case {
	const char *text;
	bool ok;
	time_t timestamp;
};

// Expected for impossible dates before 1970; those after it give the maximum, as 31-Feb-2008 does
// in ParseDateTime.
const time_t TIME_T_MIN = std::numeric_limits<time_t>::min();
const time_t TIME_T_MAX = std::numeric_limits<time_t>::max();

TEST_F(ImapDateTest, ParseDate)
{
	// One leading space is allowed, two are not, and nothing may follow the year. 15 February is
	// 31 + 14 = 45 days after 1 January.
	static const date_parse_case cases[] = {
		{ "1-Jan-2008", true, JAN_1_2008 },
		{ " 01-jan-2008", true, JAN_1_2008 },
		{ "01-JAN-2008", true, JAN_1_2008 },
		{ "15-Feb-2008", true, JAN_1_2008 + 45 * 86400 },
		{ "31-Dec-1969", true, -86400 },
		{ "0-Jul-1969", true, TIME_T_MIN },
		{ "31-Feb-1969", true, TIME_T_MIN },
		{ "01-Jan-2008x", false, 0 },
		{ "01-Jan-08", false, 0 },
		{ "01-Jan-20081", false, 0 },
		{ "", false, 0 },
		{ "  01-Jan-2008", false, 0 },
		{ "001-Jan-2008", false, 0 },
		{ "1-Jna-2008", false, 0 },
		{ "1-Ja-2008", false, 0 },
		{ "01 Jan 2008", false, 0 },
		{ "01-Jan-2008 ", false, 0 },
		{ "x1-Jan-2008", false, 0 },
	};
	for (const auto &c : cases) {
		time_t t = 12345;
		EXPECT_EQ(imap_parse_date(c.text, &t), c.ok) << c.text;
		// The stored time is checked just for accepted texts; for refused ones the table makes no
		// promise about it.
		if (c.ok) {
			EXPECT_EQ(t, c.timestamp) << c.text;
		}
	}
	time_t t;
	EXPECT_FALSE(imap_parse_date(NULL, &t));
}

struct datetime_parse_case {
	const char *text;
	bool ok;
	time_t timestamp;
	int offset;
};

TEST_F(ImapDateTest, ParseDateTime)
{
	// The zone is subtracted to reach UTC: 12:00 at +2359 is 11:59 before midnight, hence
	// JAN_1_2008 - 11 * 3600 - 59 * 60. The result -1 is a real time, one second before 1970, so
	// success has to be read from the return value.
	static const datetime_parse_case cases[] = {
		{ "01-Jan-2008 12:00:00 +0200", true, JAN_1_2008 + 10 * 3600, 120 },
		{ "01-Jan-2008 12:00:00 -0130", true, JAN_1_2008 + 13 * 3600 + 1800, -90 },
		{ "01-Jan-2008 12:00:00 Z", true, JAN_1_2008 + 12 * 3600, 0 },
		// an unknown zone counts as UTC and nothing after it is looked at
		{ "01-Jan-2008 12:00:00 +02", true, JAN_1_2008 + 12 * 3600, 0 },
		{ "01-Jan-2008 12:00:00 +0200 junk", true, JAN_1_2008 + 10 * 3600, 120 },
		{ " 1-Jan-2008 00:00:01 +0000", true, JAN_1_2008 + 1, 0 },
		{ "31-Dec-1969 23:59:59 +0000", true, -1, 0 },
		{ "01-Jan-1970 00:59:59 +0100", true, -1, 60 },
		// impossible dates of 1969 are no exact second: they saturate
		{ "0-Jul-1969 00:00:00 +0000", true, TIME_T_MIN, 0 },
		{ "31-Feb-1969 12:00:00 +0000", true, TIME_T_MIN, 0 },
		{ "31-Dec-1969 24:00:00 +0000", true, TIME_T_MIN, 0 },
		{ "31-Dec-1969 23:59:60 +0000", true, TIME_T_MIN, 0 },
		{ "31-Feb-2008 12:00:00 +0200", true, TIME_T_MAX, 120 },
		// zones with 60 minutes or more, or of 24 hours or more, count as 0
		{ "01-Jan-2008 12:00:00 +0060", true, JAN_1_2008 + 12 * 3600, 0 },
		{ "01-Jan-2008 12:00:00 -0099", true, JAN_1_2008 + 12 * 3600, 0 },
		{ "01-Jan-2008 12:00:00 +2400", true, JAN_1_2008 + 12 * 3600, 0 },
		{ "01-Jan-2008 12:00:00 -9959", true, JAN_1_2008 + 12 * 3600, 0 },
		{ "01-Jan-2008 12:00:00 +2359", true, JAN_1_2008 - 11 * 3600 - 59 * 60, 1439 },
		{ "01-Jan-2008 12:00:00 -2359", true, JAN_1_2008 + 35 * 3600 + 59 * 60, -1439 },
		{ "01-Jan-2008 12:00:00", false, 0, 0 },
		{ "01-Jan-2008 12:00 +0000", false, 0, 0 },
		{ "01-Jan-2008 1:00:00 +0000", false, 0, 0 },
		{ "01-Jan-2008x12:00:00 +0000", false, 0, 0 },
		{ "01-Jan-2008 12-00-00 +0000", false, 0, 0 },
		{ "01-Jan-08 12:00:00 +0000", false, 0, 0 },
		{ "", false, 0, 0 },
	};
	for (const auto &c : cases) {
		time_t t = 12345;
		// No row expects 999, so a zone that counts as 0 must really be stored as 0.
		int offset = 999;
		EXPECT_EQ(imap_parse_datetime(c.text, &t, &offset), c.ok) << c.text;
		if (c.ok) {
			EXPECT_EQ(t, c.timestamp) << c.text;
			EXPECT_EQ(offset, c.offset) << c.text;
		}
	}
}

// Dates beyond the signed 32-bit range are exact too.
TEST_F(ImapDateTest, FarDates)
{
	time_t t;
	int offset;

	// 4102444800 exceeds the signed 32-bit maximum of 2147483647, and the 1800 value lies below
	// the minimum, so this test needs a 64-bit time_t.
	ASSERT_TRUE(imap_parse_date("01-Jan-2100", &t));
	EXPECT_EQ(t, (time_t)4102444800LL);
	ASSERT_TRUE(imap_parse_date("01-Jan-1800", &t));
	EXPECT_EQ(t, (time_t)-5364662400LL);
	ASSERT_TRUE(imap_parse_datetime("01-Jan-2100 00:00:00 +0200", &t, &offset));
	EXPECT_EQ(t, (time_t)4102444800LL - 7200);
	EXPECT_EQ(offset, 120);
	EXPECT_STREQ(imap_to_datetime_tz(4102444800LL, 0), "01-Jan-2100 00:00:00 +0000");
}

// Every zone a date-time can carry reads back from its own text as the same
// time and zone.
TEST_F(ImapDateTest, ZonesRoundTrip)
{
	// Steps of 7 minutes run from -1439 to 1438 and vary the minutes as well as the hours. They
	// include -4, written "-0004", where the sign must survive although the hour is zero.
	for (int offset = -1439; offset <= 1439; offset += 7) {
		const char *text = imap_to_datetime_tz(JAN_1_2008, offset);
		time_t t;
		int parsed_offset;

		EXPECT_EQ(strlen(text), 26u) << text;
		// ASSERT because t and parsed_offset have no value if parsing fails.
		ASSERT_TRUE(imap_parse_datetime(text, &t, &parsed_offset)) << text;
		EXPECT_EQ(t, JAN_1_2008) << text;
		EXPECT_EQ(parsed_offset, offset) << text;
	}
}

} // namespace
