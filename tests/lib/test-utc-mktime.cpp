// Tests of the UTC inverse of gmtime(): known times, independence of the time zone,
// and inverting gmtime() over the supported range.
#include "lib.h"
#include "utc-mktime.h"
#include "timezone-fixture.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// One table of calendar times goes through utc_mktime() twice, in the current time zone and in a
// shifted one, and both runs must give the same results. A separate loop feeds gmtime_r() output
// back in and expects the starting value.
struct mktime_case {
	int year, mon, mday, hour, min, sec;
	time_t expected;
};

struct tm make_tm(const mktime_case &c)
{
	struct tm tm = {};
	// struct tm counts years from 1900 and months from 0, so 2000-02-29 is stored as year 100,
	// month 1, day 29.
	tm.tm_year = c.year - 1900;
	tm.tm_mon = c.mon - 1;
	tm.tm_mday = c.mday;
	tm.tm_hour = c.hour;
	tm.tm_min = c.min;
	tm.tm_sec = c.sec;
	tm.tm_isdst = -1;
	return tm;
}

// An expected -1 means failure, but it is also the value of 1969-12-31 23:59:59; the entry before
// the epoch therefore uses second 58, giving -2.
static const mktime_case cases[] = {
	{ 1970, 1, 1, 0, 0, 0, 0 },
	{ 1970, 1, 1, 0, 0, 1, 1 },
	{ 1969, 12, 31, 23, 59, 58, -2 },
	{ 2000, 2, 29, 12, 34, 56, 951827696 },
	{ 2001, 9, 9, 1, 46, 40, 1000000000 },
	{ 2038, 1, 19, 3, 14, 7, 2147483647 },
	{ 1901, 12, 13, 20, 45, 53, -2147483647 },
	// beyond the signed 32-bit range
	{ 2038, 1, 19, 3, 14, 8, 2147483648LL },
	{ 2069, 1, 1, 0, 0, 0, 3124224000LL },
	{ 2106, 2, 7, 6, 28, 16, 4294967296LL },
	{ 1901, 12, 13, 20, 45, 52, -2147483648LL },
	{ 9999, 12, 31, 23, 59, 59, 253402300799LL },
	// no such time, or beyond the search
	{ 80000, 1, 1, 0, 0, 0, -1 },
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
	// POSIX zone offsets have an inverted sign: -1:30 is 90 minutes ahead of UTC. Reading the
	// epoch entry as local time would give -5400 instead of 0.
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
