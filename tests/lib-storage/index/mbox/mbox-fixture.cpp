// The mbox driver's test storage and its helpers.
#include "lib.h"
#include "lib-signals.h"
#include "mbox-lock.h"
#include "mbox-fixture.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Keeps mbox tests independent of the environment and of each other, and supplies the lock probe
// and the body escaping they compare against. The lock settings are reset after the variables are
// cleared and again at the end, so one test's values don't reach the next.
void MboxStorageTest::SetUp()
{
	static const char *const mbox_settings[] = {
		"MBOX_READ_LOCKS", "MBOX_WRITE_LOCKS", "MBOX_LOCK_TIMEOUT",
		"MBOX_DOTLOCK_CHANGE_TIMEOUT", "MBOX_DIRTY_SYNCS", "MBOX_VERY_DIRTY_SYNCS",
		"MBOX_LAZY_WRITES", "MBOX_MIN_INDEX_SIZE",
	};

	DriverStorageTest::SetUp();
	for (const char *name : mbox_settings)
		env.unset(name);
	mbox_lock_settings_reset();
	// as the program does: an alarm interrupts a lock wait
	lib_signals_ignore(SIGALRM, false);
}

void MboxStorageTest::TearDown()
{
	DriverStorageTest::TearDown();
	mbox_lock_settings_reset();
}

int MboxStorageTest::fcntl_lock_seen_by_other(const std::string &path)
{
	int pipefd[2];
	int type = -1;

	if (pipe(pipefd) < 0)
		return -1;
	// A process does not conflict with its own fcntl locks, and closing a descriptor of the file
	// would drop them, so a child has to look.
	pid_t pid = fork();
	if (pid == 0) {
		struct flock fl;
		int fd = open(path.c_str(), O_RDONLY);
		memset(&fl, 0, sizeof(fl));
		// Asking for a write lock meets both read and write locks.
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		int t = fd != -1 && fcntl(fd, F_GETLK, &fl) == 0 ? fl.l_type : -1;
		_exit(write(pipefd[1], &t, sizeof(t)) == sizeof(t) ? 0 : 1);
	}
	(void)close(pipefd[1]);
	if (read(pipefd[0], &type, sizeof(type)) != sizeof(type))
		type = -1;
	(void)close(pipefd[0]);
	(void)waitpid(pid, NULL, 0);
	return type;
}

std::string mbox_escape_from(const std::string &body)
{
	std::string out;
	size_t pos = 0;

	while (pos < body.size()) {
		size_t end = body.find('\n', pos);
		end = end == std::string::npos ? body.size() : end + 1;
		size_t q = pos;
		while (q < end && body[q] == '>')
			q++;
		// Quoted lines gain one more level: ">From x" becomes ">>From x".
		if (body.compare(q, 5, "From ") == 0)
			out += '>';
		out.append(body, pos, end - pos);
		pos = end;
	}
	return out;
}

std::string mbox_escape_from_body(const std::string &message)
{
	// The message must contain the blank line that ends its header.
	size_t body = message.find("\n\n") + 2;

	return message.substr(0, body) + mbox_escape_from(message.substr(body));
}
