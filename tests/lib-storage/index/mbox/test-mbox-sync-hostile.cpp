// Synchronising mbox files of hostile contents: whatever the file holds, the runs and the
// reads that force one end in the process, and the header bytes the driver does not own
// stay in the file as they were.
#include "lib.h"
#include "mbox-fixture.h"

#include <algorithm>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct hostile_case {
	const char *name;
	std::string file;
	// the messages the driver finds in the file, and bytes every run must keep
	unsigned int count;
	std::string kept;
};

// A literal's bytes, NULs included.
template <size_t N> std::string bytes(const char (&text)[N])
{
	return std::string(text, N - 1);
}

const hostile_case HOSTILE_CASES[] = {
	// NUL bytes in a header line of a message rewritten with the message after it,
	// which has no header end
	{ "nul_line_rewritten_with_run",
	  bytes("From  Sat Dec 26 21:00:00 2026\n\n"
		"From  Sat Dec 51 21:00:01 2026\n"
		"S\0\xb0\0\0\0 gt5\n\n"
		"From  Sat Dec 51 21:00:01 2026\n"), 3,
	  bytes("\nS\0\xb0\0\0\0 gt5\nX-UID: 2 ") },
	// NUL bytes in a header name ahead of the padding a header is updated in
	{ "nul_name_updated_in_place",
	  bytes("From  Sat Dec 26 21:00:00 2026\n"
		"X-IMAPbase: 1 0000000002\nX-UID: 1\n\n"
		"From  Sat Dec 26 21:00:01 2026\n"
		"A\0b: x\nX-UID: 2                         \n\nbody\n"), 2,
	  bytes("\nA\0b: x\nX-UID: 2") },
	// the last header runs to the end of the file in a driver header's name, without
	// its colon or with an empty value, after a message whose new header makes the
	// file grow
	{ "driver_header_name_at_end_of_file",
	  bytes("From  Sat Dec 26 21:00:00 2026\nSubject: one\n\nbody\n\n"
		"From  Sat Dec 26 21:00:01 2026\nX-UID: 2\nSubject: two\nX-Keywords"), 2,
	  bytes("\nSubject: two\nX-Keywords") },
	{ "empty_driver_header_at_end_of_file",
	  bytes("From  Sat Dec 26 21:00:00 2026\nSubject: one\n\nbody\n\n"
		"From  Sat Dec 26 21:00:01 2026\nX-UID: 2\nSubject: two\nX-Keywords:"), 2,
	  bytes("\nSubject: two\nX-Keywords:") },
};

class MboxSyncHostileTest : public MboxStorageTest,
			    public ::testing::WithParamInterface<hostile_case> {
protected:
	// Gives the file times of its own, so that the next look sees it changed by
	// another program whatever the clock's resolution.
	static bool touch_file(const std::string &path, time_t when)
	{
		struct timeval tv[2] = {{when, 0}, {when, 0}};
		return utimes(path.c_str(), tv) == 0;
	}

	// In a child: the first sync, a header digest fetch forcing another over the file
	// seen changed, and the message count of a new look; the child's exit code.
	int run_in_child()
	{
		pid_t pid = fork();
		if (pid == 0) {
			struct mailbox *box = open_box("INBOX", MAILBOX_OPEN_KEEP_RECENT);
			if (box == NULL || !touch_file(inbox_path(), 1000000000))
				_exit(10);
			sync_box(box);
			if (!touch_file(inbox_path(), 1000000000))
				_exit(11);

			struct mailbox_transaction_context *t =
				mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
			struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
			const char *value;
			mail_set_seq(mail, 1);
			(void)mail_get_special(mail, MAIL_FETCH_HEADER_MD5, &value);
			mail_free(&mail);
			(void)mailbox_transaction_commit(&t);
			(void)mailbox_close(&box);

			box = open_box();
			if (box == NULL)
				_exit(12);
			sync_box(box);
			struct mailbox_status status;
			mailbox_get_status(box, STATUS_MESSAGES, &status);
			(void)mailbox_close(&box);
			_exit(status.messages != GetParam().count ? 13 :
			      ::testing::Test::HasFailure() ? 14 : 0);
		}
		int status;
		if (pid < 0 || waitpid(pid, &status, 0) != pid)
			return -1;
		if (WIFSIGNALED(status))
			return 128 + WTERMSIG(status);
		return WEXITSTATUS(status);
	}
};

TEST_P(MboxSyncHostileTest, RunsEndAndForeignHeaderBytesStay)
{
	write_file(inbox_path(), GetParam().file);
	EXPECT_EQ(run_in_child(), 0);
	std::string text = read_file(inbox_path());
	EXPECT_NE(text.find(GetParam().kept), std::string::npos);
	// no room the file grew by is left unwritten
	EXPECT_EQ(std::count(text.begin(), text.end(), '\0'),
		  std::count(GetParam().file.begin(), GetParam().file.end(), '\0'));
}

INSTANTIATE_TEST_SUITE_P(Files, MboxSyncHostileTest, ::testing::ValuesIn(HOSTILE_CASES),
			 [](const ::testing::TestParamInfo<hostile_case> &info) {
				 return std::string(info.param.name);
			 });

}
