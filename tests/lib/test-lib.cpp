// Tests of the library start and end (data stack and process id set up, then released)
// and of nearest_power with its bound at half the size range.
#include "lib.h"
#include "hostpid.h"
#include "death-fixture.h"

#include <gtest/gtest.h>

namespace {

TEST(NearestPower, Values)
{
	static const struct {
		size_t num, expected;
	} cases[] = {
		{ 0, 1 }, { 1, 1 }, { 2, 2 }, { 3, 4 }, { 4, 4 }, { 4097, 8192 },
		{ 2147483648u, 2147483648u },
		{ 2147483649u, 4294967296u },
		{ (size_t)1 << 63, (size_t)1 << 63 },
	};

	for (const auto &c : cases)
		EXPECT_EQ(nearest_power(c.num), c.expected) << c.num;
}

TEST(NearestPowerDeathTest, AboveHalfTheRange)
{
	EXPECT_DEATH((void)nearest_power(((size_t)1 << 63) + 1),
		     "assertion failed: " + exact_re("(num <= ((size_t)1 << (BITS_IN_SIZE_T-1)))"));
}

TEST(Lib, InitAndDeinit)
{
	EXPECT_EXIT({
		while (data_stack_frame > 2)
			(void)t_pop();
		if (data_stack_frame != 0)
			data_stack_deinit();

		lib_init();
		bool ok = data_stack_frame == 2 && my_pid != NULL && atoi(my_pid) == getpid();
		(void)t_malloc(100);
		lib_deinit();
		exit(ok && data_stack_frame == 0 ? 0 : 1);
	}, testing::ExitedWithCode(0), "");
}

} // namespace
