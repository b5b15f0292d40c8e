// Test helpers for the Sieve front end: temporary files, captured descriptors and process log lines.
// The library is started once per test program, with local time in UTC.
#include "sieve-fixture.h"
#include "istream.h"
#include "sieve-error.h"
#include "sieve-script.h"

#include <cstdlib>
#include <ctime>
#include <ftw.h>

namespace {

// Registered below as a global environment, so SetUp runs once, after main starts and before the
// first test.
class sieve_test_environment : public ::testing::Environment {
public:
	void SetUp() override
	{
		// The zone has to be in the environment before tzset() reads it. Local times formatted
		// later then don't depend on the machine.
		setenv("TZ", "UTC", 1);
		tzset();
		lib_init();
	}
};

// Initialising this pointer registers the environment before main runs. Googletest owns the object
// and deletes it, so nothing here may free it.
[[maybe_unused]] ::testing::Environment *const sieve_test_env =
	::testing::AddGlobalTestEnvironment(new sieve_test_environment);

std::string captured_log;

void capture_handler(enum log_type type, const char *format, va_list args)
{
	// The formatted line lives on the data stack and is gone after T_END. Appending copies it into
	// captured_log first.
	T_BEGIN {
		captured_log += failure_log_type_prefixes[type];
		captured_log += t_strdup_vprintf(format, args);
		captured_log += "\n";
	} T_END;
}

// remove() handles files and empty directories alike, so a directory's contents must be visited
// before it. A nonzero result stops the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

} // namespace

std::string exact_re(const std::string &text)
{
	std::string ret;

	// "a.b" becomes "a\.b", so the dot no longer matches an arbitrary character.
	for (char c : text) {
		if (strchr(".[]()*+?{}|^$\\", c) != NULL)
			ret += '\\';
		ret += c;
	}
	return ret;
}

temp_dir::temp_dir()
{
	char path[] = "/tmp/sieve-test.XXXXXX";

	if (mkdtemp(path) == NULL)
		abort();
	dir = path;
}

temp_dir::~temp_dir()
{
	// FTW_DEPTH visits children before their directory, as remove_entry needs. FTW_PHYS keeps
	// symbolic links from being followed out of the directory.
	nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string temp_dir::write(const std::string &name, const std::string &content) const
{
	std::string path = dir + "/" + name;
	FILE *f = fopen(path.c_str(), "w");

	// fclose() is checked too, because buffered data may fail to reach the disk only there.
	if (f == NULL || fwrite(content.data(), 1, content.size(), f) != content.size() ||
	    fclose(f) != 0)
		abort();
	return path;
}

std::string read_file(const std::string &path)
{
	std::string ret;
	FILE *f = fopen(path.c_str(), "r");
	char buf[4096];
	size_t n;

	if (f == NULL)
		return "<missing>";
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		ret.append(buf, n);
	fclose(f);
	return ret;
}

fd_capture::fd_capture(int fd) : target_fd(fd)
{
	char path[] = "/tmp/sieve-capture.XXXXXX";

	// Text buffered before the switch belongs to the old target and would otherwise land in the
	// capture.
	fflush(stdout);
	fflush(stderr);
	file_fd = mkstemp(path);
	if (file_fd == -1)
		abort();
	// The open descriptor keeps the file alive, so no name is left to clean up.
	unlink(path);
	saved_fd = dup(target_fd);
	if (saved_fd == -1 || dup2(file_fd, target_fd) == -1)
		abort();
}

fd_capture::~fd_capture()
{
	// Flushed while the descriptor still points at the file; later, the captured text would appear
	// on the real output.
	fflush(stdout);
	fflush(stderr);
	dup2(saved_fd, target_fd);
	close(saved_fd);
	close(file_fd);
}

std::string fd_capture::text() const
{
	std::string ret;
	char buf[4096];
	ssize_t n;
	off_t pos = 0;

	fflush(stdout);
	fflush(stderr);
	// file_fd shares its offset with target_fd after dup2(). pread() leaves that offset alone, so
	// later output still goes to the end.
	while ((n = pread(file_fd, buf, sizeof(buf), pos)) > 0) {
		ret.append(buf, (size_t)n);
		pos += n;
	}
	return ret;
}

log_capture::log_capture()
{
	// The log is shared by the whole process. A new capture discards the previous one's lines, so
	// captures must not overlap.
	captured_log.clear();
	i_set_error_handler(capture_handler);
	i_set_info_handler(capture_handler);
}

log_capture::~log_capture()
{
	i_set_error_handler(NULL);
	i_set_info_handler(NULL);
}

const std::string &log_capture::text() const
{
	return captured_log;
}

strbuf_handler::strbuf_handler(unsigned int max_errors)
{
	buf = str_new(default_pool, 256);
	ehandler = sieve_strbuf_ehandler_create(buf, max_errors);
}

strbuf_handler::~strbuf_handler()
{
	// The handler writes into buf, so it is released before the string.
	sieve_error_handler_unref(&ehandler);
	str_free(&buf);
}

std::string strbuf_handler::text() const
{
	return std::string((const char *)str_data(buf), str_len(buf));
}

struct sieve_script *script_from(const temp_dir &dir, const std::string &content,
				 struct sieve_error_handler *ehandler, const char *name,
				 const char *file)
{
	std::string path = dir.write(file, content);
	struct sieve_script *script = sieve_script_create(path.c_str(), name, ehandler, NULL);

	EXPECT_NE(script, nullptr) << path;
	return script;
}

void fail_script_reads(struct sieve_script *script, size_t delivered)
{
	ASSERT_NE(script->stream, nullptr);
	if (delivered > 0) {
		// The buffer limit stops the read at exactly `delivered` bytes, which stay available in
		// the stream. With 0 nothing is read ahead and the first read fails.
		i_stream_set_max_buffer_size(script->stream, delivered);
		ASSERT_EQ(i_stream_read(script->stream), (ssize_t)delivered);
	}

	int dir_fd = open("/", O_RDONLY | O_DIRECTORY);

	ASSERT_NE(dir_fd, -1);
	// dup2() keeps the descriptor number the stream already uses, so its next read hits the
	// directory and fails.
	ASSERT_NE(dup2(dir_fd, script->fd), -1);
	close(dir_fd);
}
