// Test helpers for input streams: a source stream whose reads can be chunked, paused or failed,
// temporary files, pipes fed by a child process, captured error logs and open-descriptor listings.
#ifndef ISTREAM_FIXTURE_H
#define ISTREAM_FIXTURE_H

#include "lib.h"
#include "istream-private.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

// The library is started once per test program, as a program would.
class istream_test_environment : public ::testing::Environment {
public:
	void SetUp() override { lib_init(); }
};
inline ::testing::Environment *const istream_test_env =
	::testing::AddGlobalTestEnvironment(new istream_test_environment);

// How a test_istream delivers its bytes.
struct test_istream_settings {
	// most bytes one read adds (0: as many as fit)
	size_t chunk_size;
	// answer 0 before every chunk (makes the stream non-blocking)
	bool pause;
	bool seekable;
	// fail with EIO once this offset is reached ((uoff_t)-1: never)
	uoff_t error_offset;
	size_t max_buffer_size;
	// sizes of the first chunks, overriding chunk_size, each in one read when
	// max_buffer_size allows (caller's memory)
	const size_t *chunk_list;
	size_t chunk_count;
};

inline test_istream_settings test_settings(size_t chunk_size, bool pause = false)
{
	return test_istream_settings{chunk_size, pause, false, (uoff_t)-1, 0, NULL, 0};
}

// A stream kind over a copy of some bytes, built on the private interface
// the way a real kind is; it counts the reads that reached it.
struct test_istream {
	struct istream_private istream;

	std::string *data;
	test_istream_settings set;
	bool paused;
	unsigned int read_count;
	size_t chunks_delivered;
};

inline ssize_t test_istream_read(struct istream_private *stream)
{
	struct test_istream *tstream = (struct test_istream *)stream;
	uoff_t offset = stream->istream.v_offset + (stream->pos - stream->skip);
	size_t size;

	tstream->read_count++;
	if (offset >= tstream->set.error_offset) {
		stream->istream.stream_errno = EIO;
		return -1;
	}
	if (offset >= tstream->data->size()) {
		stream->istream.eof = true;
		return -1;
	}
	if (tstream->set.pause && !tstream->paused) {
		tstream->paused = true;
		return 0;
	}
	tstream->paused = false;
	if (!i_stream_get_buffer_space(stream, 1, &size))
		return -2;
	if (tstream->chunks_delivered < tstream->set.chunk_count &&
	    tstream->set.chunk_list[tstream->chunks_delivered] > size) {
		// a listed chunk comes in one piece when the limit allows
		i_stream_grow_buffer(stream, tstream->set.chunk_list[tstream->chunks_delivered]);
		size = stream->buffer_size - stream->pos;
	}
	size_t left = tstream->data->size() - offset;
	if (tstream->set.error_offset != (uoff_t)-1)
		left = I_MIN(left, tstream->set.error_offset - offset);
	size = I_MIN(size, left);
	if (tstream->chunks_delivered < tstream->set.chunk_count)
		size = I_MIN(size, tstream->set.chunk_list[tstream->chunks_delivered]);
	else if (tstream->set.chunk_size != 0)
		size = I_MIN(size, tstream->set.chunk_size);
	tstream->chunks_delivered++;
	memcpy(stream->w_buffer + stream->pos, tstream->data->data() + offset, size);
	stream->pos += size;
	return size;
}

inline void test_istream_seek(struct istream_private *stream, uoff_t v_offset,
			      bool mark ATTR_UNUSED)
{
	struct test_istream *tstream = (struct test_istream *)stream;

	if (!tstream->set.seekable && v_offset < stream->istream.v_offset) {
		stream->istream.stream_errno = ESPIPE;
		return;
	}
	stream->istream.v_offset = v_offset;
	stream->skip = stream->pos = 0;
}

inline const struct stat *test_istream_stat(struct istream_private *stream,
					    bool exact ATTR_UNUSED)
{
	struct test_istream *tstream = (struct test_istream *)stream;

	if (tstream->set.seekable)
		stream->statbuf.st_size = tstream->data->size();
	return &stream->statbuf;
}

inline void test_istream_destroy(struct iostream_private *stream)
{
	struct test_istream *tstream = (struct test_istream *)stream;

	p_free(system_pool, tstream->istream.w_buffer);
	delete tstream->data;
}

inline struct istream *test_istream_create(const std::string &data,
					   const test_istream_settings &set)
{
	struct test_istream *tstream = i_new(struct test_istream, 1);

	tstream->data = new std::string(data);
	tstream->set = set;
	tstream->istream.max_buffer_size = set.max_buffer_size;
	tstream->istream.iostream.destroy = test_istream_destroy;
	tstream->istream.read = test_istream_read;
	tstream->istream.seek = test_istream_seek;
	tstream->istream.stat = test_istream_stat;
	tstream->istream.istream.blocking = !set.pause;
	tstream->istream.istream.seekable = set.seekable;
	return i_stream_create(&tstream->istream, NULL, -1);
}

inline unsigned int test_istream_read_count(struct istream *stream)
{
	return ((struct test_istream *)stream->real_stream)->read_count;
}

// The unread buffered bytes.
inline std::string unread_data(struct istream *stream)
{
	size_t size;
	const unsigned char *data = i_stream_get_data(stream, &size);
	return data == NULL ? std::string() : std::string((const char *)data, size);
}

// The outcome of reading a stream to its end.
struct read_result {
	std::string data;
	ssize_t last_ret;
	int stream_errno;
	bool eof;
};

// Reads and consumes everything, retrying reads that answer 0. Every
// positive result must match the growth of the buffered bytes. What is
// buffered already is taken first: a full buffer is no reason to stop.
inline read_result read_all(struct istream *input, size_t max_reads = 10000000)
{
	read_result res{std::string(), 0, 0, false};
	const unsigned char *data;
	size_t size, old_size = 0;

	data = i_stream_get_data(input, &size);
	res.data.append((const char *)data, size);
	i_stream_skip(input, size);

	for (size_t n = 0; n < max_reads; n++) {
		data = i_stream_get_data(input, &size);
		old_size = size;
		ssize_t ret = i_stream_read(input);
		data = i_stream_get_data(input, &size);
		if (ret > 0) {
			EXPECT_EQ(size, old_size + ret);
		} else if (ret == 0) {
			EXPECT_EQ(size, old_size);
			EXPECT_FALSE(input->blocking);
			continue;
		} else if (ret == -2) {
			ADD_FAILURE() << "buffer full while consuming everything";
			break;
		}
		res.data.append((const char *)data, size);
		i_stream_skip(input, size);
		if (ret == -1) {
			res.last_ret = ret;
			res.stream_errno = input->stream_errno;
			res.eof = input->eof;
			return res;
		}
	}
	ADD_FAILURE() << "stream did not end";
	return res;
}

// Deterministic test content: lines of varying length, LF-terminated.
inline std::string make_lines(size_t total_size, const char *eol = "\n")
{
	std::string s;
	for (unsigned int i = 0; s.size() < total_size; i++) {
		s += "line " + std::to_string(i) + " ";
		s.append((i * 37) % 150, (char)('a' + i % 26));
		s += eol;
	}
	s.resize(total_size);
	return s;
}

inline std::string make_bytes(size_t size, unsigned int seed = 1)
{
	std::string s(size, '\0');
	for (size_t i = 0; i < size; i++) {
		seed = seed * 1103515245 + 12345;
		s[i] = (char)(seed >> 16);
	}
	return s;
}

// A temporary regular file with the given content, removed with the object.
class temp_file {
public:
	explicit temp_file(const std::string &content)
	{
		char tmpl[] = "/tmp/istream-test.XXXXXX";
		int fd = mkstemp(tmpl);
		EXPECT_NE(fd, -1);
		path_ = tmpl;
		EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
		close(fd);
	}
	~temp_file() { unlink(path_.c_str()); }
	temp_file(const temp_file &) = delete;
	temp_file &operator=(const temp_file &) = delete;

	const char *path() const { return path_.c_str(); }
	int open_ro() const { return open(path_.c_str(), O_RDONLY); }

private:
	std::string path_;
};

// A pipe whose write end is fed by a child process with the given bytes,
// written in chunks of chunk_size, optionally after a delay. The read end
// belongs to the caller; the child is reaped with the object.
class pipe_feeder {
public:
	explicit pipe_feeder(const std::string &content, size_t chunk_size = 0,
			     unsigned int delay_msecs = 0)
	{
		int fds[2];
		EXPECT_EQ(pipe(fds), 0);
		pid_ = fork();
		if (pid_ == 0) {
			close(fds[0]);
			if (delay_msecs > 0)
				usleep(delay_msecs * 1000);
			size_t pos = 0;
			while (pos < content.size()) {
				size_t n = content.size() - pos;
				if (chunk_size != 0 && n > chunk_size)
					n = chunk_size;
				ssize_t ret = write(fds[1], content.data() + pos, n);
				if (ret < 0 && errno == EINTR)
					continue;
				if (ret <= 0)
					_exit(1);
				pos += ret;
			}
			_exit(0);
		}
		close(fds[1]);
		fd_ = fds[0];
	}
	~pipe_feeder()
	{
		if (fd_ != -1)
			close(fd_);
		int status;
		while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) ;
	}
	pipe_feeder(const pipe_feeder &) = delete;
	pipe_feeder &operator=(const pipe_feeder &) = delete;

	int fd() const { return fd_; }
	// The stream owns the descriptor from now on.
	int release()
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}

private:
	pid_t pid_;
	int fd_;
};

// Collects the messages logged through i_error() while it exists.
class log_capture {
public:
	log_capture()
	{
		current() = this;
		i_set_error_handler(handler);
	}
	~log_capture()
	{
		i_set_error_handler(NULL);
		current() = NULL;
	}
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;

	std::vector<std::string> errors;

private:
	static log_capture *&current()
	{
		static log_capture *cur = NULL;
		return cur;
	}
	static void handler(enum log_type type, const char *format, va_list args)
		ATTR_FORMAT(2, 0)
	{
		if (type != LOG_TYPE_ERROR)
			return;
		T_BEGIN {
			current()->errors.emplace_back(t_strdup_vprintf(format, args));
		} T_END;
	}
};

// One open descriptor of this process and what it refers to.
struct open_fd {
	int fd;
	std::string target;
};

// The open descriptors whose target starts with prefix.
inline std::vector<open_fd> open_fds_with_prefix(const std::string &prefix)
{
	std::vector<open_fd> result;
	DIR *dir = opendir("/proc/self/fd");
	if (dir == NULL)
		return result;
	int dir_fd = dirfd(dir);
	struct dirent *d;
	while ((d = readdir(dir)) != NULL) {
		if (d->d_name[0] == '.')
			continue;
		int fd = atoi(d->d_name);
		if (fd == dir_fd)
			continue;
		char target[PATH_MAX + 1];
		std::string link = std::string("/proc/self/fd/") + d->d_name;
		ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
		if (len < 0)
			continue;
		target[len] = '\0';
		if (strncmp(target, prefix.c_str(), prefix.size()) == 0)
			result.push_back(open_fd{fd, target});
	}
	closedir(dir);
	return result;
}

#endif
