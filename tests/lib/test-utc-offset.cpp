// Tests of the offset of local time from UTC in several zones,
// with partial minutes rounded towards zero.
#include "lib.h"
#include "utc-offset.h"
#include "timezone-fixture.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

struct offset_case {
	const char *tz;
	time_t t;
	int expected;
};

TEST(UtcOffsetTest, LocalTimes)
{
	scoped_timezone zone("UTC0");
	static const offset_case cases[] = {
		{ "UTC0", 0, 0 },
		{ "<+0130>-1:30", 0, 90 },
		{ "<-0130>+1:30", 0, -90 },
		{ "<+0545>-5:45", 1000000000, 345 },
		// summer and winter time of the same zone
		{ "EET-2EEST,M3.5.0/3,M10.5.0/4", 1719835200, 180 },
		{ "EET-2EEST,M3.5.0/3,M10.5.0/4", 1704110400, 120 },
		{ "EST5EDT,M3.2.0,M11.1.0", 1704110400, -300 },
	};
	for (const auto &c : cases) {
		zone.set(c.tz);
		struct tm tm;
		ASSERT_NE(localtime_r(&c.t, &tm), nullptr);
		EXPECT_EQ(utc_offset(&tm, c.t), c.expected) << c.tz;
	}
}

TEST(UtcOffsetTest, RoundsTowardsZero)
{
	struct tm tm = {};
	tm.tm_gmtoff = -5430;
	EXPECT_EQ(utc_offset(&tm, 0), -90);
	tm.tm_gmtoff = -59;
	EXPECT_EQ(utc_offset(&tm, 0), 0);
	tm.tm_gmtoff = 119;
	EXPECT_EQ(utc_offset(&tm, 0), 1);
}

} // namespace
