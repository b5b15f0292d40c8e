// The filtrun program run as a process: options and usage, verdicts and exit statuses,
// printed messages, message input, the binary cache, dumps and set-up failures.
#include <gtest/gtest.h>
#include "filtrun-process.h"
#include "mail-index.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char USAGE[] =
	"Usage: filtrun [-r <recipient address>][-s <envelope sender>]\n"
	"                  [-m <mailbox>][-d <dump filename>][-l <mail location>]\n"
	"                  <scriptfile> <mailfile>\n";

const char MESSAGE[] =
	"From: Alice <alice@example.org>\n"
	"To: bob@example.com\n"
	"Subject: Weekly report\n"
	"Message-ID: <1@example.org>\n"
	"\n"
	"The weekly figures are attached.\n";

const char VERDICT_OK[] = "Info: final result: success\n";
const char VERDICT_UTTER[] =
	"Info: final result: utter failure (caller please handle implicit keep!)\n";

struct run_result {
	int status;
	std::string out, err;
};

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << data;
}

// Standard output of a shell command that must succeed.
std::string command_output(const std::string &cmd)
{
	FILE *p = popen(cmd.c_str(), "r");
	EXPECT_NE(p, nullptr);
	std::string res;
	char buf[4096];
	size_t n;
	while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
		res.append(buf, n);
	EXPECT_EQ(p == nullptr ? -1 : pclose(p), 0);
	return res;
}

struct delivery_store;

class FiltrunTest : public ::testing::Test {
protected:
	std::string dir;

	// Runs every row of the delivery table into a fresh store of its own.
	void run_delivery_table(const delivery_store &store);
	// 32 processes of 50 deliveries each into the INBOX of location; subjects gives the
	// sorted Subject values an independent reader finds there.
	void run_concurrent_deliveries(const std::string &location,
				       const std::function<std::string()> &subjects);
	// 200 deliveries into location, each killed at a random point.
	void run_killed_deliveries(const std::string &location,
				   const std::function<std::vector<std::string>()> &files,
				   const std::function<std::string(const std::string &ref)> &counts);

	void SetUp() override
	{
		char tmpl[] = "/tmp/filtrun-test-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	}
	void TearDown() override
	{
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	std::string path(const std::string &name) const { return dir + "/" + name; }

	std::string script(const std::string &name, const std::string &text) const
	{
		write_file(path(name), text);
		return path(name);
	}

	// Runs filtrun with args in dir; stdin_path names the file on standard input ("" for
	// /dev/null), as_user runs it under that user's ids, fsize_limit (bytes, 0 none) is its
	// RLIMIT_FSIZE.
	run_result run(const std::vector<std::string> &args, const std::string &stdin_path = "",
		       const char *as_user = nullptr, rlim_t fsize_limit = 0) const
	{
		std::string out = path(".stdout"), err = path(".stderr");
		pid_t pid = fork();
		if (pid == 0) {
			int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
			int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
			int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
			if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 ||
			    dup2(e, 2) < 0 || chdir(dir.c_str()) < 0)
				_exit(120);
			if (as_user != nullptr) {
				struct passwd *pw = getpwnam(as_user);
				if (pw == nullptr || setgid(pw->pw_gid) < 0 || setuid(pw->pw_uid) < 0)
					_exit(121);
			}
			struct rlimit fsize = {fsize_limit, fsize_limit};
			if (fsize_limit != 0 && setrlimit(RLIMIT_FSIZE, &fsize) < 0)
				_exit(123);
			std::vector<char *> argv{const_cast<char *>(FILTRUN_PATH)};
			for (const auto &a : args)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(nullptr);
			execv(FILTRUN_PATH, argv.data());
			_exit(122);
		}
		int status = 0;
		EXPECT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status));
		return {WEXITSTATUS(status), read_file(out), read_file(err)};
	}

	// What Python's email package reads from a printed message:
	// "From|To|Subject|content type|body", the body of a multipart message being the
	// content types of its parts.
	std::string python_parse(const std::string &message) const
	{
		write_file(path(".msg"), message);
		std::string cmd = "python3 -c 'import sys,email,email.policy;"
				  "m=email.message_from_binary_file(open(sys.argv[1],\"rb\"),"
				  "policy=email.policy.default);"
				  "b=\",\".join(p.get_content_type() for p in m.iter_parts()) "
				  "if m.is_multipart() else m.get_content();"
				  "sys.stdout.write(\"%s|%s|%s|%s|%s\"%(m[\"From\"],m[\"To\"],"
				  "m[\"Subject\"],m.get_content_type(),b))' '" + path(".msg") + "'";
		return command_output(cmd);
	}
};

// The messages printed between "START MESSAGE:" and "END MESSAGE".
std::vector<std::string> printed_messages(const std::string &out)
{
	std::vector<std::string> msgs;
	const std::string start = "\nSTART MESSAGE:\n", end = "END MESSAGE\n\n";
	size_t pos = 0;
	while ((pos = out.find(start, pos)) != std::string::npos) {
		size_t b = pos + start.size(), e = out.find(end, b);
		if (e == std::string::npos)
			break;
		msgs.push_back(out.substr(b, e - b));
		pos = e + end.size();
	}
	return msgs;
}

struct usage_case {
	std::vector<std::string> args;
	bool usage;
	const char *fatal;
};

TEST_F(FiltrunTest, UsageErrorsAreFatalWithTheUsageText)
{
	const usage_case cases[] = {
		{{}, true, "Fatal: Missing <scriptfile> argument\n"},
		{{"a.sieve"}, true, "Fatal: Missing <mailfile> argument\n"},
		{{"a", "b", "c"}, true, "Fatal: Unknown argument: c\n"},
		{{"a", "b", "-d"}, false, "Fatal: Missing -d argument\n"},
		{{"-r"}, false, "Fatal: Missing -r argument\n"},
		{{"-s"}, false, "Fatal: Missing -s argument\n"},
		{{"-m"}, false, "Fatal: Missing -m argument\n"},
		{{"-l"}, false, "Fatal: Missing -l argument\n"},
		// Only whole arguments are options.
		{{"-rx", "b", "-x"}, true, "Fatal: Unknown argument: -x\n"},
		{{"-", "-", "-"}, true, "Fatal: Unknown argument: -\n"},
	};
	for (const auto &c : cases) {
		run_result r = run(c.args);
		SCOPED_TRACE(c.fatal);
		EXPECT_EQ(r.status, 89);
		EXPECT_EQ(r.out, c.usage ? USAGE : "");
		EXPECT_EQ(r.err, c.fatal);
	}
}

struct verdict_case {
	const char *script;
	std::vector<std::string> options;
	int status;
	const char *verdict;
	size_t printed;
};

// Without a mail store every store fails, the implicit keep included.
TEST_F(FiltrunTest, VerdictsAndExitStatusesWithoutAMailStore)
{
	write_file(path("msg.eml"), MESSAGE);
	const verdict_case cases[] = {
		{"keep;\n", {}, 75, VERDICT_UTTER, 0},
		{"", {"-m", "Other"}, 75, VERDICT_UTTER, 0},
		{"discard;\n", {}, 0, VERDICT_OK, 0},
		{"if header :contains \"subject\" \"report\" { discard; stop; }\nkeep;\n", {}, 0,
		 VERDICT_OK, 0},
		{"if size :over 10 { discard; stop; }\nkeep;\n", {}, 0, VERDICT_OK, 0},
		{"if address :is :domain \"from\" \"example.net\" { discard; }\n", {}, 75,
		 VERDICT_UTTER, 0},
		{"if exists \"x-none\" { discard; } else { redirect \"c@example.net\"; }\n", {}, 0,
		 VERDICT_OK, 1},
		// A failed keep takes the whole result with it: nothing is sent.
		{"redirect \"c@example.net\";\nkeep;\n", {}, 75, VERDICT_UTTER, 0},
		{"redirect \"c@example.net\";\nredirect \"d@example.net\";\n", {}, 0, VERDICT_OK, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.script);
		std::vector<std::string> args = c.options;
		args.push_back(script("s.sieve", c.script));
		args.push_back("msg.eml");
		run_result r = run(args);
		EXPECT_EQ(r.status, c.status);
		ASSERT_GE(r.err.size(), strlen(c.verdict));
		EXPECT_EQ(r.err.substr(r.err.size() - strlen(c.verdict)), c.verdict);
		EXPECT_EQ(printed_messages(r.out).size(), c.printed);
	}
}

TEST_F(FiltrunTest, RedirectPrintsTheMessageFromTheEnvelopeSender)
{
	write_file(path("msg.eml"), MESSAGE);
	std::string s = script("r.sieve", "redirect \"carol@example.net\";\n");
	struct {
		std::vector<std::string> args;
		const char *log;
	} cases[] = {
		// The envelope from the headers: To and From.
		{{s, "msg.eml"}, "Info: sending mesage from <Alice <alice@example.org>> to "
				 "<carol@example.net>:\n"},
		{{"-s", "s@example.com", "-r", "r@example.com", s, "msg.eml"},
		 "Info: sending mesage from <s@example.com> to <carol@example.net>:\n"},
		{{s, "-s", "", "msg.eml"}, "Info: sending mesage from <> to <carol@example.net>:\n"},
	};
	for (const auto &c : cases) {
		run_result r = run(c.args);
		SCOPED_TRACE(c.log);
		EXPECT_EQ(r.status, 0);
		EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
		EXPECT_TRUE(r.out.rfind("\nSTART MESSAGE:\n", 0) == 0) << r.out;
		std::vector<std::string> msgs = printed_messages(r.out);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(msgs[0], MESSAGE);
		EXPECT_EQ(python_parse(msgs[0]), "Alice <alice@example.org>|bob@example.com|"
						 "Weekly report|text/plain|The weekly figures are attached.\n");
	}
}

TEST_F(FiltrunTest, EnvelopeHeaderValuesAreLoggedSanitized)
{
	write_file(path("msg.eml"), std::string("Return-path: <a\001b@example.org>\n") + MESSAGE);
	run_result r = run({script("d.sieve", "discard;\n"), "msg.eml"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err.find('\001'), std::string::npos);
	EXPECT_NE(r.err.find("Info: envelope from Return-path: <a?b@example.org>\n"),
		  std::string::npos) << r.err;
}

// Standard input from a file and from a pipe, with and without a leading From_ line; the
// line is cut off and the envelope sender still comes from the headers.
TEST_F(FiltrunTest, MessageOnStandardInput)
{
	std::string s = script("r.sieve", "redirect \"carol@example.net\";\n");
	const std::string from_line = "From someone@example.com Mon Dec 21 10:00:00 2026\n";
	for (const std::string &prefix : {std::string(), from_line}) {
		write_file(path("in.eml"), prefix + MESSAGE);
		run_result r = run({s, "-"}, path("in.eml"));
		EXPECT_EQ(r.status, 0);
		std::vector<std::string> msgs = printed_messages(r.out);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(msgs[0], MESSAGE);
		EXPECT_NE(r.err.find("sending mesage from <Alice <alice@example.org>>"),
			  std::string::npos);

		std::string cmd = "cat '" + path("in.eml") + "' | '" FILTRUN_PATH "' '" + s +
				  "' - > '" + path("pipe.out") + "' 2>/dev/null";
		EXPECT_EQ(system(cmd.c_str()), 0);
		msgs = printed_messages(read_file(path("pipe.out")));
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(msgs[0], MESSAGE);
	}
}

TEST_F(FiltrunTest, MessageFileByAbsoluteAndRelativePath)
{
	ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
	write_file(path("sub/msg.eml"), MESSAGE);
	std::string s = script("r.sieve", "redirect \"carol@example.net\";\n");
	for (const std::string &m : {path("sub/msg.eml"), std::string("sub/msg.eml"),
				     std::string("./sub/../sub/msg.eml")}) {
		run_result r = run({s, m});
		SCOPED_TRACE(m);
		EXPECT_EQ(r.status, 0);
		std::vector<std::string> msgs = printed_messages(r.out);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(msgs[0], MESSAGE);
	}
}

TEST_F(FiltrunTest, MissingOrUnreadableMessageFileIsFatal)
{
	std::string s = script("d.sieve", "discard;\n");
	run_result r = run({s, "none.eml"});
	EXPECT_EQ(r.status, 89);
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find("Fatal: Can't open mail stream as raw: Mailbox doesn't exist"),
		  std::string::npos) << r.err;

	write_file(path("secret.eml"), MESSAGE);
	ASSERT_EQ(chmod(path("secret.eml").c_str(), 0600), 0);
	// The unprivileged run needs its binary ready and readable.
	ASSERT_EQ(run({s, "secret.eml"}).status, 0);
	ASSERT_EQ(chmod(path("d.svbin").c_str(), 0644), 0);
	r = run({s, "secret.eml"}, "", "nobody");
	EXPECT_EQ(r.status, 89);
	EXPECT_NE(r.err.find("Fatal: "), std::string::npos);
	EXPECT_EQ(r.err.find("final result"), std::string::npos) << r.err;
}

TEST_F(FiltrunTest, ScriptErrorsAreFatalBeforeTheMessageIsRead)
{
	struct {
		const char *script;
		const char *err;
	} cases[] = {
		{nullptr, "none: error: sieve script does not exist.\n"
			  "Fatal: Failed to compile sieve script\n\n"},
		{"if true {\n  discard;\n}\nkeep\n",
		 "line 5: error: expected end of command ';' or the beginning of a compound "
		 "block '{', but found end of file.\n"
		 "error: parse failed.\n"
		 "Fatal: Failed to compile sieve script\n\n"},
		{"frobnicate;\n", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.script == nullptr ? "missing" : c.script);
		std::string s = c.script == nullptr ? path("none.sieve") : script("s.sieve", c.script);
		// The message file does not exist either: the script fails first.
		run_result r = run({s, "none.eml"});
		EXPECT_EQ(r.status, 89);
		EXPECT_EQ(r.out, "");
		if (c.err != nullptr)
			EXPECT_EQ(r.err, c.err);
		else
			EXPECT_NE(r.err.find("Fatal: Failed to compile sieve script\n"),
				  std::string::npos) << r.err;
		struct stat st;
		EXPECT_NE(stat(path("s.svbin").c_str(), &st), 0);
	}
}

TEST_F(FiltrunTest, BinaryCache)
{
	write_file(path("msg.eml"), MESSAGE);
	std::string s = script("c.sieve", "redirect \"carol@example.net\";\n");
	std::string bin = path("c.svbin");
	struct stat st1, st2;
	struct timeval tv[2];

	// A script saved in the same second as its binary would look as new as the binary.
	tv[0].tv_sec = tv[1].tv_sec = time(nullptr) - 100;
	tv[0].tv_usec = tv[1].tv_usec = 0;
	ASSERT_EQ(utimes(s.c_str(), tv), 0);
	ASSERT_EQ(run({s, "msg.eml"}).status, 0);
	ASSERT_EQ(stat(bin.c_str(), &st1), 0);
	// Up to date: loaded, not rewritten.
	ASSERT_EQ(run({s, "msg.eml"}).status, 0);
	ASSERT_EQ(stat(bin.c_str(), &st2), 0);
	EXPECT_EQ(st1.st_ino, st2.st_ino);
	EXPECT_EQ(st1.st_mtim.tv_sec, st2.st_mtim.tv_sec);
	EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);

	// A script newer than its binary is compiled again.
	tv[0].tv_sec = tv[1].tv_sec = st1.st_mtim.tv_sec + 100;
	tv[0].tv_usec = tv[1].tv_usec = 0;
	write_file(s, "redirect \"dave@example.net\";\n");
	ASSERT_EQ(utimes(s.c_str(), tv), 0);
	run_result r = run({s, "msg.eml"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.err.find("to <dave@example.net>"), std::string::npos) << r.err;
	ASSERT_EQ(stat(bin.c_str(), &st2), 0);
	EXPECT_TRUE(st1.st_ino != st2.st_ino || st1.st_mtim.tv_sec != st2.st_mtim.tv_sec ||
		    st1.st_mtim.tv_nsec != st2.st_mtim.tv_nsec);

	// A damaged binary newer than its script never loses the message.
	struct timeval newer[2] = {tv[0], tv[1]};
	newer[0].tv_sec = newer[1].tv_sec = tv[0].tv_sec + 50;
	for (const std::string &junk : {std::string("garbage"), read_file(bin).substr(0, 20)}) {
		write_file(bin, junk);
		ASSERT_EQ(utimes(bin.c_str(), newer), 0);
		r = run({s, "msg.eml"});
		SCOPED_TRACE(r.err);
		std::vector<std::string> msgs = printed_messages(r.out);
		if (r.status == 0) {
			ASSERT_EQ(msgs.size(), 1u);
			EXPECT_EQ(msgs[0], MESSAGE);
		} else {
			EXPECT_EQ(r.status, 75);
			EXPECT_NE(r.err.find("Info: corrupt binary deleted.\n" +
					     std::string(VERDICT_UTTER)), std::string::npos);
		}
		r = run({s, "msg.eml"});
		EXPECT_EQ(r.status, 0);
		msgs = printed_messages(r.out);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(msgs[0], MESSAGE);
	}

	// A binary that loads but holds an unknown operation fails at run time: it is deleted,
	// nothing is done and the caller is told to retry; the next run compiles it again.
	std::string code = read_file(bin);
	size_t at = code.find("dave@example.net");
	ASSERT_NE(at, std::string::npos);
	ASSERT_GE(at, 4u);
	code[at - 4] = '\xff';
	write_file(bin, code);
	ASSERT_EQ(utimes(bin.c_str(), newer), 0);
	r = run({s, "msg.eml"});
	EXPECT_EQ(r.status, 75);
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find("Info: corrupt binary deleted.\n" + std::string(VERDICT_UTTER)),
		  std::string::npos) << r.err;
	EXPECT_NE(stat(bin.c_str(), &st2), 0);
	r = run({s, "msg.eml"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(printed_messages(r.out).size(), 1u);
	EXPECT_EQ(stat(bin.c_str(), &st2), 0);
}

TEST_F(FiltrunTest, DumpToAFileAndToStandardOutput)
{
	write_file(path("msg.eml"), MESSAGE);
	std::string s = script("d.sieve", "discard;\n");
	run_result r = run({"-d", "dump.txt", s, "msg.eml"});
	EXPECT_EQ(r.status, 0);
	std::string dump = read_file(path("dump.txt"));
	EXPECT_NE(dump.find("DISCARD"), std::string::npos) << dump;
	struct stat st;
	ASSERT_EQ(stat(path("dump.txt").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	r = run({s, "msg.eml", "-d", "-"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, dump);

	r = run({"-d", path("nodir/dump.txt"), s, "msg.eml"});
	EXPECT_EQ(r.status, 89);
	EXPECT_EQ(r.err.rfind("Fatal: failed to open dump-file for writing: "), 0u) << r.err;
}

struct reply_case {
	const char *script;
	int status;
	const char *log;
	const char *parsed;
};

// Replies the extensions send: printed complete, from the right sender, and readable.
TEST_F(FiltrunTest, RejectAndVacationRepliesArePrintedMessages)
{
	write_file(path("msg.eml"), MESSAGE);
	const reply_case cases[] = {
		{"require \"reject\";\nreject \"go away\";\n", 0,
		 "msgid=<1@example.org>: info: rejected.\n",
		 "Mail Delivery Subsystem <postmaster@localhost.localdomain>|alice@example.org|"
		 "Automatically rejected mail|multipart/report|"
		 "text/plain,message/disposition-notification,message/rfc822"},
		// Without a mail store the keep that goes with vacation fails.
		{"require \"vacation\";\nvacation :subject \"Away\" \"I am away\";\n", 75,
		 "msgid=<1@example.org>: info: sent vacation response to <alice@example.org>.\n",
		 "bob@example.com|alice@example.org|Away|text/plain|I am away\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.script);
		run_result r = run({"-s", "alice@example.org", "-r", "bob@example.com",
				    script("s.sieve", c.script), "msg.eml"});
		EXPECT_EQ(r.status, c.status);
		EXPECT_NE(r.err.find("Info: sending mesage from <> to <alice@example.org>:\n"),
			  std::string::npos) << r.err;
		EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
		std::vector<std::string> msgs = printed_messages(r.out);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(python_parse(msgs[0]), c.parsed);
	}
	// Bounces and system addresses never get a vacation reply.
	const struct {
		const char *sender, *log;
	} refusals[] = {
		{"", "discarded vacation reply to <>"},
		{"MAILER-DAEMON@example.org",
		 "not sending vacation response to system address <MAILER-DAEMON@example.org>"},
	};
	for (const auto &c : refusals) {
		SCOPED_TRACE(c.sender);
		run_result r = run({"-s", c.sender, "-r", "bob@example.com",
				    script("v.sieve", "require \"vacation\";\nvacation \"away\";\n"),
				    "msg.eml"});
		EXPECT_EQ(r.out, "");
		EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
	}
	// A sender taken from the From header as it stands is no address to reply to.
	run_result r = run({script("s.sieve", "require \"reject\";\nreject \"no\";\n"), "msg.eml"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find("discarded reject to unparsable sender <Alice <alice@example.org>>."),
		  std::string::npos) << r.err;
}

// Python's mailbox module over path: prelude sets ms (every message's bytes) and subjects
// (their Subject values); the number of messages and how many equal the file ref byte for
// byte ("count identical"), or the sorted subjects joined when ref is empty.
std::string python_mailbox_summary(const std::string &prelude, const std::string &path,
				   const std::string &ref)
{
	std::string cmd = "python3 -c 'import sys,os,mailbox\n" + prelude +
			  "ref=open(sys.argv[2],\"rb\").read() if sys.argv[2] else None\n"
			  "print(len(ms),sum(m==ref for m in ms)) if ref is not None else "
			  "print(\",\".join(sorted(subjects)))' '" + path + "' '" + ref + "'";
	std::string res = command_output(cmd);
	while (!res.empty() && res.back() == '\n')
		res.pop_back();
	return res;
}

// What Python's mailbox module reads from a maildir: the number of messages, and how many
// of them equal the reference file byte for byte ("count identical"), or the sorted
// Subject values when ref is empty.
std::string python_maildir(const std::string &maildir, const std::string &ref)
{
	return python_mailbox_summary("md=mailbox.Maildir(sys.argv[1],factory=None,create=False)\n"
				      "ms=[md.get_bytes(k) for k in md.keys()]\n"
				      "subjects=[str(md[k][\"Subject\"]) for k in md.keys()]\n",
				      maildir, ref);
}

struct delivery_case {
	const char *script;
	std::vector<std::string> options;
	bool from_line;
	const char *verdict;
	// "count identical" of the copies in INBOX and in Reports after two runs.
	const char *inbox, *reports;
};

const char VERDICT_KEEP_RESOLVED[] = "Info: final result: failed; resolved with successful "
				     "implicit keep\n";

// The delivery table every store is run through.
const std::vector<delivery_case> &delivery_cases()
{
	static const std::string long_folder =
		"require \"fileinto\";\nfileinto \"" + std::string(300, 'f') + "\";\n";
	static const std::vector<delivery_case> cases = {
		{"keep;\n", {}, false, VERDICT_OK, "2 2", "0 0"},
		{"", {}, false, VERDICT_OK, "2 2", "0 0"},
		// -m leaves the default mailbox alone.
		{"", {"-m", "Reports"}, false, VERDICT_OK, "2 2", "0 0"},
		// The From_ line of standard input is not part of the stored message.
		{"keep;\n", {}, true, VERDICT_OK, "2 2", "0 0"},
		{"discard;\n", {}, false, VERDICT_OK, "0 0", "0 0"},
		{"keep;\nkeep;\n", {}, false, VERDICT_OK, "2 2", "0 0"},
		{"if header :is \"to\" \"bob@example.com\" { keep; stop; }\ndiscard;\n", {}, false,
		 VERDICT_OK, "2 2", "0 0"},
		{"if size :under 10 { keep; stop; }\ndiscard;\n", {}, false, VERDICT_OK, "0 0",
		 "0 0"},
		{"require \"fileinto\";\nfileinto \"Reports\";\n", {}, false, VERDICT_OK, "0 0",
		 "2 2"},
		{"require \"fileinto\";\nfileinto \"Reports\";\nkeep;\n", {}, true, VERDICT_OK, "2 2",
		 "2 2"},
		{"require [\"fileinto\", \"envelope\"];\n"
		 "if envelope :is \"from\" \"s@example.org\" { fileinto \"Reports\"; }\n",
		 {"-s", "s@example.org"}, false, VERDICT_OK, "0 0", "2 2"},
		// Names that climb out of the maildir are refused; the implicit keep takes over.
		{"require \"fileinto\";\nfileinto \"../evil\";\n", {}, false, VERDICT_KEEP_RESOLVED, "2 2",
		 "0 0"},
		{"require \"fileinto\";\nfileinto \"Reports/../../evil\";\n", {}, false,
		 VERDICT_KEEP_RESOLVED, "2 2", "0 0"},
		{"require \"fileinto\";\nfileinto \"Missing\";\n", {}, false, VERDICT_KEEP_RESOLVED, "2 2",
		 "0 0"},
		// A NUL must not cut the name down to an existing folder.
		{"require [\"fileinto\", \"encoded-character\"];\nfileinto \"Reports${hex:00}x\";\n",
		 {}, false, VERDICT_KEEP_RESOLVED, "2 2", "0 0"},
		// No folder has a name longer than a file name can be.
		{long_folder.c_str(), {}, false, VERDICT_KEEP_RESOLVED, "2 2", "0 0"},
		// A folder name built from the message.
		{"require [\"fileinto\", \"variables\"];\n"
		 "if header :matches \"subject\" \"Weekly *\" { set :upperfirst \"box\" \"${1}s\"; }\n"
		 "fileinto \"${box}\";\n",
		 {}, false, VERDICT_OK, "0 0", "2 2"},
		{"require [\"fileinto\", \"variables\"];\nset \"up\" \"..\";\n"
		 "fileinto \"${up}/evil\";\n",
		 {}, false, VERDICT_KEEP_RESOLVED, "2 2", "0 0"},
		// The included script is found in SIEVE_DIR.
		{"require \"include\";\ninclude :personal \"sub\";\n", {}, false, VERDICT_OK,
		 "0 0", "2 2"},
		{"require \"copy\";\nredirect :copy \"carol@example.net\";\n", {}, false,
		 VERDICT_OK, "2 2", "0 0"},
		{"require \"imap4flags\";\naddflag \"\\\\Seen\";\n", {}, false, VERDICT_OK,
		 "2 2", "0 0"},
	};
	return cases;
}

const char FROM_LINE[] = "From someone@example.com Mon Dec 21 10:00:00 2026\n";

// A store the delivery table runs against: how a fresh one (with a "Reports" folder) is
// made below base, its location, and Python's "count identical" of a folder of it.
struct delivery_store {
	std::function<void(const std::string &base)> make;
	std::function<std::string(const std::string &base)> location;
	std::function<std::string(const std::string &base, const std::string &folder,
				  const std::string &ref)> read;
};

void FiltrunTest::run_delivery_table(const delivery_store &store)
{
	write_file(path("ref.eml"), MESSAGE);
	const std::string from_line = FROM_LINE;
	const std::vector<delivery_case> &cases = delivery_cases();
	write_file(path("sub.sieve"), "require \"fileinto\";\nfileinto \"Reports\";\n");
	ASSERT_EQ(setenv("SIEVE_DIR", dir.c_str(), 1), 0);
	int row = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.script);
		std::string base = path("Store" + std::to_string(row++));
		store.make(base);
		std::string s = script("s.sieve", c.script);
		write_file(path("in.eml"), (c.from_line ? from_line : "") + MESSAGE);
		std::vector<std::string> args = c.options;
		args.insert(args.end(), {"-l", store.location(base), s, c.from_line ? "-" : "in.eml"});
		for (int i = 0; i < 2; i++) {
			run_result r = run(args, c.from_line ? path("in.eml") : "");
			EXPECT_EQ(r.status, 0);
			ASSERT_GE(r.err.size(), strlen(c.verdict));
			EXPECT_EQ(r.err.substr(r.err.size() - strlen(c.verdict)), c.verdict) << r.err;
			EXPECT_EQ(r.err.find("Error: "), std::string::npos) << r.err;
		}
		EXPECT_EQ(store.read(base, "", path("ref.eml")), c.inbox);
		EXPECT_EQ(store.read(base, "Reports", path("ref.eml")), c.reports);
		struct stat st;
		EXPECT_NE(stat(path("evil").c_str(), &st), 0);
		// the program keeps no mailbox list index
		EXPECT_EQ(command_output("find '" + base + "' -name 'pelmora.mailbox.list*'"), "");
	}
	unsetenv("SIEVE_DIR");
}

// Deliveries into a maildir, each read back by Python's mailbox module.
TEST_F(FiltrunTest, DeliveryIntoMaildir)
{
	run_delivery_table({
		[](const std::string &md) {
			for (const char *sub : {"", "/cur", "/new", "/tmp", "/.Reports",
						"/.Reports/cur", "/.Reports/new", "/.Reports/tmp"})
				ASSERT_EQ(mkdir((md + sub).c_str(), 0700), 0);
		},
		[](const std::string &md) { return "maildir:" + md; },
		[](const std::string &md, const std::string &folder, const std::string &ref) {
			return python_maildir(folder.empty() ? md : md + "/." + folder, ref);
		},
	});
}

// A sender controls header lengths, and a pipe is how a mail transfer agent calls the
// program: a header line longer than the pipe's in-memory buffer is stored whole.
TEST_F(FiltrunTest, LongHeaderLineFromAPipe)
{
	std::string s = script("k.sieve", "keep;\n");
	for (size_t len : {131072, 131073, 300000}) {
		SCOPED_TRACE(len);
		std::string md = path("Maildir" + std::to_string(len));
		for (const char *sub : {"", "/cur", "/new", "/tmp"})
			ASSERT_EQ(mkdir((md + sub).c_str(), 0700), 0);
		write_file(path("long.eml"), "From: a@example.org\nX-Long: " + std::string(len, 'x') +
			   "\nSubject: long\n\nbody\n");
		std::string cmd = "cat '" + path("long.eml") + "' | '" FILTRUN_PATH "' -l 'maildir:" +
				  md + "' '" + s + "' - >/dev/null 2>'" + path("long.err") + "'";
		EXPECT_EQ(system(cmd.c_str()), 0) << read_file(path("long.err"));
		EXPECT_EQ(python_maildir(md, path("long.eml")), "1 1");
	}
}

// What Python's mailbox module reads from an mbox file, the same as python_maildir gives
// for a maildir; the driver's own headers are no part of a message. A missing file holds
// no messages.
std::string python_mbox(const std::string &file, const std::string &ref)
{
	return python_mailbox_summary(
		"drop={b\"status\",b\"x-status\",b\"x-keywords\",b\"x-uid\",b\"x-imapbase\","
		"b\"x-imap\",b\"content-length\"}\n"
		"def strip(raw):\n"
		" hdr,sep,body=raw.partition(b\"\\n\\n\")\n"
		" kept,skip=[],False\n"
		" for l in hdr.split(b\"\\n\"):\n"
		"  if l[:1] not in (b\" \",b\"\\t\"):\n"
		"   skip=l.split(b\":\",1)[0].strip().lower() in drop\n"
		"  if not skip: kept.append(l)\n"
		" return b\"\\n\".join(kept)+sep+body\n"
		"mb=mailbox.mbox(sys.argv[1],create=False) if os.path.exists(sys.argv[1]) "
		"else {}\n"
		"ms=[strip(mb.get_bytes(k)) for k in mb.keys()]\n"
		"subjects=[str(mb[k][\"Subject\"]) for k in mb.keys()]\n",
		file, ref);
}

// The same deliveries into mbox files: INBOX is "inbox" in the root, Reports a file
// beside it.
TEST_F(FiltrunTest, DeliveryIntoMbox)
{
	run_delivery_table({
		[](const std::string &root) {
			ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
			write_file(root + "/Reports", "");
		},
		[](const std::string &root) { return "mbox:" + root; },
		[](const std::string &root, const std::string &folder, const std::string &ref) {
			return python_mbox(root + "/" + (folder.empty() ? "inbox" : folder), ref);
		},
	});
}

// What Python reads from a nyrel mailbox directory, the same as python_maildir gives for a
// maildir: each "<uid>." file is one message, stored with CR LF line ends. A missing
// directory holds no messages.
std::string python_nyrel(const std::string &dir, const std::string &ref)
{
	return python_mailbox_summary(
		"import email\n"
		"d=sys.argv[1]\n"
		"names=[n for n in os.listdir(d) if n.endswith(\".\") and n[:-1].isdigit()] "
		"if os.path.isdir(d) else []\n"
		"ms=[open(os.path.join(d,n),\"rb\").read().replace(b\"\\r\\n\",b\"\\n\") "
		"for n in names]\n"
		"subjects=[str(email.message_from_bytes(m)[\"Subject\"]) for m in ms]\n",
		dir, ref);
}

// The same deliveries into nyrel mailboxes: INBOX and Reports are directories of the root.
TEST_F(FiltrunTest, DeliveryIntoNyrel)
{
	run_delivery_table({
		[](const std::string &root) {
			ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
			ASSERT_EQ(mkdir((root + "/Reports").c_str(), 0700), 0);
		},
		[](const std::string &root) { return "nyrel:" + root; },
		[](const std::string &root, const std::string &folder, const std::string &ref) {
			return python_nyrel(root + "/" + (folder.empty() ? "INBOX" : folder), ref);
		},
	});
}

// What an independent reader written from the file format finds in a skiv mailbox
// directory: the body of every "u." file (its header line, the 30-byte message header with
// the body size, the body), as python_maildir gives for a maildir. A missing directory
// holds no messages.
std::string python_skiv(const std::string &mail_dir, const std::string &ref)
{
	return python_mailbox_summary(
		"import email\n"
		"def body(p):\n"
		" d=open(p,\"rb\").read()\n"
		" hs=d.index(b\"\\n\")+1\n"
		" f=dict((x[:1],x[1:]) for x in d[2:hs-1].split(b\" \"))\n"
		" m=int(f[b\"M\"],16)\n"
		" n=int(d[hs+13:hs+29],16)\n"
		" return d[hs+m:hs+m+n]\n"
		"d=sys.argv[1]\n"
		"names=[x for x in os.listdir(d) if x.startswith(\"u.\")] if os.path.isdir(d) else []\n"
		"ms=[body(os.path.join(d,x)) for x in names]\n"
		"subjects=[str(email.message_from_bytes(m)[\"Subject\"]) for m in ms]\n",
		mail_dir, ref);
}

// The same deliveries into a skiv store: each mailbox keeps its files in
// "<name>/skiv-Mails" below the root.
TEST_F(FiltrunTest, DeliveryIntoSkiv)
{
	run_delivery_table({
		[](const std::string &root) {
			for (const char *sub : {"", "/Reports", "/Reports/skiv-Mails"})
				ASSERT_EQ(mkdir((root + sub).c_str(), 0700), 0);
		},
		[](const std::string &root) { return "skiv:" + root; },
		[](const std::string &root, const std::string &folder, const std::string &ref) {
			return python_skiv(root + "/" + (folder.empty() ? "INBOX" : folder) +
					   "/skiv-Mails", ref);
		},
	});
}

// The body test reads a real multipart message: every part decoded by default, only the
// parts of the content types asked for with :content, undecoded with :raw.
TEST_F(FiltrunTest, BodyTestOnAMultipartMessage)
{
	write_file(path("mp.eml"),
		   "From: alice@example.org\nTo: bob@example.com\nSubject: parts\n"
		   "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n"
		   "--b1\nContent-Type: text/plain; charset=iso-8859-1\n"
		   "Content-Transfer-Encoding: quoted-printable\n\nYour invoice, m=E4dchen.\n"
		   "--b1\nContent-Type: application/octet-stream\n"
		   "Content-Transfer-Encoding: base64\n\nc2VjcmV0IHBsYW4K\n--b1--\n");
	const struct {
		const char *test;
		size_t printed;
	} cases[] = {
		{"body :text :contains \"m\xc3\xa4" "dchen\"", 1},
		{"body :text :contains \"secret\"", 1},
		{"body :content \"text\" :contains \"secret\"", 0},
		{"body :content \"application\" :contains \"secret plan\"", 1},
		{"body :raw :contains \"c2VjcmV0\"", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.test);
		std::string s = script("b.sieve", std::string("require \"body\";\nif ") + c.test +
						      " { redirect \"carol@example.net\"; }\n");
		run_result r = run({"-s", "alice@example.org", s, "mp.eml"});
		size_t printed = 0;
		for (size_t pos = 0; (pos = r.out.find("START MESSAGE:", pos)) != std::string::npos;
		     pos++)
			printed++;
		EXPECT_EQ(printed, c.printed) << r.err;
	}
}

// Flags set by the script are in the stored file names, as any maildir reader sees them,
// whether the flag list is written out or held in a variable.
TEST_F(FiltrunTest, ImapFlagsReachTheStoredFileNames)
{
	const struct {
		const char *script, *flags;
	} cases[] = {
		{"require \"imap4flags\";\naddflag [\"\\\\Flagged\", \"\\\\Seen\"];\nkeep;\n", "FS"},
		{"require [\"imap4flags\", \"variables\"];\nset \"g\" \"\\\\Seen\";\n"
		 "addflag \"${g}\";\nkeep;\n", "S"},
		{"require [\"imap4flags\", \"variables\"];\nset \"g\" \"\\\\Seen \\\\Flagged\";\n"
		 "setflag [\"${g}\"];\nkeep;\n", "FS"},
		{"require [\"imap4flags\", \"variables\"];\nset \"g\" \"\\\\Seen\";\n"
		 "addflag [\"\\\\Flagged\", \"\\\\Seen\"];\nremoveflag \"${g}\";\nkeep;\n", "F"},
		// The variable form beside it still names the variable that holds the flags.
		{"require [\"imap4flags\", \"variables\"];\naddflag \"v\" \"\\\\Draft\";\n"
		 "set \"g\" \"v\";\naddflag \"${g}\";\nkeep :flags \"${v}\";\n", "D"},
	};
	write_file(path("in.eml"), MESSAGE);
	int row = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.script);
		std::string md = path("Maildir" + std::to_string(row++));
		for (const char *sub : {"", "/cur", "/new", "/tmp"})
			ASSERT_EQ(mkdir((md + sub).c_str(), 0700), 0);
		std::string s = script("f.sieve", c.script);
		for (int i = 0; i < 2; i++) {
			run_result r = run({"-l", "maildir:" + md, s, "in.eml"});
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_NE(r.err.find(VERDICT_OK), std::string::npos) << r.err;
		}
		std::string cmd = "python3 -c 'import sys,mailbox;"
				  "md=mailbox.Maildir(sys.argv[1],factory=None,create=False);"
				  "print(\",\".join(md.get_message(k).get_flags() for k in md.keys()))' '" +
				  md + "'";
		EXPECT_EQ(command_output(cmd), std::string(c.flags) + "," + c.flags + "\n");
	}
}

// Flags and keywords set by the script are in the stored message's Status, X-Status and
// X-Keywords headers, as any mbox reader sees them; the From_ line of standard input gives
// the stored copy its envelope sender and date.
TEST_F(FiltrunTest, ImapFlagsAndEnvelopeReachTheMboxFile)
{
	std::string root = path("mail");
	ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
	std::string s = script("f.sieve", "require \"imap4flags\";\n"
					  "addflag [\"\\\\Flagged\", \"\\\\Seen\", \"Work\"];\nkeep;\n");
	write_file(path("in.eml"), FROM_LINE + std::string(MESSAGE));
	run_result r = run({"-l", "mbox:" + root, s, "-"}, path("in.eml"));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find("Error: "), std::string::npos) << r.err;
	std::string cmd = "python3 -c 'import sys,mailbox;"
			  "m=mailbox.mbox(sys.argv[1],create=False)[0];"
			  "print(\"\".join(sorted(set(m.get_flags())-{\"O\"})),"
			  "m[\"X-Keywords\"].split(),m.get_from())' '" + root + "/inbox'";
	EXPECT_EQ(command_output(cmd),
		  "FR ['Work'] someone@example.com  Mon Dec 21 10:00:00 2026\n");
}

// Inherited NAMESPACE_2 settings add a namespace beside the one of -l.
TEST_F(FiltrunTest, FurtherNamespacesFromTheEnvironment)
{
	write_file(path("ref.eml"), MESSAGE);
	for (const char *sub : {"One", "One/cur", "One/new", "One/tmp", "Two", "Two/.Box",
				"Two/.Box/cur", "Two/.Box/new", "Two/.Box/tmp"})
		ASSERT_EQ(mkdir(path(sub).c_str(), 0700), 0);
	setenv("NAMESPACE_2", ("maildir:" + path("Two")).c_str(), 1);
	setenv("NAMESPACE_2_PREFIX", "Other.", 1);
	setenv("NAMESPACE_2_SEP", ".", 1);
	run_result r = run({"-l", "maildir:" + path("One"),
			    script("n.sieve", "require \"fileinto\";\nfileinto \"Other.Box\";\n"),
			    "ref.eml"});
	unsetenv("NAMESPACE_2");
	unsetenv("NAMESPACE_2_PREFIX");
	unsetenv("NAMESPACE_2_SEP");
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.err.find(VERDICT_OK), std::string::npos) << r.err;
	EXPECT_EQ(python_maildir(path("Two/.Box"), path("ref.eml")), "1 1");
	EXPECT_EQ(python_maildir(path("One"), path("ref.eml")), "0 0");
}

// Every path below dir.
std::set<std::string> tree_paths(const std::string &dir)
{
	std::set<std::string> paths;
	std::string out = command_output("find '" + dir + "' -print0");
	for (size_t pos = 0, end; (end = out.find('\0', pos)) != std::string::npos; pos = end + 1)
		paths.insert(out.substr(pos, end - pos));
	return paths;
}

// A shared namespace beside the user's own: a folder name "shared/<user>/INBOX" whose user
// a script builds reaches that user's nyrel INBOX below the namespace's root. A name that
// would climb out of the root or steer the location is no user: the implicit keep stores
// the message and nothing appears anywhere else.
TEST_F(FiltrunTest, SharedNamespaceNeverWritesOutsideItsRoot)
{
	write_file(path("ref.eml"), MESSAGE);
	ASSERT_EQ(mkdir(path("users").c_str(), 0700), 0);
	setenv("NAMESPACE_2", ("nyrel:" + path("users") + "/%u").c_str(), 1);
	setenv("NAMESPACE_2_TYPE", "shared", 1);
	setenv("NAMESPACE_2_PREFIX", "shared/%u/", 1);
	setenv("NAMESPACE_2_SEP", "/", 1);
	const struct {
		std::string user;
		// where the message is stored, below dir
		const char *stored;
	} cases[] = {
		{"bob", "users/bob/INBOX"},
		{"alice@example.org", "users/alice@example.org/INBOX"},
		{"..", "own/INBOX"},
		{".", "own/INBOX"},
		{"", "own/INBOX"},
		{"..${hex:2f}..", "own/INBOX"},
		{"x:INDEX=" + dir + "/escape", "own/INBOX"},
		{"%u", "own/INBOX"},
		{"%{hex:2e}%{hex:2e}", "own/INBOX"},
		{"a${hex:0d}b", "own/INBOX"},
		{"a${hex:0a}b", "own/INBOX"},
		{"a${hex:00}b", "own/INBOX"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.user);
		std::set<std::string> before = tree_paths(dir);
		std::string s = script("sh.sieve",
				       "require [\"fileinto\", \"variables\", \"encoded-character\"];\n"
				       "set \"u\" \"" + c.user + "\";\n"
				       "fileinto \"shared/${u}/INBOX\";\n");
		run_result r = run({"-l", "nyrel:" + path("own"), s, "ref.eml"});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err.find("temp prefix"), std::string::npos) << r.err;
		const char *verdict = strcmp(c.stored, "own/INBOX") == 0 ? VERDICT_KEEP_RESOLVED :
			VERDICT_OK;
		EXPECT_NE(r.err.find(verdict), std::string::npos) << r.err;
		EXPECT_EQ(python_nyrel(path(c.stored), path("ref.eml")).substr(2), "1");
		for (const std::string &p : tree_paths(dir)) {
			if (before.count(p) != 0 || p.find(dir + "/.") == 0 || p == path("sh.svbin"))
				continue;
			EXPECT_TRUE(p.find(path(c.stored)) == 0 ||
				    p.find(path(c.stored).substr(0, path(c.stored).rfind('/'))) == 0 ||
				    p == path("own") || p == path("sh.sieve"))
				<< "made " << p;
		}
		std::string wipe = "rm -rf '" + path("own") + "' '" + path("users") + "'/*";
		ASSERT_EQ(system(wipe.c_str()), 0);
	}
	unsetenv("NAMESPACE_2");
	unsetenv("NAMESPACE_2_TYPE");
	unsetenv("NAMESPACE_2_PREFIX");
	unsetenv("NAMESPACE_2_SEP");
}

// Many filtrun processes delivering into one maildir at once: none lost, none doubled.
void FiltrunTest::run_concurrent_deliveries(const std::string &location,
					    const std::function<std::string()> &subjects)
{
	const int procs = 32, each = 50;
	std::string s = script("k.sieve", "keep;\n");
	ASSERT_EQ(run({"-l", location, s, "/dev/null"}).status, 0);
	std::vector<std::string> want;
	for (int n = 0; n < procs * each; n++) {
		std::string name = "m" + std::to_string(1000 + n);
		write_file(path(name + ".eml"), "Subject: " + name + "\n\nbody\n");
		want.push_back(name);
	}
	std::vector<pid_t> pids;
	for (int p = 0; p < procs; p++) {
		std::vector<std::string> mails;
		for (int i = 0; i < each; i++)
			mails.push_back(path("m" + std::to_string(1000 + p * each + i) + ".eml"));
		pid_t pid = filtrun_deliver_in_child(location, s, mails);
		ASSERT_GE(pid, 0);
		pids.push_back(pid);
	}
	for (pid_t pid : pids) {
		int st = 0;
		ASSERT_EQ(waitpid(pid, &st, 0), pid);
		EXPECT_TRUE(WIFEXITED(st));
		EXPECT_EQ(WEXITSTATUS(st), 0);
	}
	// The empty message of the first run has no Subject.
	std::string joined = "None";
	for (const auto &w : want)
		joined += "," + w;
	EXPECT_EQ(subjects(), joined);
}

TEST_F(FiltrunTest, ConcurrentDeliveriesIntoOneMaildir)
{
	std::string md = path("Maildir");
	run_concurrent_deliveries("maildir:" + md, [&] { return python_maildir(md, ""); });
}

// The same into one mbox file: every delivery takes the file's locks in turn.
TEST_F(FiltrunTest, ConcurrentDeliveriesIntoOneMbox)
{
	std::string root = path("mail");
	ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
	ASSERT_EQ(setenv("FSYNC_DISABLE", "1", 1), 0);
	run_concurrent_deliveries("mbox:" + root,
				  [&] { return python_mbox(root + "/inbox", ""); });
	unsetenv("FSYNC_DISABLE");
}


// The same into one nyrel mailbox: the index synchronisation lock orders the UIDs.
TEST_F(FiltrunTest, ConcurrentDeliveriesIntoOneNyrelMailbox)
{
	std::string root = path("mail");
	run_concurrent_deliveries("nyrel:" + root,
				  [&] { return python_nyrel(root + "/INBOX", ""); });
}

// The same into one skiv mailbox: every delivery gets its UID under the index lock.
TEST_F(FiltrunTest, ConcurrentDeliveriesIntoOneSkivMailbox)
{
	std::string root = path("skiv");
	run_concurrent_deliveries("skiv:" + root,
				  [&] { return python_skiv(root + "/INBOX/skiv-Mails", ""); });
}

// The messages a maildir holds in new/ and cur/, whole files only.
std::vector<std::string> maildir_files(const std::string &maildir)
{
	std::vector<std::string> files;
	for (const char *sub : {"/new", "/cur"}) {
		std::string d = maildir + sub;
		DIR *dir = opendir(d.c_str());
		if (dir == nullptr)
			continue;
		while (struct dirent *de = readdir(dir)) {
			if (de->d_name[0] != '.')
				files.push_back(read_file(d + "/" + de->d_name));
		}
		closedir(dir);
	}
	return files;
}

// A script of thousands of tests of fields of their own: each finds its field in the
// message (case aside), repeated and absent ones too, and the one that matches files it.
TEST_F(FiltrunTest, ThousandsOfDistinctHeaderTests)
{
	std::string md = path("Maildir");
	for (const char *sub : {"", "/cur", "/new", "/tmp", "/.Reports", "/.Reports/cur",
				"/.Reports/new", "/.Reports/tmp"})
		ASSERT_EQ(mkdir((md + sub).c_str(), 0700), 0);
	std::string text = "require \"fileinto\";\n";
	for (unsigned int i = 0; i < 3000; i++)
		text += "if header :is \"X-H" + std::to_string(i) + "\" \"no\" { discard; stop; }\n";
	text += "if header :is \"x-h2999\" \"yes\" { fileinto \"Reports\"; stop; }\n";
	write_file(path("msg.eml"), "X-H7: seven\nX-H2999: maybe\nx-h2999: yes\nSubject: s\n\nbody\n");
	run_result r = run({"-l", "maildir:" + md, script("s.sieve", text), "msg.eml"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(maildir_files(md).size(), 0u);
	std::vector<std::string> filed = maildir_files(md + "/.Reports");
	ASSERT_EQ(filed.size(), 1u);
	EXPECT_NE(filed[0].find("x-h2999: yes\n"), std::string::npos);
}

// Deliveries into location killed with SIGKILL at any point never leave a partial message
// among the whole files files() finds (all, or those it had not found before), and the
// next delivery still succeeds: counts gives
// the "count identical" of the store's INBOX for a reference file.
void FiltrunTest::run_killed_deliveries(
	const std::string &location, const std::function<std::vector<std::string>()> &files,
	const std::function<std::string(const std::string &ref)> &counts)
{
	const int runs = 200;
	std::string s = script("k.sieve", "keep;\n");
	struct timespec start, end;
	clock_gettime(CLOCK_MONOTONIC, &start);
	ASSERT_EQ(run({"-l", location, s, "/dev/null"}).status, 0);
	clock_gettime(CLOCK_MONOTONIC, &end);
	// Kill points spread over a little more than one whole delivery of this build.
	long window_us = ((end.tv_sec - start.tv_sec) * 1000000L +
			  (end.tv_nsec - start.tv_nsec) / 1000) * 3 / 2 + 1;
	std::set<std::string> messages{""};
	std::string body;
	for (int i = 0; i < 2000; i++)
		body += "line " + std::to_string(i) + " of a body long enough to be cut\n";
	unsigned int seed = 12345;
	for (int i = 0; i < runs; i++) {
		std::string msg = "Subject: k" + std::to_string(i) + "\n\n" + body;
		std::string file = path("k.eml");
		write_file(file, msg);
		messages.insert(msg);
		pid_t pid = filtrun_start(location, s, file);
		ASSERT_GE(pid, 0);
		// Anywhere from before the program starts to after it is done.
		long us = (long)rand_r(&seed) % window_us;
		struct timespec delay = {us / 1000000, (us % 1000000) * 1000};
		nanosleep(&delay, nullptr);
		kill(pid, SIGKILL);
		int st = 0;
		ASSERT_EQ(waitpid(pid, &st, 0), pid);
		for (const auto &f : files())
			ASSERT_EQ(messages.count(f), 1u) << "partial message after run " << i;
	}
	write_file(path("last.eml"), "Subject: last\n\nafter the kills\n");
	run_result r = run({"-l", location, s, path("last.eml")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
	// "count identical": the last message is there exactly once.
	std::string c = counts(path("last.eml"));
	EXPECT_EQ(c.substr(c.find(' ')), " 1") << c;
}

TEST_F(FiltrunTest, KilledDeliveriesLeaveNoPartialMessage)
{
	std::string md = path("Maildir");
	run_killed_deliveries("maildir:" + md, [&] { return maildir_files(md); },
			      [&](const std::string &ref) { return python_maildir(md, ref); });
}

// The message files of a nyrel mailbox directory not in *known yet, with the LF line ends
// they were delivered with; their names go into *known. A finished file never changes, so
// each is read once.
std::vector<std::string> nyrel_new_files(const std::string &dir, std::set<std::string> *known)
{
	std::vector<std::string> files;
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return files;
	while (struct dirent *de = readdir(d)) {
		std::string name = de->d_name;
		if (name.size() < 2 || name.back() != '.' ||
		    name.find_first_not_of("0123456789") != name.size() - 1 ||
		    !known->insert(name).second)
			continue;
		std::string text = read_file(dir + "/" + name), lf;
		lf.reserve(text.size());
		for (size_t i = 0; i < text.size(); i++) {
			if (text[i] != '\r' || i + 1 >= text.size() || text[i + 1] != '\n')
				lf += text[i];
		}
		files.push_back(lf);
	}
	closedir(d);
	return files;
}

TEST_F(FiltrunTest, KilledNyrelDeliveriesLeaveNoPartialMessage)
{
	std::string root = path("mail");
	std::set<std::string> known;
	run_killed_deliveries("nyrel:" + root,
			      [&] { return nyrel_new_files(root + "/INBOX", &known); },
			      [&](const std::string &ref) {
				      return python_nyrel(root + "/INBOX", ref);
			      });
}

// The message in a skiv "u." file, or "<broken>" when the file does not hold one whole.
std::string skiv_file_message(const std::string &data)
{
	size_t hs = data.find('\n');
	if (hs == std::string::npos || data.compare(0, 2, "1 ") != 0 ||
	    data.size() < hs + 1 + 30)
		return "<broken>";
	hs++;
	unsigned long long size = strtoull(data.substr(hs + 13, 16).c_str(), NULL, 16);
	const std::string meta = std::string("\x0a\x01\x03\x0a", 4);
	if (data.size() < hs + 30 + size + meta.size() ||
	    data.compare(hs + 30 + size, meta.size(), meta) != 0 || data.back() != '\n')
		return "<broken>";
	return data.substr(hs + 30, size);
}

// The messages of the "u." files of a skiv mailbox directory.
std::vector<std::string> skiv_files(const std::string &mail_dir)
{
	std::vector<std::string> files;
	DIR *dir = opendir(mail_dir.c_str());
	if (dir == nullptr)
		return files;
	while (struct dirent *de = readdir(dir)) {
		if (strncmp(de->d_name, "u.", 2) == 0)
			files.push_back(skiv_file_message(read_file(mail_dir + "/" + de->d_name)));
	}
	closedir(dir);
	return files;
}

// The same for a skiv mailbox: a "u." file is always whole.
TEST_F(FiltrunTest, KilledDeliveriesIntoSkivLeaveNoPartialMessage)
{
	std::string root = path("skiv"), mail_dir = root + "/INBOX/skiv-Mails";
	run_killed_deliveries("skiv:" + root, [&] { return skiv_files(mail_dir); },
			      [&](const std::string &ref) { return python_skiv(mail_dir, ref); });
}

// Follows a delivery through inotify (tmp_wd watching creations in tmp/, a second watch
// opens of files in the maildir): its pid, from the name of its message file in tmp/
// ("<secs>.M<usecs>P<pid>.<host>"), once it has opened lock_name to read the lock's owner;
// 0 when that does not happen within 30 seconds.
pid_t wait_for_lock_owner_check(int inotify_fd, int tmp_wd, const char *lock_name)
{
	alignas(struct inotify_event) char buf[4096];
	struct pollfd pfd = {inotify_fd, POLLIN, 0};
	int pid = 0;

	while (poll(&pfd, 1, 30000) > 0) {
		ssize_t n = read(inotify_fd, buf, sizeof(buf));
		for (ssize_t off = 0; off < n;) {
			const struct inotify_event *ev = (const struct inotify_event *)(buf + off);
			off += sizeof(*ev) + ev->len;
			if (ev->len == 0)
				continue;
			if (ev->wd == tmp_wd)
				(void)sscanf(ev->name, "%*d.M%*dP%d.", &pid);
			else if (strcmp(ev->name, lock_name) == 0 && pid > 0)
				return pid;
		}
	}
	return 0;
}

// SIGTERM and SIGINT end a wait for the UID list lock at once: the delivery is abandoned
// (exit 75, the caller retries), nothing of the message is left, the lock of its live owner
// stays, and the log says the program was killed.
TEST_F(FiltrunTest, SignalsWhileWaitingForTheUidListLockAbandonTheDelivery)
{
	char host[256] = "";
	ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
	const std::string owner = std::to_string(getpid()) + ":" + host;
	// A keyword makes the save wait for the UID list lock rather than try it once.
	std::string s = script("w.sieve", "require \"imap4flags\";\naddflag \"waited\";\nkeep;\n");
	write_file(path("ref.eml"), MESSAGE);
	for (int signo : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(signo);
		std::string md = path("Maildir" + std::to_string(signo));
		ASSERT_EQ(run({"-l", "maildir:" + md, s, "/dev/null"}).status, 0);
		// The lock as a live process of this host holds it, old enough for a waiter to
		// read its owner at once.
		std::string lock = md + "/pelmora-uidlist.lock";
		write_file(lock, owner);
		struct timeval old[2] = {{time(nullptr) - 10, 0}, {time(nullptr) - 10, 0}};
		ASSERT_EQ(utimes(lock.c_str(), old), 0);
		int in = inotify_init1(IN_CLOEXEC);
		ASSERT_GE(in, 0);
		int tmp_wd = inotify_add_watch(in, (md + "/tmp").c_str(), IN_CREATE);
		ASSERT_GE(tmp_wd, 0);
		ASSERT_GE(inotify_add_watch(in, md.c_str(), IN_OPEN), 0);
		run_result r;
		std::thread delivery([&] { r = run({"-l", "maildir:" + md, s, "ref.eml"}); });
		pid_t pid = wait_for_lock_owner_check(in, tmp_wd, "pelmora-uidlist.lock");
		close(in);
		EXPECT_GT(pid, 0);
		if (pid > 0) {
			EXPECT_EQ(kill(pid, signo), 0);
		}
		// the program ends while the lock is still held
		delivery.join();
		// Still the lock we made: the waiter did not take it over.
		EXPECT_EQ(read_file(lock), owner);
		EXPECT_EQ(unlink(lock.c_str()), 0);

		EXPECT_EQ(r.status, 75) << r.err;
		EXPECT_NE(r.err.find("killed with signal " + std::to_string(signo)),
			  std::string::npos) << r.err;
		// said once, by the program: no lock or store after it is tried and logged
		EXPECT_EQ(r.err.find("Interrupted system call"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("Internal error"), std::string::npos) << r.err;
		size_t store = r.err.find("failed to store into mailbox");
		EXPECT_NE(store, std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("failed to store into mailbox", store + 1), std::string::npos)
			<< r.err;
		EXPECT_NE(r.err.find("final result: utter failure"), std::string::npos) << r.err;
		// Only the empty message of the first run; nothing is left in tmp/.
		EXPECT_EQ(python_maildir(md, path("ref.eml")), "1 0");
		EXPECT_EQ(command_output("ls -A '" + md + "/tmp'"), "");
	}
}

// The messages of the index in dir as "uid:flags" words, the flags as maildir letters (F
// flagged, S seen), read without a mailbox synchronisation: what the last delivery left.
std::string index_messages(const std::string &dir)
{
	struct mail_index *index = mail_index_alloc(dir.c_str(), "pelmora.index");
	std::string res;
	if (mail_index_open(index, MAIL_INDEX_OPEN_FLAG_READONLY, FILE_LOCK_METHOD_FCNTL) <= 0) {
		mail_index_free(&index);
		return "no index";
	}
	struct mail_index_view *view = mail_index_view_open(index);
	uint32_t count = mail_index_view_get_messages_count(view);
	for (uint32_t seq = 1; seq <= count; seq++) {
		const struct mail_index_record *rec = mail_index_lookup(view, seq);
		res += (seq > 1 ? " " : "") + std::to_string(rec->uid) + ":" +
			((rec->flags & MAIL_FLAGGED) != 0 ? "F" : "") +
			((rec->flags & MAIL_SEEN) != 0 ? "S" : "");
	}
	mail_index_view_close(&view);
	mail_index_close(index);
	mail_index_free(&index);
	return res;
}

// A short or torn index file loses the records past its end in the repair; the next delivery
// brings every message on disk back into the index under its UID and with its flags, and
// nothing is reported lost. What the store holds is read back by Python's mailbox module too.
TEST_F(FiltrunTest, DeliveryAfterATornIndexBringsEveryMessageBack)
{
	const int before = 8;
	std::string s = script("f.sieve", "require \"imap4flags\";\n"
			       "if header :contains \"subject\" \"even\" { addflag \"\\\\Seen\"; }\n"
			       "addflag \"\\\\Flagged\";\nkeep;\n");
	const struct {
		const char *name;
		std::function<std::string(const std::string &base)> location, index_dir;
		// sets ms to (uid, subject, flags) of every message in the store at sys.argv[1]
		const char *python, *seen;
	} stores[] = {
		{"maildir", [](const std::string &b) { return "maildir:" + b; },
		 [](const std::string &b) { return b; },
		 // subject:uid:flags, the UID from the name in the UID list
		 "md=mailbox.Maildir(sys.argv[1],factory=None,create=False)\n"
		 "uids={}\n"
		 "for l in open(sys.argv[1]+\"/pelmora-uidlist\").read().split(\"\\n\")[1:]:\n"
		 " if l: u,r=l.split(\" \",1); uids[r[r.index(\":\")+1:].split(\":\")[0]]=u\n"
		 "ms=[(int(uids[k]),str(md[k][\"Subject\"]),md[k].get_flags()) for k in md.keys()]\n",
		 "S"},
		{"mbox", [](const std::string &b) { return "mbox:" + b; },
		 [](const std::string &b) { return b + "/.imap/INBOX"; },
		 "md=mailbox.mbox(sys.argv[1]+\"/inbox\",create=False)\n"
		 "ms=[(int(md[k][\"X-UID\"]),str(md[k][\"Subject\"]),"
		 "\"\".join(sorted(set(md[k].get_flags())-{\"O\"}))) for k in md.keys()]\n",
		 "R"},
	};
	const struct {
		const char *name;
		// the index file is cut to header_size + records * record_size + extra bytes
		int records, extra;
	} cuts[] = {
		{"inside the header", -1, 0},
		{"on a record boundary", 1, 0},
		{"inside a record", 1, 5},
	};
	for (const auto &st : stores) {
		for (const auto &cut : cuts) {
			SCOPED_TRACE(std::string(st.name) + " cut " + cut.name);
			std::string base = path(std::string(st.name) + std::to_string(cut.records) +
						"." + std::to_string(cut.extra));
			if (std::string(st.name) == "maildir") {
				for (const char *sub : {"", "/cur", "/new", "/tmp"})
					ASSERT_EQ(mkdir((base + sub).c_str(), 0700), 0);
			} else {
				ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
			}
			std::string want_index, want_python;
			for (int i = 1; i <= before + 1; i++) {
				bool even = i % 2 == 0;
				write_file(path("m.eml"), "Subject: m" + std::to_string(i) +
					   (even ? " even" : "") + "\n\nbody " + std::to_string(i) + "\n");
				if (i == before + 1) {
					std::string index = st.index_dir(base) + "/pelmora.index";
					std::string data = read_file(index);
					ASSERT_GE(data.size(), sizeof(struct mail_index_header));
					struct mail_index_header hdr;
					memcpy(&hdr, data.data(), sizeof(hdr));
					ASSERT_GE(hdr.messages_count, 2u);
					size_t size = cut.records < 0 ? sizeof(hdr) / 2 :
						hdr.header_size + cut.records * hdr.record_size + cut.extra;
					ASSERT_LT(size, data.size());
					ASSERT_EQ(truncate(index.c_str(), size), 0);
				}
				run_result r = run({"-l", st.location(base), s, "m.eml"});
				ASSERT_EQ(r.status, 0) << r.err;
				if (i == before + 1) {
					for (const char *lost : {"lost", "reappeared", "Expunged"})
						EXPECT_EQ(r.err.find(lost), std::string::npos) << r.err;
				}
				std::string uid = std::to_string(i);
				want_index += (i > 1 ? " " : "") + uid + (even ? ":FS" : ":F");
				want_python += (i > 1 ? " " : "") + uid + ":m" + uid +
					(even ? " even:F" + std::string(st.seen) : ":F");
			}
			EXPECT_EQ(index_messages(st.index_dir(base)), want_index);
			EXPECT_EQ(command_output("python3 -c 'import sys,mailbox\n" +
						 std::string(st.python) +
						 "print(\" \".join(\"%d:%s:%s\"%m for m in sorted(ms)))' '" +
						 base + "'"), want_python + "\n");
		}
	}
}

// A next UID or a UID at the top of the UID space (a damaged UID list, index or mbox header)
// is damage the delivery repairs: it is stored under a new UID below the top, every message
// stays in the store, and nothing panics.
TEST_F(FiltrunTest, DamagedNextUidsNeverStopDeliveries)
{
	std::string s = script("k.sieve", "keep;\n");
	// enough deliveries before the damage for the index file to hold records
	const int before = 8;
	// file to damage below the store, the text replaced and what replaces it (a byte offset
	// for a binary write)
	const struct {
		const char *name;
		bool maildir;
		const char *file;
		std::string from, to;
		long offset;
	} cases[] = {
		{"UID list next UID", true, "pelmora-uidlist", " N2\n", " N4294967295\n", -1},
		{"UID list UID 4294967294", true, "pelmora-uidlist", "\n3 :", "\n4294967294 :", -1},
		{"UID list UID 4294967295", true, "pelmora-uidlist", "\n3 :", "\n4294967295 :", -1},
		{"index next_uid", true, "pelmora.index", "", "\xff\xff\xff\xff",
		 (long)offsetof(struct mail_index_header, next_uid)},
		{"X-IMAPbase last UID", false, "inbox", " 0000000008", " 4294967295", -1},
		{"X-UID", false, "inbox", "X-UID: 3", "X-UID: 4294967295", -1},
	};
	int row = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string base = path("Store" + std::to_string(row++));
		if (c.maildir) {
			for (const char *sub : {"", "/cur", "/new", "/tmp"})
				ASSERT_EQ(mkdir((base + sub).c_str(), 0700), 0);
		} else {
			ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
		}
		std::string location = (c.maildir ? "maildir:" : "mbox:") + base;
		for (int i = 1; i <= before + 1; i++) {
			write_file(path("m.eml"), "Subject: m" + std::to_string(i) + "\n\nbody\n");
			if (i == before + 1) {
				std::string file = base + "/" + c.file;
				std::string data = read_file(file);
				if (c.offset >= 0) {
					ASSERT_GE(data.size(), c.offset + c.to.size());
					data.replace(c.offset, c.to.size(), c.to);
				} else {
					size_t pos = data.find(c.from);
					ASSERT_NE(pos, std::string::npos) << data;
					data.replace(pos, c.from.size(), c.to);
				}
				write_file(file, data);
			}
			run_result r = run({"-l", location, s, "m.eml"});
			ASSERT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(r.err.find("Panic"), std::string::npos) << r.err;
		}
		std::string uids_cmd = c.maildir ?
			"sed 1d '" + base + "/pelmora-uidlist' | cut -d' ' -f1" :
			"grep -a '^X-UID: ' '" + base + "/inbox' | cut -d' ' -f2";
		std::set<unsigned long> uids;
		std::istringstream in(command_output(uids_cmd));
		for (unsigned long uid; in >> uid;) {
			EXPECT_LT(uid, 4294967294ul);
			EXPECT_TRUE(uids.insert(uid).second) << uid;
		}
		EXPECT_FALSE(uids.empty());
		std::string subjects = "m1";
		for (int i = 2; i <= before + 1; i++)
			subjects += ",m" + std::to_string(i);
		EXPECT_EQ(c.maildir ? python_maildir(base, "") : python_mbox(base + "/inbox", ""),
			  subjects);
	}
}

// Under a file size limit the message's write fails with EFBIG instead of killing the program:
// the delivery exits 75 and leaves nothing half-written, no lock and no file in tmp/, and the
// next delivery without the limit works.
TEST_F(FiltrunTest, FileSizeLimitAbandonsTheDeliveryCleanly)
{
	std::string s = script("keep.sieve", "keep;\n");
	std::string big = "Subject: big\n\n";
	while (big.size() < 300000)
		big += "a line of a message larger than the file size limit\n";
	write_file(path("big.eml"), big);
	write_file(path("small.eml"), MESSAGE);
	const struct {
		const char *name;
		std::string location, data;
	} stores[] = {
		{ "maildir", "maildir:" + path("Maildir"), path("Maildir") },
		{ "mbox", "mbox:" + path("mail"), path("mail/inbox") },
	};
	for (const auto &st : stores) {
		SCOPED_TRACE(st.name);
		ASSERT_EQ(run({"-l", st.location, s, "small.eml"}).status, 0);
		std::string mbox_before = read_file(st.data);

		run_result r = run({"-l", st.location, s, "big.eml"}, "", nullptr, 100000);
		EXPECT_EQ(r.status, 75) << r.err;
		EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
		if (std::string(st.name) == "maildir") {
			EXPECT_EQ(python_maildir(st.data, path("small.eml")), "1 1");
			EXPECT_EQ(command_output("ls -A '" + st.data + "/tmp'"), "");
			EXPECT_EQ(command_output("ls -A '" + st.data + "' | grep -c lock || true"),
				  "0\n");
		} else {
			EXPECT_EQ(read_file(st.data), mbox_before);
			EXPECT_EQ(command_output("ls -A '" + path("mail") + "' | grep -c lock || true"),
				  "0\n");
		}

		ASSERT_EQ(run({"-l", st.location, s, "big.eml"}).status, 0);
		std::string counts = std::string(st.name) == "maildir" ?
			python_maildir(st.data, path("big.eml")) : python_mbox(st.data, path("big.eml"));
		EXPECT_EQ(counts, "2 1");
	}
}

} // namespace
