// Tests of the environment helpers: copies that outlive the caller's string, and emptying.
#include "lib.h"
#include "env-util.h"

#include <gtest/gtest.h>

extern char **environ;

namespace {

TEST(EnvUtilTest, PutKeepsItsOwnCopy)
{
	char buf[32];

	strcpy(buf, "ENV_UTIL_A=first");
	env_put(buf);
	memset(buf, 'x', sizeof(buf) - 1);
	EXPECT_STREQ(getenv("ENV_UTIL_A"), "first");

	{
		std::string replacement = "ENV_UTIL_A=second";
		env_put(replacement.c_str());
	}
	EXPECT_STREQ(getenv("ENV_UTIL_A"), "second");

	env_put("ENV_UTIL_EMPTY=");
	EXPECT_STREQ(getenv("ENV_UTIL_EMPTY"), "");
}

TEST(EnvUtilTest, CleanEmptiesTheEnvironment)
{
	env_put("ENV_UTIL_B=1");
	ASSERT_NE(getenv("ENV_UTIL_B"), nullptr);

	env_clean();
	EXPECT_EQ(getenv("ENV_UTIL_B"), nullptr);
	EXPECT_TRUE(environ == NULL || environ[0] == NULL);

	// the environment can be filled again
	env_put("ENV_UTIL_C=after");
	EXPECT_STREQ(getenv("ENV_UTIL_C"), "after");
}

}
