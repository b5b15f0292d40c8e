// Tests of the random sources: the reference-counted strong source and the weak one.
#include "lib.h"
#include "randgen.h"
#include "proc-fd-fixture.h"

#include <gtest/gtest.h>


namespace {

// The descriptor open on /dev/urandom, -1 when there is none.
int find_urandom_fd()
{
	for (const auto &[fd, target] : open_fd_targets()) {
		if (target == "/dev/urandom")
			return fd;
	}
	return -1;
}

bool all_zero(const unsigned char *buf, size_t size)
{
	for (size_t i = 0; i < size; i++) {
		if (buf[i] != 0)
			return false;
	}
	return true;
}

TEST(RandgenTest, StrongSourceIsReferenceCounted)
{
	unsigned char buf[64] = {};

	// Later checks identify the source's descriptor by its target, so none may be open beforehand.
	ASSERT_EQ(find_urandom_fd(), -1);
	random_init();
	int fd = find_urandom_fd();
	ASSERT_NE(fd, -1);
	EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

	// A second user shares the open descriptor, and the first deinit must not close it.
	random_init();
	EXPECT_EQ(find_urandom_fd(), fd);
	random_deinit();
	// one user is left
	EXPECT_EQ(find_urandom_fd(), fd);
	random_fill(buf, sizeof(buf));
	// 64 random bytes are all zero with a chance of 1 in 2^512, so this can't fail by accident.
	EXPECT_FALSE(all_zero(buf, sizeof(buf)));

	random_deinit();
	EXPECT_EQ(find_urandom_fd(), -1);
	EXPECT_DEATH(random_fill(buf, sizeof(buf)), "assertion failed: \\(init_refcount > 0\\)");
	EXPECT_DEATH(random_deinit(), "assertion failed: \\(init_refcount > 0\\)");
}

TEST(RandgenTest, FillRejectsHugeSizes)
{
	unsigned char buf[1];

	random_init();
	// The buffer holds one byte, so the size must be rejected before anything is written.
	EXPECT_DEATH(random_fill(buf, SSIZE_T_MAX), "assertion failed: \\(size < SSIZE_T_MAX\\)");
	random_deinit();
}

TEST(RandgenTest, WeakSourceFollowsTheSeed)
{
	unsigned char a[32] = {}, b[32] = {};

	srand(12345);
	random_fill_weak(a, sizeof(a));
	srand(12345);
	random_fill_weak(b, sizeof(b));
	EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
	EXPECT_FALSE(all_zero(a, sizeof(a)));

	// Without a new seed the sequence goes on, so b now differs from a.
	random_fill_weak(b, sizeof(b));
	EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

}
