// Tests of flushing by path: files and directories are synced,
// and a path that cannot be opened is a failure.
#include "lib.h"
#include "fdatasync-path.h"

#include "file-fixture.h"

#include <gtest/gtest.h>

namespace {

TEST(FdatasyncPath, SyncsFilesAndDirectories)
{
	temp_dir dir;
	write_file(dir / "file", "data");
	EXPECT_EQ(fdatasync_path(dir.path().c_str()), 0);
	EXPECT_EQ(fdatasync_path((dir / "file").c_str()), 0);

	errno = 0;
	EXPECT_EQ(fdatasync_path((dir / "missing").c_str()), -1);
	EXPECT_EQ(errno, ENOENT);
}

} // namespace
