// Tests of Sieve script objects: names, binary paths, missing files, directories, creation errors,
// symbolic links, age, hashing and comparing, opening, and references.
#include "lib.h"
#include "istream.h"
#include "ioloop.h"
#include "sieve-error.h"
#include "sieve-script.h"

#include "sieve-fixture.h"

#include <sys/time.h>

#include <string>

namespace {

// The text a handler receives when the real cause goes to the log instead. Its time is the epoch
// because SetUp sets ioloop_time to 0. As a macro of string literals it can be joined to a
// neighbouring literal, as in "dir: " INTERNAL_ERROR.
#define INTERNAL_ERROR \
	"error: internal error occurred: refer to server log for more information. " \
	"[1970-01-01 00:00:00].\n"

// Each test gets a fresh object of this class, and so its own directory and its own error handler.
// An empty handler.text() at the end of a test therefore covers every call that test made through
// this handler.
class ScriptTest : public ::testing::Test {
protected:
	temp_dir dir;
	strbuf_handler handler;

	void SetUp() override { ioloop_time = 0; }

	std::string path(const std::string &name) const { return dir.path() + "/" + name; }

	// Leaving exists_r NULL makes a missing file an error, while passing a flag turns it into an
	// answer. The caller owns the returned reference and has to give it back with
	// sieve_script_unref().
	struct sieve_script *create(const std::string &file, const char *name = NULL,
				    bool *exists_r = NULL)
	{
		return sieve_script_create(path(file).c_str(), name, handler.ehandler, exists_r);
	}
};

// The first two members are input for create(), the last two are what must come out. The binary is
// a bare file name here and is joined to the test directory for the comparison.
struct names_case {
	const char *file;
	const char *name;
	const char *basename;
	const char *binary;
};

// The base name comes from a given non-empty name, otherwise from the file. "filter.sieve" loses
// its suffix and so does "x.sieves", but "rules.sieve.bak" and "a.b" are kept whole, as is
// ".sieve", which has nothing before its dot. The binary is the base name plus ".svbin".
TEST_F(ScriptTest, Names)
{
	const names_case cases[] = {
		{ "filter.sieve", NULL, "filter", "filter.svbin" },
		{ "filter.sieve", "main", "main", "main.svbin" },
		{ "filter.sieve", "", "filter", "filter.svbin" },
		{ "rules.sieve.bak", NULL, "rules.sieve.bak", "rules.sieve.bak.svbin" },
		{ "x.sieves", NULL, "x", "x.svbin" },
		{ "a.b", NULL, "a.b", "a.b.svbin" },
		{ ".sieve", NULL, ".sieve", ".sieve.svbin" },
		{ "plain", NULL, "plain", "plain.svbin" },
	};

	for (const names_case &c : cases) {
		SCOPED_TRACE(c.file);
		dir.write(c.file, "keep;");
		struct sieve_script *script = create(c.file, c.name);

		ASSERT_NE(script, nullptr);
		EXPECT_EQ(sieve_script_dirpath(script), dir.path());
		EXPECT_STREQ(sieve_script_filename(script), c.file);
		EXPECT_EQ(sieve_script_path(script), path(c.file));
		EXPECT_STREQ(script->basename, c.basename);
		// The name is handed back as it was given: NULL stays NULL and "" stays "", although the
		// base name is then taken from the file.
		if (c.name == NULL)
			EXPECT_EQ(sieve_script_name(script), nullptr);
		else
			EXPECT_STREQ(sieve_script_name(script), c.name);
		// The path is compared inside the data stack frame, since memory allocated from the data
		// stack there is released at T_END.
		T_BEGIN {
			EXPECT_EQ(sieve_script_binpath(script), path(c.binary));
		} T_END;
		EXPECT_EQ(sieve_script_get_size(script), 5);
		sieve_script_unref(&script);
	}
	EXPECT_EQ(handler.text(), "");
}

// A path without a directory names a file in the current directory: its
// binary lies there too, not in the root directory.
TEST_F(ScriptTest, BinaryOfPathWithoutDirectory)
{
	char cwd[PATH_MAX];

	// The current directory belongs to the whole process, so it is saved here and restored at the
	// end for the tests that follow.
	ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
	ASSERT_EQ(chdir(dir.path().c_str()), 0);
	dir.write("test.sieve", "keep;");
	struct sieve_script *script =
		sieve_script_create("test.sieve", NULL, handler.ehandler, NULL);

	ASSERT_NE(script, nullptr);
	EXPECT_STREQ(sieve_script_dirpath(script), "");
	EXPECT_STREQ(sieve_script_filename(script), "test.sieve");
	T_BEGIN {
		EXPECT_STREQ(sieve_script_binpath(script), "test.svbin");
	} T_END;
	sieve_script_unref(&script);
	ASSERT_EQ(chdir(cwd), 0);
}

// A missing file is no error for a caller that asks whether it exists.
TEST_F(ScriptTest, MissingFileWithExistenceFlag)
{
	bool exists = true;
	// A file directly below the root has an empty directory part, just like a path without any
	// slash, yet its binary must keep the leading slash. The flag starts as true so that the call
	// has to write false.
	struct sieve_script *script =
		sieve_script_create("/no-such-sieve-script.sieve", NULL, handler.ehandler, &exists);

	ASSERT_NE(script, nullptr);
	EXPECT_FALSE(exists);
	EXPECT_STREQ(sieve_script_dirpath(script), "");
	T_BEGIN {
		EXPECT_STREQ(sieve_script_binpath(script), "/no-such-sieve-script.svbin");
	} T_END;
	EXPECT_EQ(sieve_script_get_size(script), 0);
	EXPECT_EQ(handler.text(), "");
	sieve_script_unref(&script);

	// nor has a link to nothing
	ASSERT_EQ(symlink("missing", path("dangling.sieve").c_str()), 0);
	script = create("dangling.sieve", NULL, &exists);
	ASSERT_NE(script, nullptr);
	EXPECT_FALSE(exists);
	// The link itself exists, but both status records stay zeroed, so a dangling link looks just
	// like a missing file.
	EXPECT_EQ(script->st.st_mode, 0u);
	EXPECT_EQ(script->lnk_st.st_mode, 0u);
	sieve_script_unref(&script);

	dir.write("here.sieve", "keep;");
	script = create("here.sieve", NULL, &exists);
	// The flag is still false from the dangling link, so this shows that a successful creation
	// sets it.
	EXPECT_TRUE(exists);
	sieve_script_unref(&script);
	EXPECT_EQ(handler.text(), "");
}

TEST_F(ScriptTest, InDirectory)
{
	dir.write("a.sieve", "keep;");
	// A trailing slash on the directory is not doubled, and a name that already ends in ".sieve"
	// does not get the suffix a second time. All three pairs must lead to the same path.
	const std::pair<std::string, const char *> cases[] = {
		{ dir.path(), "a" }, { dir.path() + "/", "a" }, { dir.path(), "a.sieve" },
	};

	for (const auto &[dirpath, name] : cases) {
		SCOPED_TRACE(dirpath + " " + name);
		struct sieve_script *script =
			sieve_script_create_in_directory(dirpath.c_str(), name, handler.ehandler, NULL);

		ASSERT_NE(script, nullptr);
		EXPECT_EQ(sieve_script_path(script), path("a.sieve"));
		EXPECT_STREQ(sieve_script_name(script), name);
		sieve_script_unref(&script);
	}
	EXPECT_EQ(handler.text(), "");
}

// No directory is the current one, as for a script path without a "/".
TEST_F(ScriptTest, InEmptyDirectory)
{
	char cwd[PATH_MAX];

	ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
	ASSERT_EQ(chdir(dir.path().c_str()), 0);
	dir.write("a.sieve", "keep;");
	struct sieve_script *script =
		sieve_script_create_in_directory("", "a", handler.ehandler, NULL);

	ASSERT_NE(script, nullptr);
	EXPECT_STREQ(sieve_script_path(script), "a.sieve");
	EXPECT_STREQ(sieve_script_dirpath(script), "");
	T_BEGIN {
		EXPECT_STREQ(sieve_script_binpath(script), "a.svbin");
	} T_END;
	EXPECT_EQ(handler.text(), "");
	sieve_script_unref(&script);
	ASSERT_EQ(chdir(cwd), 0);
}

// A missing script is the user's error: the handler gets the plain message and the log stays
// empty. For the other failures the handler gets only INTERNAL_ERROR, and the path and cause go to
// the log.
TEST_F(ScriptTest, CreateErrors)
{
	dir.write("file", "x");
	ASSERT_EQ(mkdir(path("dir.sieve").c_str(), 0700), 0);
	ASSERT_EQ(symlink("missing.sieve", path("dangling.sieve").c_str()), 0);
	ASSERT_EQ(symlink("dir.sieve", path("todir.sieve").c_str()), 0);
	// This link can be examined itself, but following it treats "file" as a directory. Creation
	// therefore gets past lstat and fails at stat, whereas "file/x.sieve" fails at lstat already.
	ASSERT_EQ(symlink("file/x", path("badlink.sieve").c_str()), 0);

	const struct {
		const char *file;
		std::string handler_text;
		std::string log;
	} cases[] = {
		{ "missing.sieve", "missing: error: sieve script does not exist.\n", "" },
		{ "dangling.sieve", "dangling: error: sieve script does not exist.\n", "" },
		{ "dir.sieve", "dir: " INTERNAL_ERROR,
		  "Error: sieve: dir: sieve script file '" + path("dir.sieve") +
		  "' is not a regular file.\n" },
		{ "todir.sieve", "todir: " INTERNAL_ERROR,
		  "Error: sieve: todir: sieve script file '" + path("todir.sieve") +
		  "' is not a regular file.\n" },
		{ "file/x.sieve", "x: " INTERNAL_ERROR,
		  "Error: sieve: x: failed to lstat sieve script file '" + path("file/x.sieve") +
		  "': Not a directory\n" },
		{ "badlink.sieve", "badlink: " INTERNAL_ERROR,
		  "Error: sieve: badlink: failed to stat sieve script file '" + path("badlink.sieve") +
		  "': Not a directory\n" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		// Handler and log capture are new for each case, so texts do not pile up and the error
		// count must be exactly 1.
		strbuf_handler errors;
		log_capture log;

		EXPECT_EQ(sieve_script_create(path(c.file).c_str(), NULL, errors.ehandler, NULL),
			  nullptr);
		EXPECT_EQ(errors.text(), c.handler_text);
		EXPECT_EQ(log.text(), c.log);
		EXPECT_EQ(sieve_get_errors(errors.ehandler), 1u);
	}
}

TEST_F(ScriptTest, SymbolicLinkStatus)
{
	std::string target = dir.write("target", "keep;\n");
	ASSERT_EQ(symlink(target.c_str(), path("link.sieve").c_str()), 0);
	struct sieve_script *script = create("link.sieve");
	struct stat st, lnk_st;

	ASSERT_NE(script, nullptr);
	ASSERT_EQ(stat(target.c_str(), &st), 0);
	ASSERT_EQ(lstat(path("link.sieve").c_str(), &lnk_st), 0);
	// st describes the target and lnk_st the link itself. The size is the target's: "keep;\n" has
	// 6 bytes.
	EXPECT_EQ(script->st.st_ino, st.st_ino);
	EXPECT_EQ(script->lnk_st.st_ino, lnk_st.st_ino);
	EXPECT_TRUE(S_ISLNK(script->lnk_st.st_mode));
	EXPECT_EQ(sieve_script_get_size(script), 6);
	EXPECT_EQ(script->mtime, 0);
	sieve_script_unref(&script);
}

// Out of date when either the link or its target is as new as the binary.
TEST_F(ScriptTest, Older)
{
	std::string target = dir.write("target", "keep;");
	ASSERT_EQ(symlink(target.c_str(), path("link.sieve").c_str()), 0);

	const struct {
		time_t target_mtime, link_mtime;
		bool older;
	} cases[] = {
		{ 1000, 1000, true }, { 2000, 1000, false }, { 1000, 2000, false },
		{ 1999, 1999, true }, { 1000, 2001, false },
	};

	for (const auto &c : cases) {
		struct timeval target_times[2] = { { c.target_mtime, 0 }, { c.target_mtime, 0 } };
		struct timeval link_times[2] = { { c.link_mtime, 0 }, { c.link_mtime, 0 } };

		ASSERT_EQ(utimes(target.c_str(), target_times), 0);
		// lutimes() changes the link's own times, where utimes() would follow the link and change
		// the target again.
		ASSERT_EQ(lutimes(path("link.sieve").c_str(), link_times), 0);
		// A new script is created in each round so that its status is read after both times are
		// set.
		struct sieve_script *script = create("link.sieve");

		ASSERT_NE(script, nullptr);
		// With 2000 as the time to compare, both times must be strictly lower: 1999 and 1999 count
		// as older, but a single 2000 on either side does not.
		EXPECT_EQ(sieve_script_older(script, 2000), c.older)
			<< c.target_mtime << " " << c.link_mtime;
		sieve_script_unref(&script);
	}
}

TEST_F(ScriptTest, HashAndCompare)
{
	dir.write("a.sieve", "keep;");
	dir.write("b.sieve", "keep;");
	// A hard link shares the inode, so the two scripts are equal under different names. b.sieve
	// has the same content but its own inode, and so differs.
	ASSERT_EQ(link(path("a.sieve").c_str(), path("hard.sieve").c_str()), 0);
	struct sieve_script *a = create("a.sieve");
	struct sieve_script *b = create("b.sieve");
	struct sieve_script *hard = create("hard.sieve");

	EXPECT_EQ(sieve_script_cmp(a, hard), 0);
	EXPECT_EQ(sieve_script_hash(a), sieve_script_hash(hard));
	// The hash is the low 32 bits of the inode number, so scripts that compare as different can
	// still share a hash.
	EXPECT_EQ(sieve_script_hash(a), (unsigned int)(a->st.st_ino & 0xffffffff));
	EXPECT_EQ(sieve_script_cmp(a, b), -1);

	// The same inode number on another file system is another script.
	hard->st.st_dev++;
	EXPECT_EQ(sieve_script_cmp(a, hard), -1);

	sieve_script_unref(&a);
	sieve_script_unref(&b);
	sieve_script_unref(&hard);
}

TEST_F(ScriptTest, OpenAndClose)
{
	std::string file = dir.write("s.sieve", "keep;");
	struct sieve_script *script = create("s.sieve");

	ASSERT_NE(script, nullptr);
	// The file grows from 5 to 11 bytes between creation and opening, which shows whether opening
	// refreshes the status.
	dir.write("s.sieve", "stop; keep;");

	bool deleted = true;
	struct istream *input = sieve_script_open(script, &deleted);
	const unsigned char *data;
	size_t size;

	ASSERT_NE(input, nullptr);
	EXPECT_FALSE(deleted);
	EXPECT_EQ(script->stream, input);
	EXPECT_GE(script->fd, 0);
	// The status is the opened file's.
	EXPECT_EQ(sieve_script_get_size(script), 11);
	EXPECT_EQ(script->lnk_st.st_size, 11);
	// With a threshold of 0, a return value of 1 means that at least one byte is available.
	ASSERT_EQ(i_stream_read_data(input, &data, &size, 0), 1);
	EXPECT_EQ(std::string((const char *)data, size), "stop; keep;");

	// The stream belongs to the script, so the test closes it through the script and does not use
	// input afterwards.
	sieve_script_close(script);
	EXPECT_EQ(script->stream, nullptr);
	sieve_script_unref(&script);
	EXPECT_EQ(handler.text(), "");
}

TEST_F(ScriptTest, OpenErrors)
{
	dir.write("s.sieve", "keep;");
	ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
	dir.write("sub/t.sieve", "keep;");
	struct sieve_script *script = create("s.sieve");
	struct sieve_script *sub = create("sub/t.sieve");

	ASSERT_NE(script, nullptr);
	ASSERT_NE(sub, nullptr);

	// vanished: told through the flag, or reported
	unlink(path("s.sieve").c_str());
	bool deleted = false;
	{
		log_capture log;

		EXPECT_EQ(sieve_script_open(script, &deleted), nullptr);
		EXPECT_TRUE(deleted);
		EXPECT_EQ(handler.text(), "");
		EXPECT_EQ(sieve_script_open(script, NULL), nullptr);
		EXPECT_EQ(handler.text(), "s: error: sieve script does not exist.\n");
		EXPECT_EQ(log.text(), "");
	}

	// replaced by a directory
	ASSERT_EQ(mkdir(path("s.sieve").c_str(), 0700), 0);
	{
		strbuf_handler errors;
		log_capture log;

		// The fixture's handler already holds the message about the vanished file, so the script
		// is moved to an empty one. The script drops a handler reference when it is freed, hence
		// the new handler needs one taken for it.
		sieve_error_handler_unref(&script->ehandler);
		script->ehandler = errors.ehandler;
		sieve_error_handler_ref(errors.ehandler);
		EXPECT_EQ(sieve_script_open(script, &deleted), nullptr);
		// The flag was true after the first failed open, so the call must also reset it when the
		// failure has another cause.
		EXPECT_FALSE(deleted);
		EXPECT_EQ(errors.text(), path("s.sieve") + ": " INTERNAL_ERROR);
		EXPECT_EQ(log.text(), "Error: sieve: " + path("s.sieve") +
			  ": opened sieve script file is not a regular file\n");
		EXPECT_EQ(script->stream, nullptr);
	}

	// its directory replaced by a file
	ASSERT_EQ(rename(path("sub").c_str(), path("old").c_str()), 0);
	dir.write("sub", "x");
	{
		log_capture log;

		EXPECT_EQ(sieve_script_open(sub, NULL), nullptr);
		EXPECT_EQ(log.text(), "Error: sieve: " + path("sub/t.sieve") +
			  ": failed to open sieve script: Not a directory\n");
	}

	sieve_script_unref(&script);
	sieve_script_unref(&sub);
}

TEST_F(ScriptTest, References)
{
	dir.write("s.sieve", "keep;");
	struct sieve_script *script = create("s.sieve");
	struct sieve_script *copy = script;

	// One reference is the fixture's and one is the script's.
	EXPECT_EQ(handler.ehandler->refcount, 2);
	sieve_script_ref(script);
	// The count falls from 2 to 1, so the script lives on and the pointer is left as it is. Only
	// the last unref sets its pointer to NULL.
	sieve_script_unref(&copy);
	EXPECT_EQ(copy, script);
	ASSERT_NE(sieve_script_open(script, NULL), nullptr);
	// The last reference closes the stream and gives the handler back.
	sieve_script_unref(&script);
	EXPECT_EQ(script, nullptr);
	EXPECT_EQ(handler.ehandler->refcount, 1);
}

using ScriptDeathTest = ScriptTest;

TEST_F(ScriptDeathTest, UnrefWithoutReference)
{
	dir.write("s.sieve", "keep;");
	struct sieve_script *script = create("s.sieve");

	script->refcount = 0;
	// The death test runs the statement in a child process, so the script is still allocated in
	// this one.
	EXPECT_DEATH(sieve_script_unref(&script),
		     exact_re("assertion failed: (script->refcount > 0)"));
	// The count is put back so that the unref below passes the assertion and frees the script.
	script->refcount = 1;
	sieve_script_unref(&script);
}

} // namespace
