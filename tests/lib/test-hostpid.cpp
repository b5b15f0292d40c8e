// Tests of the host name and process id texts set at start-up.
#include "lib.h"
#include "hostpid.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/utsname.h>

namespace {

TEST(HostpidTest, TextsMatchTheProcess)
{
	struct utsname uts;

	hostpid_init();
	ASSERT_EQ(uname(&uts), 0);
	EXPECT_STREQ(my_hostname, uts.nodename);
	EXPECT_EQ(std::string(my_pid), std::to_string(getpid()));
}

}
