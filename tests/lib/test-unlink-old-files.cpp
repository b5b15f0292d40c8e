// Tests of deleting old files by prefix: only old files with the prefix go, the scan time
// is recorded in the directory's times, and failures are logged.
#include "lib.h"
#include "ioloop.h"
#include "unlink-old-files.h"

#include "file-fixture.h"
#include "istream-fixture.h"

#include <gtest/gtest.h>

#include <utime.h>

#include <string>

namespace {

class UnlinkOldFilesTest : public ::testing::Test {
protected:
	void SetUp() override { ioloop = io_loop_create(); }
	void TearDown() override { io_loop_destroy(&ioloop); }

	static bool exists(const std::string &path)
	{
		struct stat st;
		return lstat(path.c_str(), &st) == 0;
	}

	static time_t ctime_of(const std::string &path)
	{
		struct stat st;
		return stat(path.c_str(), &st) < 0 ? 0 : st.st_ctime;
	}

	temp_dir dir;
	struct ioloop *ioloop = NULL;
};

TEST_F(UnlinkOldFilesTest, DeletesOnlyOldFilesWithThePrefix)
{
	write_file(dir / "tmp.old", "");
	write_file(dir / "tmp.new", "");
	write_file(dir / "other.old", "");
	ASSERT_EQ(mkdir((dir / "tmp.dir").c_str(), 0700), 0);
	time_t new_ctime = ctime_of(dir / "tmp.new");

	// tmp.old counts as changed before min_time, tmp.new exactly at it
	struct {
		const char *name;
		time_t min_time;
		bool deleted;
	} files[] = {
		{ "tmp.new", new_ctime, false },
		{ "tmp.old", new_ctime + 1, true },
	};
	for (const auto &f : files) {
		SCOPED_TRACE(f.name);
		log_capture log;
		EXPECT_EQ(unlink_old_files(dir.path().c_str(), f.name, f.min_time), 0);
		EXPECT_EQ(exists(dir / f.name), !f.deleted);
		EXPECT_TRUE(log.errors.empty());
	}

	EXPECT_EQ(unlink_old_files(dir.path().c_str(), "tmp.", new_ctime + 10), 0);
	EXPECT_FALSE(exists(dir / "tmp.new"));
	EXPECT_TRUE(exists(dir / "tmp.dir"));
	EXPECT_TRUE(exists(dir / "other.old"));
}

TEST_F(UnlinkOldFilesTest, ScanTimeIsRecordedInTheDirectorysTimes)
{
	time_t now = time(NULL);
	struct utimbuf old_times = { now - 3600, now - 3600 };
	ASSERT_EQ(utime(dir.path().c_str(), &old_times), 0);
	// reading the directory may move its access time, never its
	// modification time: a "now" ahead of both shows the update
	ioloop_time = now + 100;

	EXPECT_EQ(unlink_old_files(dir.path().c_str(), "x", 0), 0);
	struct stat st;
	ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
	EXPECT_GE(st.st_atime, now);
	EXPECT_GE(st.st_mtime, now);

	// not when the last scan is not older than "now"
	ASSERT_EQ(utime(dir.path().c_str(), &old_times), 0);
	ioloop_time = now - 7200;
	EXPECT_EQ(unlink_old_files(dir.path().c_str(), "x", 0), 0);
	ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
	EXPECT_EQ(st.st_mtime, now - 3600);
}

TEST_F(UnlinkOldFilesTest, UnopenableDirectory)
{
	log_capture log;
	errno = 0;
	EXPECT_EQ(unlink_old_files((dir / "missing").c_str(), "x", 0), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_TRUE(log.errors.empty());

	std::string file = dir / "file";
	write_file(file, "");
	EXPECT_EQ(unlink_old_files(file.c_str(), "x", 0), -1);
	ASSERT_EQ(log.errors.size(), 1U);
	EXPECT_EQ(log.errors[0], "opendir(" + file + ") failed: " +
		  strerror(ENOTDIR));
}

TEST_F(UnlinkOldFilesTest, UndeletableFileIsLogged)
{
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	std::string victim = dir / "tmp.x";
	write_file(victim, "");
	time_t min_time = ctime_of(victim) + 10;
	std::string path = dir.path();

	EXPECT_EQ(run_unprivileged([&]() {
		log_capture log;
		ioloop_time = time(NULL) + 100;
		if (unlink_old_files(path.c_str(), "tmp.", min_time) != 0)
			return 1;
		// the unlink and the time update are both refused
		if (log.errors.size() != 2)
			return 2;
		if (log.errors[0] != "unlink(" + victim + ") failed: " +
		    strerror(EACCES))
			return 3;
		return log.errors[1].rfind("utime(" + path + ") failed: ", 0) == 0 ?
			0 : 4;
	}), 0);
	EXPECT_TRUE(exists(victim));
}

} // namespace
