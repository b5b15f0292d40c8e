// UID validity values: the file and its marker, the recovery cases when either is missing or
// broken, the wrap after ffffffff to the clock, and unique values across processes.
#include "lib.h"
#include "ioloop.h"
#include "mailbox-uidvalidity.h"
#include "../lib/file-fixture.h"
#include "storage-fixture.h"

#include <gmock/gmock.h>

#include <dirent.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/wait.h>

namespace {

// Drives mailbox_uidvalidity_next() against real files in a scratch directory, then compares the
// returned number with what is left on disk. The value is held twice there, as eight hex digits
// inside the file and as the suffix of an empty marker file beside it. Tests seed either or both
// through write_file() and marker(), draw values, and check the result with state(), read_file()
// or marker_path(). The helpers work from the current path, so a test that reassigns it redirects
// them too. The fallback clock is ioloop_time, set by hand from a counter that outlives the single
// test.
class UidValidityTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		frame = t_push();
		path = tmp / "uidvalidity";
		// each test's clock is later than any value an earlier test drew
		clock_base += 0x100000;
		ioloop_time = (time_t)clock_base;
	}
	void TearDown() override { t_pop_check(&frame); }

	void marker(uint32_t value) { write_file(marker_path(value), ""); }
	// Follows path as it is at the time of the call; with value 10 the suffix is ".0000000a".
	std::string marker_path(uint32_t value) const
	{
		char buf[16];
		snprintf(buf, sizeof(buf), ".%08x", value);
		return path + buf;
	}
	// The names of the directory: the file's content and every marker.
	std::set<std::string> state() const
	{
		std::set<std::string> names;
		DIR *d = opendir(tmp.path().c_str());
		struct dirent *dp;
		while ((dp = readdir(d)) != NULL) {
			if (dp->d_name[0] != '.')
				names.insert(dp->d_name);
		}
		closedir(d);
		// The "=" prefix keeps the content apart from file names in the same set, so one
		// comparison covers both; an absent file shows up as "=<missing>".
		names.insert("=" + read_file(path));
		return names;
	}
	static std::string hex(uint32_t value)
	{
		char buf[16];
		snprintf(buf, sizeof(buf), "%08x", value);
		return buf;
	}

	// Static because gtest builds a new fixture object for each test, while the clock has to keep
	// rising across the whole process.
	static uint32_t clock_base;
	temp_dir tmp;
	std::string path;
	unsigned int frame = 0;
};

uint32_t UidValidityTest::clock_base = 0x10000000;

TEST_F(UidValidityTest, NextValueMovesTheMarker)
{
	write_file(path, "0000000a");
	marker(10);

	EXPECT_EQ(mailbox_uidvalidity_next(path.c_str()), 11u);
	EXPECT_EQ(state(), (std::set<std::string>{ "=0000000b", "uidvalidity",
						   "uidvalidity.0000000b" }));
	EXPECT_EQ(mailbox_uidvalidity_next(path.c_str()), 12u);
	EXPECT_EQ(read_file(path), "0000000c");
}

TEST_F(UidValidityTest, MarkerAheadOfFile)
{
	// another process moved the marker on but had not written the file yet
	write_file(path, "0000000a");
	marker(12);
	EXPECT_EQ(mailbox_uidvalidity_next(path.c_str()), 13u);
	EXPECT_EQ(state(), (std::set<std::string>{ "=0000000d", "uidvalidity",
						   "uidvalidity.0000000d" }));
}

struct recovery_case {
	const char *name;
	const char *content; // NULL: no file
	std::vector<uint32_t> markers;
	// 0: the clock
	uint32_t expected;
	unsigned int errors;
	// files left: the file, the new marker and any marker not ours
	unsigned int files;
};

TEST_F(UidValidityTest, Recovery)
{
	const recovery_case cases[] = {
		{ "no markers: ten renames fail, the clock decides", "0000000a", {}, 0, 1, 2 },
		{ "no file: the highest marker decides, the lowest goes", NULL, { 5, 9 }, 10, 0, 2 },
		{ "no file, no markers", NULL, {}, 0, 0, 2 },
		{ "not hexadecimal", "0000000g", { 3 }, 4, 0, 2 },
		{ "too short", "0000a", { 7 }, 8, 0, 2 },
		{ "empty", "", { 7 }, 8, 0, 2 },
		{ "upper case markers are not ours", NULL, { 0xab }, 0, 0, 3 },
		{ "a marker of 0 counts as none", NULL, { 0 }, 0, 0, 3 },
	};
	for (const recovery_case &c : cases) {
		temp_dir dir;
		path = dir / "uidvalidity";
		if (c.content != NULL)
			write_file(path, c.content);
		for (uint32_t value : c.markers) {
			// Only the lone 0xab marker is written in upper case, as ".000000AB"; the others get
			// the lower case form.
			char buf[16];
			snprintf(buf, sizeof(buf), c.markers.size() == 1 && value == 0xab ?
				 ".%08X" : ".%08x", value);
			write_file(path + buf, "");
		}
		// Moves past the values drawn by earlier cases, so a case that falls back to the clock can
		// expect exactly clock_base.
		clock_base += 0x100;
		ioloop_time = (time_t)clock_base;
		uint32_t expected = c.expected != 0 ? c.expected : clock_base;

		log_capture logs;
		EXPECT_EQ(mailbox_uidvalidity_next(path.c_str()), expected) << c.name;
		EXPECT_EQ(logs.errors.size(), c.errors) << c.name;
		EXPECT_EQ(read_file(path), hex(expected)) << c.name;
		EXPECT_TRUE(std::filesystem::exists(marker_path(expected))) << c.name;
		std::set<std::string> markers;
		for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
			markers.insert(entry.path().filename().string());
		// With markers 5 and 9 both old names are gone, leaving the file and ".0000000a", so 2;
		// the upper case marker stays beside the new pair, so 3.
		EXPECT_EQ(markers.size(), c.files) << c.name;
	}
}

TEST_F(UidValidityTest, WrapFallsBackToTheClock)
{
	write_file(path, "ffffffff");
	marker(0xffffffff);

	uint32_t value = mailbox_uidvalidity_next(path.c_str());
	EXPECT_EQ(value, clock_base);
	EXPECT_EQ(state(), (std::set<std::string>{ "=" + hex(clock_base), "uidvalidity",
						   "uidvalidity." + hex(clock_base) }));
	EXPECT_EQ(mailbox_uidvalidity_next(path.c_str()), clock_base + 1);

	// and without any file, from the highest marker
	std::filesystem::remove(path);
	// The second draw left its marker at clock_base + 1; it has to go so that ffffffff is the only
	// marker found.
	std::filesystem::remove(marker_path(clock_base + 1));
	marker(0xffffffff);
	EXPECT_NE(mailbox_uidvalidity_next(path.c_str()), 0u);
}

TEST_F(UidValidityTest, FallbackValuesWithinOneSecondDiffer)
{
	// The parent directory is never created, so nothing can be stored on disk and the second value
	// can differ only through memory kept in the process.
	std::string missing = tmp / "missing/uidvalidity";
	log_capture logs;

	uint32_t first = mailbox_uidvalidity_next(missing.c_str());
	uint32_t second = mailbox_uidvalidity_next(missing.c_str());
	EXPECT_EQ(first, clock_base);
	EXPECT_EQ(second, clock_base + 1);
	ASSERT_EQ(logs.errors.size(), 2u);
	EXPECT_EQ(logs.errors[0], "opendir(" + tmp / "missing" + ") failed: " +
		  strerror(ENOENT));
}

TEST_F(UidValidityTest, ProcessesNeverShareAValue)
{
	const unsigned int children = 4, draws = 50;
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	write_file(path, "00000100");
	marker(0x100);

	// Flushed before forking so that no child inherits a copy of pending output.
	fflush(NULL);
	std::vector<pid_t> pids;
	for (unsigned int i = 0; i < children; i++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			// lost races are logged; that is expected here
			log_capture quiet;
			close(fds[0]);
			for (unsigned int j = 0; j < draws; j++) {
				uint32_t value = mailbox_uidvalidity_next(path.c_str());
				// Writes this small are atomic on a pipe, so values from different children cannot
				// interleave.
				if (write(fds[1], &value, sizeof(value)) != sizeof(value))
					_exit(1);
			}
			// _exit() skips destructors; a normal return would let the child's temp_dir delete the
			// directory its siblings still use.
			_exit(0);
		}
		pids.push_back(pid);
	}
	// The read loop sees end of file only once every write end is closed, the parent's own
	// included.
	close(fds[1]);

	std::set<uint32_t> values;
	uint32_t value;
	unsigned int count = 0;
	while (read(fds[0], &value, sizeof(value)) == sizeof(value)) {
		values.insert(value);
		count++;
	}
	close(fds[0]);
	for (pid_t pid : pids) {
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	EXPECT_EQ(count, children * draws);
	// The count is 4 * 50 = 200 draws; a set of the same size means no value came twice.
	EXPECT_EQ(values.size(), children * draws);
	EXPECT_EQ(values.count(0), 0u);
	// the file and its one marker name the highest value handed out
	EXPECT_EQ(read_file(path), hex(*values.rbegin()));
	EXPECT_TRUE(std::filesystem::exists(marker_path(*values.rbegin())));
}

}
