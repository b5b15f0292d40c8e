// Tests of the file cache: which pages are read and when again, growth past the old end,
// writes patching the image, invalidation, failed mappings and read errors.
#include "lib.h"
#include "buffer.h"
#include "file-cache.h"
#include "mmap-util.h"

#include "file-fixture.h"
#include "istream-fixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>

namespace {

class FileCacheTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Sizes in the tests are built from the real page size, so they hold on systems whose
		// pages are not 4096 bytes.
		ps = mmap_get_page_size();
		path = dir / "file";
		fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
		ASSERT_GE(fd, 0);
		cache = file_cache_new(fd);
	}
	void TearDown() override
	{
		// The cache is still NULL if SetUp stopped at a failed open. Otherwise it is freed before
		// the descriptor it reads from is closed.
		if (cache != NULL)
			file_cache_free(&cache);
		close(fd);
	}

	void set_content(const std::string &data)
	{
		// Truncating first keeps the tail of a longer old content from surviving. The write goes
		// to the file behind the cache's back, so the cache is not told that its pages are out of
		// date.
		ASSERT_EQ(ftruncate(fd, 0), 0);
		ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0),
			  (ssize_t)data.size());
	}

	// Returns the size that file_cache_get_map reports, the end of the data the image is known to
	// hold. It can count pages that were never read, which page_valid tells apart.
	size_t highwater()
	{
		size_t size;
		(void)file_cache_get_map(cache, &size);
		return size;
	}

	// The image's bytes [offset, offset + size).
	std::string image(size_t offset, size_t size)
	{
		size_t valid;
		const char *map = static_cast<const char *>(
			file_cache_get_map(cache, &valid));
		// The reported size is not checked here, so callers must ask for a range inside the
		// mapping.
		return std::string(map + offset, size);
	}

	// Looks up one bit per page, lowest bit first: page 10 is byte 1, mask 4. Pages beyond the
	// used part of the bitmask count as not valid.
	bool page_valid(size_t page)
	{
		const buffer_t *bits = cache->page_bitmask;
		return page / 8 < bits->used &&
			(static_cast<const unsigned char *>(bits->data)[page / 8] &
			 (1 << (page % 8))) != 0;
	}

	temp_dir dir;
	std::string path;
	int fd = -1;
	size_t ps = 0;
	struct file_cache *cache = NULL;
};

TEST_F(FileCacheTest, ReadsOnlyThePagesAsked)
{
	// One full page and a partial one; with 4096-byte pages the file has 6000 bytes.
	std::string data = pattern_bytes(ps + 1904);
	set_content(data);

	// Ten bytes are asked for, but all of page 1 up to the end of the file is loaded, while page 0
	// stays unread.
	EXPECT_EQ(file_cache_read(cache, ps + 904, 10), 10);
	EXPECT_EQ(highwater(), ps + 1904);
	EXPECT_FALSE(page_valid(0));
	EXPECT_TRUE(page_valid(1));
	EXPECT_EQ(image(ps, 1904), data.substr(ps, 1904));

	// cut at the end of the file
	EXPECT_EQ(file_cache_read(cache, ps + 904, 2000), 1000);
	// Starting exactly at the end, or far behind it, gives 0 and not an error.
	EXPECT_EQ(file_cache_read(cache, ps + 1904, 1), 0);
	EXPECT_EQ(file_cache_read(cache, 3 * ps, 100), 0);

	EXPECT_EQ(file_cache_read(cache, 0, 100), 100);
	EXPECT_TRUE(page_valid(0));
	EXPECT_EQ(image(0, ps + 1904), data);
}

TEST_F(FileCacheTest, ValidPagesAreNotReadAgain)
{
	set_content(std::string(2 * ps, 'a'));
	EXPECT_EQ(file_cache_read(cache, 0, 2 * ps), (ssize_t)(2 * ps));

	// The file changes without the cache being told. Still seeing 'a' afterwards proves that the
	// second read was served from the image.
	set_content(std::string(2 * ps, 'b'));
	EXPECT_EQ(file_cache_read(cache, 0, 2 * ps), (ssize_t)(2 * ps));
	EXPECT_EQ(image(0, 2 * ps), std::string(2 * ps, 'a'));

	// forgetting page 1 makes only that page be read again
	file_cache_invalidate(cache, ps, ps);
	// Although the forgotten page is the last one, the mark stays, since page 0 is still valid.
	EXPECT_EQ(highwater(), 2 * ps);
	EXPECT_TRUE(page_valid(0));
	EXPECT_FALSE(page_valid(1));
	EXPECT_EQ(file_cache_read(cache, 0, 2 * ps), (ssize_t)(2 * ps));
	EXPECT_EQ(image(0, 2 * ps), std::string(ps, 'a') + std::string(ps, 'b'));
}

TEST_F(FileCacheTest, GrownFileIsReadPastTheOldEnd)
{
	std::string data = pattern_bytes(ps + 1904);
	set_content(data);
	EXPECT_EQ(file_cache_read(cache, 0, data.size()), (ssize_t)data.size());

	std::string more = pattern_bytes(3000, 3);
	ASSERT_EQ(pwrite(fd, more.data(), more.size(), data.size()), 3000);
	// Page 1 was valid with 1904 bytes, so its valid bit alone must not end the read. From 1000
	// on, 904 old bytes and 3000 new ones make 3904.
	EXPECT_EQ(file_cache_read(cache, ps + 1000, 3904), 3904);
	EXPECT_EQ(highwater(), data.size() + more.size());
	EXPECT_EQ(image(0, data.size() + more.size()), data + more);
}

TEST_F(FileCacheTest, FarReadIsCutToTheFileSize)
{
	set_content(pattern_bytes(6000));

	EXPECT_EQ(file_cache_read(cache, 0, 4 * 1024 * 1024), 6000);
	// The mapping follows the file and not the 4 MiB asked for: with 4096-byte pages, 6000 is
	// rounded up to 8192.
	EXPECT_EQ(cache->mmap_length, (6000 + ps - 1) / ps * ps);
	EXPECT_EQ(file_cache_read(cache, 3 * 1024 * 1024, 100), 0);
	EXPECT_EQ(cache->mmap_length, (6000 + ps - 1) / ps * ps);
}

TEST_F(FileCacheTest, WritesPatchTheImage)
{
	std::string data = pattern_bytes(2 * ps);
	ASSERT_EQ(pwrite(fd, data.data(), data.size(), 100),
		  (ssize_t)data.size());

	// file_cache_write changes just the image, so the same bytes were written to the file first.
	// The range starts 100 bytes into page 0, covers page 1 and ends 100 bytes into page 2.
	file_cache_write(cache, data.data(), data.size(), 100);
	EXPECT_EQ(highwater(), 100 + 2 * ps);
	// only pages the write covered completely became valid
	EXPECT_FALSE(page_valid(0));
	EXPECT_TRUE(page_valid(1));
	EXPECT_FALSE(page_valid(2));
	EXPECT_EQ(image(100, data.size()), data);

	// These three bytes go into the image alone and end at 13, far below the mark, so neither the
	// mark nor the state of page 0 changes.
	file_cache_write(cache, "xyz", 3, 10);
	EXPECT_FALSE(page_valid(0));
	EXPECT_EQ(highwater(), 100 + 2 * ps);

	// the rest of page 0 comes from the file
	EXPECT_EQ(file_cache_read(cache, 0, 100 + 2 * ps), (ssize_t)(100 + 2 * ps));
	EXPECT_EQ(image(100, data.size()), data);
}

TEST_F(FileCacheTest, InvalidationRules)
{
	// Four pages, the last holding 10 bytes. A partly covered page is forgotten whole, and a size
	// of -1 means up to the end. The offset of 4 GiB would turn into 0 if cut to 32 bits and would
	// then wrongly drop page 0.
	set_content(pattern_bytes(3 * ps + 10));
	struct {
		const char *name;
		uoff_t offset, size;
		size_t highwater;
		bool pages[4];
	} cases[] = {
		{ "everything read", 0, 3 * ps + 10, 0, { false, false, false, false } },
		{ "to the end with -1", ps, (uoff_t)-1, 3 * ps + 10, { true, false, false, false } },
		{ "from page 1 on", ps, 3 * ps + 10 - ps, 3 * ps + 10, { true, false, false, false } },
		{ "part of one page", 10, 5, 3 * ps + 10, { false, true, true, true } },
		{ "nothing", ps, 0, 3 * ps + 10, { true, true, true, true } },
		{ "past the mark", 3 * ps + 10, 100, 3 * ps + 10, { true, true, true, true } },
		{ "beyond 4 GiB", 1ULL << 32, 100, 3 * ps + 10, { true, true, true, true } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case starts from an empty cache that is read again in full, so no case depends on
		// the one before.
		file_cache_invalidate(cache, 0, (uoff_t)-1);
		ASSERT_EQ(file_cache_read(cache, 0, 4 * ps), (ssize_t)(3 * ps + 10));
		file_cache_invalidate(cache, c.offset, c.size);
		EXPECT_EQ(highwater(), c.highwater);
		for (size_t page = 0; page < 4; page++)
			EXPECT_EQ(page_valid(page), c.pages[page]) << "page " << page;
	}
}

TEST_F(FileCacheTest, SetFdForgetsEverything)
{
	set_content("old content");
	EXPECT_EQ(file_cache_read(cache, 0, 100), 11);

	std::string other_path = dir / "other";
	write_file(other_path, "new content!");
	int other_fd = open(other_path.c_str(), O_RDONLY);
	ASSERT_GE(other_fd, 0);
	file_cache_set_fd(cache, other_fd);
	EXPECT_EQ(highwater(), 0U);
	EXPECT_EQ(file_cache_read(cache, 0, 100), 12);
	EXPECT_EQ(image(0, 12), "new content!");
	// The cache goes back to the fixture's descriptor before the other one is closed, so it is not
	// left with a closed one.
	file_cache_set_fd(cache, fd);
	close(other_fd);
}

TEST_F(FileCacheTest, ImageGrowsInWholePagesAndNeverShrinks)
{
	EXPECT_EQ(file_cache_set_size(cache, 1), 0);
	EXPECT_EQ(cache->mmap_length, ps);
	// One byte over three pages takes a fourth.
	EXPECT_EQ(file_cache_set_size(cache, 3 * ps + 1), 0);
	EXPECT_EQ(cache->mmap_length, 4 * ps);
	EXPECT_EQ(file_cache_set_size(cache, ps), 0);
	EXPECT_EQ(cache->mmap_length, 4 * ps);

	log_capture log;
	// This size is refused before any mapping is tried, as the message shows, and the image keeps
	// its four pages.
	EXPECT_EQ(file_cache_set_size(cache, 1ULL << 32), -1);
	EXPECT_EQ(cache->mmap_length, 4 * ps);
	ASSERT_EQ(log.errors.size(), 1U);
	EXPECT_EQ(log.errors[0], "file_cache_set_size(4294967296): size too large");
}

// Limits the address space to what is in use now plus some room, so that
// large mappings fail; the old limit comes back with the object.
class address_space_limit {
public:
	explicit address_space_limit(size_t room)
	{
		getrlimit(RLIMIT_AS, &old_);
		struct rlimit lim = old_;
		// Just the soft limit is lowered, so the destructor can raise it again without privileges.
		lim.rlim_cur = current_vm_size() + room;
		ok_ = setrlimit(RLIMIT_AS, &lim) == 0;
	}
	~address_space_limit() { setrlimit(RLIMIT_AS, &old_); }
	bool ok() const { return ok_; }

private:
	static size_t current_vm_size()
	{
		std::string status = read_file("/proc/self/status");
		size_t pos = status.find("VmSize:");
		// The value follows the seven characters of "VmSize:" and is in kB; strtoull skips the
		// blanks before it. Without the entry the result is 0 and the limit is the room alone.
		return pos == std::string::npos ? 0 :
			strtoull(status.c_str() + pos + 7, NULL, 10) * 1024;
	}
	struct rlimit old_;
	bool ok_;
};

TEST_F(FileCacheTest, FailedMappingKeepsTheImage)
{
	std::string data = pattern_bytes(ps + 10);
	set_content(data);
	EXPECT_EQ(file_cache_read(cache, 0, ps + 10), (ssize_t)(ps + 10));

	struct file_cache *fresh = file_cache_new(fd);
	{
		log_capture log;
		// A room of 256 MiB leaves enough for ordinary allocations but not for the 3 GiB mappings
		// below. Leaving the block restores the old limit before the caches are used again.
		address_space_limit limit(256 * 1024 * 1024);
		ASSERT_TRUE(limit.ok());
		// growing the existing image fails: it stays as it was
		EXPECT_EQ(file_cache_set_size(cache, 3ULL << 30), -1);
		// a first mapping fails: the cache stays without one
		EXPECT_EQ(file_cache_set_size(fresh, 3ULL << 30), -1);
		ASSERT_EQ(log.errors.size(), 2U);
		// rfind with position 0 tests for a prefix, as the rest is the system's error text.
		EXPECT_EQ(log.errors[0].rfind("mremap_anon(3221225472) failed: ", 0), 0U)
			<< log.errors[0];
		EXPECT_EQ(log.errors[1].rfind("mmap_anon(3221225472) failed: ", 0), 0U)
			<< log.errors[1];
	}
	EXPECT_EQ(cache->mmap_length, 2 * ps);
	EXPECT_EQ(highwater(), ps + 10);
	EXPECT_EQ(image(0, ps + 10), data);
	EXPECT_EQ(file_cache_read(cache, 0, ps + 10), (ssize_t)(ps + 10));

	EXPECT_EQ(fresh->mmap_length, 0U);
	EXPECT_EQ(fresh->mmap_base, nullptr);
	// both can still grow
	EXPECT_EQ(file_cache_set_size(cache, 8 * ps), 0);
	EXPECT_EQ(image(0, ps + 10), data);
	EXPECT_EQ(file_cache_read(fresh, 0, ps + 10), (ssize_t)(ps + 10));
	file_cache_free(&fresh);
	EXPECT_EQ(fresh, nullptr);
}

TEST_F(FileCacheTest, ReadErrors)
{
	struct file_cache *bad = file_cache_new(-1);
	log_capture log;

	errno = 0;
	// A plain failed read is left to the caller through errno, with nothing logged; the fstat
	// failure of the far read below is logged.
	EXPECT_EQ(file_cache_read(bad, 0, 10), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_TRUE(log.errors.empty());

	// a far read checks the file first
	EXPECT_EQ(file_cache_read(bad, 0, 8 * 1024 * 1024), -1);
	ASSERT_EQ(log.errors.size(), 1U);
	EXPECT_EQ(log.errors[0], std::string("fstat(file_cache) failed: ") +
		  strerror(EBADF));
	file_cache_free(&bad);
}

TEST_F(FileCacheTest, OverflowingWriteRangePanics)
{
	// The offset leaves 9 bytes up to the largest uoff_t, and the size is 20. Their sum would wrap
	// round to 10 and look like a valid range.
	EXPECT_DEATH(file_cache_write(cache, "abc", 20, (uoff_t)-10),
		     "Panic: file file-cache.cpp: line [0-9]+ \\(file_cache_write\\): "
		     "assertion failed: \\(\\(uoff_t\\)-1 - offset > size\\)");
}

} // namespace
