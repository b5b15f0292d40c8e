// Runs the real filtrun program (FILTRUN_PATH, set by the test's build) as a child process
// delivering one message into a mail location, for the end-to-end and concurrency tests.
#ifndef FILTRUN_PROCESS_H
#define FILTRUN_PROCESS_H

#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

// Standard output goes to /dev/null, standard error to err_path (or /dev/null); -1 when
// the fork fails.
inline pid_t filtrun_start(const std::string &location, const std::string &script,
			   const std::string &mail, const char *err_path = NULL)
{
	pid_t pid = fork();

	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		int err = err_path == NULL ? null :
			open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (null < 0 || err < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0)
			_exit(120);
		execl(FILTRUN_PATH, FILTRUN_PATH, "-l", location.c_str(), script.c_str(),
		      mail.c_str(), (char *)nullptr);
		_exit(122);
	}
	return pid;
}

// Whether one delivery ran to exit status 0.
inline bool filtrun_deliver(const std::string &location, const std::string &script,
			    const std::string &mail)
{
	pid_t pid = filtrun_start(location, script, mail);
	int status = 0;

	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
		WEXITSTATUS(status) == 0;
}

// A child process that delivers the mails one after another and exits with the number of
// deliveries that failed; -1 when the fork fails.
inline pid_t filtrun_deliver_in_child(const std::string &location, const std::string &script,
				      const std::vector<std::string> &mails)
{
	pid_t pid = fork();

	if (pid == 0) {
		int failed = 0;
		for (const std::string &mail : mails)
			failed += filtrun_deliver(location, script, mail) ? 0 : 1;
		_exit(failed);
	}
	return pid;
}

#endif
