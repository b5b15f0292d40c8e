#include "lib.h"
#include "utc-mktime.h"
#include "timezone-fixture.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

struct mktime_case {
	int year, mon, mday, hour, min, sec;
	time_t expected;
};

struct tm make_tm(const mktime_case &c)
{
	struct tm tm = {};
	tm.tm_year = c.year - 1900;
	tm.tm_mon = c.mon - 1;
	tm.tm_mday = c.mday;
	tm.tm_hour = c.hour;
	tm.tm_min = c.min;
	tm.tm_sec = c.sec;
	tm.tm_isdst = -1;
	return tm;
}

static const mktime_case cases[] = {
	{ 1970, 1, 1, 0, 0, 0, 0 },
	{ 1970, 1, 1, 0, 0, 1, 1 },
	{ 1969, 12, 31, 23, 59, 58, -2 },
	{ 2000, 2, 29, 12, 34, 56, 951827696 },
	{ 2001, 9, 9, 1, 46, 40, 1000000000 },
	{ 2038, 1, 19, 3, 14, 7, 2147483647 },
	{ 1901, 12, 13, 20, 45, 53, -2147483647 },
	// outside the signed 32-bit range, or no such time
	{ 2038, 1, 19, 3, 14, 8, -1 },
	{ 2100, 1, 1, 0, 0, 0, -1 },
	{ 1901, 12, 13, 20, 45, 52, -1 },
	{ 2000, 1, 1, 0, 0, 60, -1 },
	{ 2001, 2, 29, 0, 0, 0, -1 },
	{ 2000, 13, 1, 0, 0, 0, -1 },
};

TEST(UtcMktimeTest, KnownTimes)
{
	for (const auto &c : cases) {
		struct tm tm = make_tm(c);
		EXPECT_EQ(utc_mktime(&tm), c.expected)
			<< c.year << "-" << c.mon << "-" << c.mday << " "
			<< c.hour << ":" << c.min << ":" << c.sec;
	}
}

TEST(UtcMktimeTest, IgnoresTheTimeZone)
{
	scoped_timezone zone("<+0130>-1:30");

	for (const auto &c : cases) {
		struct tm tm = make_tm(c);
		EXPECT_EQ(utc_mktime(&tm), c.expected) << c.year << "-" << c.mon << "-" << c.mday;
	}
}

TEST(UtcMktimeTest, InvertsGmtime)
{
	for (time_t t = -2000000000; t < 2000000000; t += 123456789) {
		struct tm tm;
		ASSERT_NE(gmtime_r(&t, &tm), nullptr);
		EXPECT_EQ(utc_mktime(&tm), t);
	}
}

} // namespace
