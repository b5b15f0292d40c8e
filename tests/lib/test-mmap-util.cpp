// Tests of the mapping wrappers: the page size, anonymous mappings that grow and keep
// their bytes, whole-file mappings, an empty file, and mapping failures.
#include "lib.h"
#include "mmap-util.h"

#include "file-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the mapping helpers against sysconf() and against real files in a temp_dir. The file
// helpers take an open descriptor and store the mapped length through a pointer, and the tests
// tell three results apart: an address, nullptr for an empty file, and MAP_FAILED with errno set.
TEST(MmapUtil, PageSizeIsTheSystems)
{
	EXPECT_EQ(mmap_get_page_size(), (size_t)sysconf(_SC_PAGESIZE));
	EXPECT_EQ(mmap_get_page_size(), mmap_get_page_size());
}

TEST(MmapUtil, AnonymousMappingsGrowAndKeepTheirBytes)
{
	size_t ps = mmap_get_page_size();
	char *p = static_cast<char *>(mmap_anon(ps));
	ASSERT_NE(p, MAP_FAILED);
	EXPECT_EQ(p[ps - 1], 0);
	memcpy(p, "kept", 4);

	// MREMAP_MAYMOVE allows another address, so p must be replaced by the result and the old
	// pointer dropped.
	p = static_cast<char *>(mremap_anon(p, ps, 4 * ps, MREMAP_MAYMOVE));
	ASSERT_NE(p, MAP_FAILED);
	EXPECT_EQ(std::string(p, 4), "kept");
	EXPECT_EQ(p[4 * ps - 1], 0);
	EXPECT_EQ(munmap_anon(p, 4 * ps), 0);
}

TEST(MmapUtil, WholeFileMappings)
{
	temp_dir dir;
	std::string path = dir / "file";
	write_file(path, "mapped bytes");
	int fd = open(path.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);

	size_t length = 0;
	void *ro = mmap_ro_file(fd, &length);
	ASSERT_NE(ro, MAP_FAILED);
	ASSERT_NE(ro, nullptr);
	EXPECT_EQ(length, 12U);
	EXPECT_EQ(std::string(static_cast<char *>(ro), length), "mapped bytes");

	// a shared read-write mapping changes the file
	void *rw = mmap_rw_file(fd, &length);
	ASSERT_NE(rw, MAP_FAILED);
	memcpy(rw, "MAPPED", 6);
	// length was stored again by the second call, but both mappings cover the same 12-byte file,
	// so it fits both.
	EXPECT_EQ(munmap(rw, length), 0);
	EXPECT_EQ(munmap(ro, length), 0);
	close(fd);
	EXPECT_EQ(read_file(path), "MAPPED bytes");
}

TEST(MmapUtil, EmptyFileMapsNothing)
{
	temp_dir dir;
	std::string path = dir / "empty";
	write_file(path, "");
	int fd = open(path.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);

	// Starting at 1 proves that the 0 below was stored by the call.
	size_t length = 1;
	EXPECT_EQ(mmap_ro_file(fd, &length), nullptr);
	EXPECT_EQ(length, 0U);
	close(fd);
}

TEST(MmapUtil, FileMappingFailures)
{
	temp_dir dir;
	std::string path = dir / "huge";
	int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
	ASSERT_GE(fd, 0);
	// ftruncate() extends the file without writing data, so no disk space of that size is needed.
	ASSERT_EQ(ftruncate(fd, 2147483647), 0);

	size_t length = 0;
	errno = 0;
	EXPECT_EQ(mmap_ro_file(fd, &length), MAP_FAILED);
	EXPECT_EQ(errno, EFBIG);
	close(fd);

	errno = 0;
	EXPECT_EQ(mmap_ro_file(-1, &length), MAP_FAILED);
	EXPECT_EQ(errno, EBADF);
}

} // namespace
