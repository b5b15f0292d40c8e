// Raw message access: message files (absolute and relative), standard input from a pipe
// and from a regular file, leading From_ lines (also longer than one buffer), short and
// empty input, large piped input, and the fatal errors of missing and unreadable files.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "unlink-directory.h"
#include "mail-storage-private.h"
#include "mailbox-list-fs.h"
#include "raw-storage.h"
#include "mail-raw.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <string>

namespace {

class lib_environment : public ::testing::Environment {
public:
	void SetUp() override { lib_init(); }
};

::testing::Environment *const lib_env =
	::testing::AddGlobalTestEnvironment(new lib_environment);

}

class MailRawTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/filtrun-mailraw-XXXXXX";

		frame = t_push();
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		saved_stdin = dup(0);
		ioloop = io_loop_create();
		mail_storage_init();
		mailbox_list_register(&fs_mailbox_list);
		mail_storage_class_register(&raw_storage);
		mail_raw_init("tester");
	}
	void TearDown() override
	{
		mail_raw_deinit();
		mail_storage_class_unregister(&raw_storage);
		mailbox_list_unregister(&fs_mailbox_list);
		mail_storage_deinit();
		io_loop_destroy(&ioloop);
		dup2(saved_stdin, 0);
		close(saved_stdin);
		(void)unlink_directory(dir.c_str(), true);
		t_pop_check(&frame);
	}

	std::string write_file(const std::string &name, const std::string &text)
	{
		std::string path = dir + "/" + name;
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

		EXPECT_GE(fd, 0);
		EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
		close(fd);
		return path;
	}

	// Standard input becomes a pipe that a child process fills with text.
	void stdin_from_pipe(const std::string &text)
	{
		int fds[2];

		ASSERT_EQ(pipe(fds), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(fds[0]);
			size_t pos = 0;
			while (pos < text.size()) {
				ssize_t ret = write(fds[1], text.data() + pos, text.size() - pos);
				if (ret <= 0)
					_exit(1);
				pos += ret;
			}
			_exit(0);
		}
		close(fds[1]);
		dup2(fds[0], 0);
		close(fds[0]);
		writer = pid;
	}
	void wait_writer()
	{
		int status;

		if (writer > 0) {
			ASSERT_EQ(waitpid(writer, &status, 0), writer);
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
			writer = -1;
		}
	}
	void stdin_from_file(const std::string &text)
	{
		int fd = open(write_file("stdin", text).c_str(), O_RDONLY);

		ASSERT_GE(fd, 0);
		dup2(fd, 0);
		close(fd);
	}

	static std::string read_message(struct mail_raw *mailr)
	{
		struct istream *input;
		std::string text;
		const unsigned char *data;
		size_t size;

		EXPECT_EQ(mail_get_stream(mailr->mail, NULL, NULL, &input), 0);
		while (i_stream_read_data(input, &data, &size, 0) > 0) {
			text.append((const char *)data, size);
			i_stream_skip(input, size);
		}
		EXPECT_EQ(input->stream_errno, 0);
		return text;
	}
	static std::string special(struct mail_raw *mailr, enum mail_fetch_field field)
	{
		const char *value;

		EXPECT_EQ(mail_get_special(mailr->mail, field, &value), 0);
		return value;
	}
	// Open descriptors of this process on the standard input's spill files.
	static unsigned int spill_files_open()
	{
		unsigned int count = 0;
		DIR *d = opendir("/proc/self/fd");
		struct dirent *de;
		char target[PATH_MAX];

		while ((de = readdir(d)) != NULL) {
			std::string link = std::string("/proc/self/fd/") + de->d_name;
			ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
			if (len > 0) {
				target[len] = '\0';
				if (strncmp(target, "/tmp/pelmora.deliver.", 21) == 0)
					count++;
			}
		}
		closedir(d);
		return count;
	}

	// Runs fn in a child with standard error captured: its exit status and stderr.
	template <typename F>
	std::pair<int, std::string> run_fatal(F fn)
	{
		int fds[2];
		std::string output;
		char buf[1024];
		ssize_t ret;
		int status;

		EXPECT_EQ(pipe(fds), 0);
		pid_t pid = fork();
		if (pid == 0) {
			close(fds[0]);
			dup2(fds[1], 2);
			fn();
			_exit(0);
		}
		close(fds[1]);
		while ((ret = read(fds[0], buf, sizeof(buf))) > 0)
			output.append(buf, ret);
		close(fds[0]);
		EXPECT_EQ(waitpid(pid, &status, 0), pid);
		return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, output };
	}

	std::string dir;
	unsigned int frame = 0;
	int saved_stdin = -1;
	pid_t writer = -1;
	struct ioloop *ioloop = NULL;
};

static const std::string message =
	"From: Sender <sender@example.com>\n"
	"Subject: hello\n"
	"\n"
	"body line\n";

TEST_F(MailRawTest, AbsoluteFile)
{
	std::string path = write_file("msg.eml", message);
	struct utimbuf ut = { 1400000000, 1400000000 };
	ASSERT_EQ(utime(path.c_str(), &ut), 0);

	struct mail_raw *mailr = mail_raw_open_file(path.c_str());
	const char *value;
	time_t date;

	EXPECT_EQ(read_message(mailr), message);
	ASSERT_EQ(mail_get_first_header(mailr->mail, "Subject", &value), 1);
	EXPECT_STREQ(value, "hello");
	ASSERT_EQ(mail_get_received_date(mailr->mail, &date), 0);
	EXPECT_EQ(date, 1400000000);
	EXPECT_EQ(special(mailr, MAIL_FETCH_FROM_ENVELOPE), "MAILER-DAEMON");
	EXPECT_EQ(special(mailr, MAIL_FETCH_UIDL_FILE_NAME), path);
	mail_raw_close(mailr);
}

TEST_F(MailRawTest, RelativePathsAreRelativeToTheCurrentDirectory)
{
	char cwd[PATH_MAX];
	ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
	write_file("rel.eml", message);
	ASSERT_EQ(mkdir((dir + "/~").c_str(), 0700), 0);
	write_file("~/tilde.eml", "Subject: tilde\n\n");
	ASSERT_EQ(chdir(dir.c_str()), 0);

	const std::string up = "../" + dir.substr(dir.rfind('/') + 1) + "/rel.eml";
	const std::pair<std::string, std::string> cases[] = {
		{ "rel.eml", message },
		{ "./rel.eml", message },
		{ up, message },
		{ "~/tilde.eml", "Subject: tilde\n\n" },
	};
	for (const auto &c : cases) {
		struct mail_raw *mailr = mail_raw_open_file(c.first.c_str());
		EXPECT_EQ(read_message(mailr), c.second) << c.first;
		EXPECT_EQ(special(mailr, MAIL_FETCH_UIDL_FILE_NAME), dir + "/" + c.first);
		mail_raw_close(mailr);
	}
	ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(MailRawTest, StandardInputFromAPipeAndAFile)
{
	for (bool pipe_input : { true, false }) {
		for (const char *name : { "-", (const char *)NULL }) {
			if (pipe_input)
				stdin_from_pipe(message);
			else
				stdin_from_file(message);
			struct mail_raw *mailr = mail_raw_open_file(name);
			const char *value;

			EXPECT_EQ(read_message(mailr), message);
			// read again: the stream can seek back
			EXPECT_EQ(read_message(mailr), message);
			ASSERT_EQ(mail_get_first_header(mailr->mail, "From", &value), 1);
			EXPECT_STREQ(value, "Sender <sender@example.com>");
			EXPECT_EQ(special(mailr, MAIL_FETCH_FROM_ENVELOPE), "MAILER-DAEMON");
			EXPECT_EQ(special(mailr, MAIL_FETCH_UIDL_FILE_NAME), "");
			EXPECT_EQ(spill_files_open(), 0U);
			mail_raw_close(mailr);
			wait_writer();
		}
	}
}

TEST_F(MailRawTest, LeadingFromLine)
{
	const std::string long_sender = std::string(5000, 'x') + "@example.com";
	const struct {
		std::string input, message, sender;
		time_t received;
	} cases[] = {
		{ "From env@example.com  Thu Nov 14 22:13:20 2013\n" + message, message,
		  "env@example.com", 1384467200 },
		{ "From " + long_sender + "  Thu Nov 14 22:13:20 2013\n" + message, message,
		  long_sender, 1384467200 },
		// not parsable: cut off all the same
		{ "From nobody\n" + message, message, "MAILER-DAEMON", -2 },
		// at most five bytes are taken whole
		{ "From ", "From ", "MAILER-DAEMON", -2 },
		{ "", "", "MAILER-DAEMON", -2 },
	};

	for (const auto &c : cases) {
		for (bool pipe_input : { true, false }) {
			if (pipe_input)
				stdin_from_pipe(c.input);
			else
				stdin_from_file(c.input);
			struct mail_raw *mailr = mail_raw_open_file("-");
			time_t date;
			uoff_t size;

			EXPECT_EQ(read_message(mailr), c.message) << c.sender.substr(0, 20);
			EXPECT_EQ(special(mailr, MAIL_FETCH_FROM_ENVELOPE), c.sender);
			ASSERT_EQ(mail_get_received_date(mailr->mail, &date), 0);
			if (c.received != -2) {
				EXPECT_EQ(date, c.received);
			}
			ASSERT_EQ(mail_get_physical_size(mailr->mail, &size), 0);
			EXPECT_EQ(size, c.message.size());
			mail_raw_close(mailr);
			wait_writer();
		}
	}
}

TEST_F(MailRawTest, LargeInputThroughAPipeSpillsAndLeavesNothingBehind)
{
	std::string big = "Subject: big\n\n";
	const std::string line(99, 'a');
	while (big.size() < 50 * 1024 * 1024)
		big += line + "\n";

	stdin_from_pipe(big);
	struct mail_raw *mailr = mail_raw_open_file("-");
	EXPECT_EQ(read_message(mailr).size(), big.size());
	EXPECT_EQ(spill_files_open(), 1U);
	uoff_t size;
	ASSERT_EQ(mail_get_physical_size(mailr->mail, &size), 0);
	EXPECT_EQ(size, big.size());
	mail_raw_close(mailr);
	wait_writer();
	EXPECT_EQ(spill_files_open(), 0U);
}

TEST_F(MailRawTest, FatalErrorsNameTheirCause)
{
	std::string missing = dir + "/missing.eml";
	std::string unreadable = write_file("unreadable.eml", message);
	ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);

	const std::pair<std::string, std::string> cases[] = {
		{ missing, "Fatal: Can't open mail stream as raw: Mailbox doesn't exist: " + missing },
		{ unreadable, "Fatal: Can't open mail stream as raw: Permission denied" },
	};
	for (const auto &c : cases) {
		auto [status, output] = run_fatal([&]() {
			if (geteuid() == 0) {
				struct passwd *pw = getpwnam("nobody");
				if (pw == NULL || setgid(pw->pw_gid) < 0 || setuid(pw->pw_uid) < 0)
					_exit(2);
			}
			(void)mail_raw_open_file(c.first.c_str());
		});
		EXPECT_EQ(status, 89) << c.first;
		EXPECT_NE(output.find(c.second), std::string::npos) << output;
	}
}
