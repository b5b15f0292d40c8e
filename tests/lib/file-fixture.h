// Test helpers for file-level code: a scratch directory, whole-file reads and writes,
// running a test body in a child process as an unprivileged user, or told to terminate.
#ifndef FILE_FIXTURE_H
#define FILE_FIXTURE_H

#include "lib.h"
#include "lib-signals.h"

#include <gtest/gtest.h>

#include <ftw.h>
#include <grp.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <thread>

// The user and group a permission test drops to.
constexpr uid_t TEST_UNPRIV_UID = 65534;
constexpr gid_t TEST_UNPRIV_GID = 65534;

// A fresh directory under /tmp, removed with everything in it.
class temp_dir {
public:
	temp_dir()
	{
		char tmpl[] = "/tmp/filtrun-test.XXXXXX";
		if (mkdtemp(tmpl) == NULL)
			ADD_FAILURE() << "mkdtemp() failed: " << strerror(errno);
		path_ = tmpl;
	}
	~temp_dir()
	{
		(void)nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
	}
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;

	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const
	{
		return path_ + "/" + name;
	}

private:
	static int remove_entry(const char *path, const struct stat *,
				int, struct FTW *)
	{
		(void)chmod(path, 0700);
		(void)remove(path);
		return 0;
	}
	std::string path_;
};

inline void write_file(const std::string &path, const std::string &content,
		       mode_t mode = 0600)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
	ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
	ASSERT_EQ(write(fd, content.data(), content.size()),
		  (ssize_t)content.size());
	close(fd);
}

inline std::string read_file(const std::string &path)
{
	std::string content;
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return "<missing>";
	char buf[8192];
	ssize_t ret;
	while ((ret = read(fd, buf, sizeof(buf))) > 0)
		content.append(buf, ret);
	close(fd);
	return content;
}

// Bytes that differ from position to position, so misplaced copies show.
inline std::string pattern_bytes(size_t size, unsigned int seed = 7)
{
	std::string s(size, '\0');
	for (size_t i = 0; i < size; i++)
		s[i] = (char)('a' + (i * 31 + i / 26 + seed) % 26);
	return s;
}

// Runs body in a child process, as the unprivileged user when asked; body
// returns the child's exit status, which is returned here (-1 when the child
// died or could not drop its privileges).
inline int run_in_child(const std::function<int()> &body, bool unprivileged)
{
	fflush(NULL);
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		if (unprivileged &&
		    (setgroups(0, NULL) < 0 || setgid(TEST_UNPRIV_GID) < 0 ||
		     setuid(TEST_UNPRIV_UID) < 0))
			_exit(255);
		_exit(body());
	}
	int status;
	if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) ||
	    WEXITSTATUS(status) == 255)
		return -1;
	return WEXITSTATUS(status);
}

inline int run_unprivileged(const std::function<int()> &body)
{
	return run_in_child(body, true);
}

// Runs wait in a child process that records a termination signal (SIGUSR1, leaving the test
// runner's own signals alone) arriving 300 ms into it; returns wait's result as run_in_child.
inline int run_killed_during(const std::function<int()> &wait)
{
	return run_in_child([&wait] {
		lib_signals_set_handler(SIGUSR1, false, lib_signals_kill_handler, NULL);
		lib_signals_init();
		pthread_t waiter = pthread_self();
		std::thread sender([waiter] {
			usleep(300000);
			pthread_kill(waiter, SIGUSR1);
		});
		int ret = wait();
		sender.join();
		return ret;
	}, false);
}

#endif
