// Test helper: every lib-charset test program starts the core library once, as a program would.
// Linked into each of them; nothing else is needed for lib_init().
#include "lib.h"

#include <gtest/gtest.h>

namespace {

class lib_environment : public ::testing::Environment {
public:
	void SetUp() override { lib_init(); }
};

::testing::Environment *const lib_env =
	::testing::AddGlobalTestEnvironment(new lib_environment);

}
