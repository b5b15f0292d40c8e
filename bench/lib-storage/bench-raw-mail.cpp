// A raw message of 10 MB opened through the raw driver and read whole: every header field
// looked up, then the body streamed, from a message file and from a pipe (which goes
// through the seekable stream and its spill file).
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "istream-seekable.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mailbox-list-fs.h"
#include "raw-storage.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Generates one large message, keeps it both in memory and in a temporary file, and has the raw
// driver open and read it once per pass. Both benchmarks hand their mailbox to read_mailbox(),
// which looks up the generated header names, drains the stream and closes the mailbox. The file
// variant opens the stored path, while the pipe variant forks a child that writes the in-memory
// copy as the parent reads.
const unsigned int HEADER_COUNT = 40;
const size_t MESSAGE_SIZE = 10 * 1024 * 1024;

struct raw_env {
	struct ioloop *ioloop;
	struct mail_user *user;
	struct mail_storage *storage;
	std::string message, path;
	std::vector<std::string> header_names;

	raw_env()
	{
		const char *error;

		lib_init();
		ioloop = io_loop_create();
		mail_storage_init();
		mailbox_list_register(&fs_mailbox_list);
		mail_storage_class_register(&raw_storage);
		user = mail_user_init("bench", NULL);
		// The storage is created inside a namespace and picked up from it afterwards, so an empty
		// one is needed first.
		struct mail_namespace *ns = mail_namespaces_init_empty(user);
		if (mail_storage_create(ns, "raw", "/tmp", MAIL_STORAGE_FLAG_FULL_FS_ACCESS,
					FILE_LOCK_METHOD_FCNTL, &error) < 0)
			i_fatal("raw storage: %s", error);
		storage = ns->storage;

		for (unsigned int i = 0; i < HEADER_COUNT; i++) {
			header_names.push_back("X-Header-" + std::to_string(i));
			// The tab folds the value onto a second line, so each lookup has to handle a field
			// that spans two lines.
			message += header_names.back() + ": value " + std::to_string(i) +
				" folded\n\tcontinuation\n";
		}
		message += "\n";
		const std::string line(75, 'b');
		while (message.size() < MESSAGE_SIZE)
			message += line + "\n";

		char tmpl[] = "/tmp/filtrun-bench-raw-XXXXXX";
		// mkstemp() fills in the template, so path can be copied from it only after this call.
		int fd = mkstemp(tmpl);
		if (fd < 0 || write(fd, message.data(), message.size()) != (ssize_t)message.size())
			i_fatal("writing %s failed: %m", tmpl);
		close(fd);
		path = tmpl;
	}
	~raw_env()
	{
		unlink(path.c_str());
	}
};

raw_env &env()
{
	static raw_env e;
	return e;
}

// Every header, then the whole stream; the bytes read.
size_t read_mailbox(struct mailbox *box)
{
	struct mailbox_transaction_context *t;
	const char *const *values;
	const unsigned char *data;
	struct istream *input;
	size_t size, total = 0;

	// The sync comes first so that the message is known before it is addressed by sequence number.
	// A raw mailbox holds a single message, hence sequence 1.
	if (mailbox_sync(box, (enum mailbox_sync_flags)0, (enum mailbox_status_items)0,
			 NULL) < 0)
		i_fatal("sync failed");
	t = mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	mail_set_seq(mail, 1);
	for (const std::string &name : env().header_names) {
		if (mail_get_headers(mail, name.c_str(), &values) < 0 || values[0] == NULL)
			i_fatal("header %s missing", name.c_str());
	}
	if (mail_get_stream(mail, NULL, NULL, &input) < 0)
		i_fatal("stream failed");
	while (i_stream_read_data(input, &data, &size, 0) > 0) {
		total += size;
		// Without the skip the next read would return the same bytes again and the loop would not
		// advance.
		i_stream_skip(input, size);
	}
	mail_free(&mail);
	// Nothing was changed, so the transaction is rolled back. The mailbox is closed here too, and
	// callers must not touch it afterwards.
	mailbox_transaction_rollback(&t);
	(void)mailbox_close(&box);
	return total;
}

void BM_RawMailFromFile(benchmark::State &state)
{
	raw_env &e = env();

	for (auto _ : state) {
		T_BEGIN {
			struct mailbox *box = mailbox_open(e.storage, e.path.c_str(), NULL,
							   MAILBOX_OPEN_NO_INDEX_FILES);
			if (box == NULL)
				i_fatal("open failed");
			benchmark::DoNotOptimize(read_mailbox(box));
		} T_END;
	}
	state.SetBytesProcessed(state.iterations() * e.message.size());
}
BENCHMARK(BM_RawMailFromFile)->Unit(benchmark::kMillisecond);

void BM_RawMailFromPipe(benchmark::State &state)
{
	raw_env &e = env();

	for (auto _ : state) {
		int fds[2];

		if (pipe(fds) < 0)
			i_fatal("pipe() failed: %m");
		// The message is far larger than a pipe's buffer, so a single process would block in
		// write() with nobody reading.
		pid_t pid = fork();
		if (pid == 0) {
			close(fds[0]);
			if (write(fds[1], e.message.data(), e.message.size()) !=
			    (ssize_t)e.message.size())
				_exit(1);
			// _exit() skips static destructors. A normal exit would run ~raw_env() in the child
			// and delete the message file the parent still needs.
			_exit(0);
		}
		// The parent must close its copy of the write end, or it would never see end of file.
		close(fds[1]);
		// Each stream reference is dropped once the next layer holds the stream, so closing the
		// mailbox releases the chain. The child is reaped after that, once per pass.
		T_BEGIN {
			struct istream *fd_input = i_stream_create_fd(fds[0], 4096, true);
			struct istream *inputs[] = { fd_input, NULL };
			struct istream *input = i_stream_create_seekable(inputs, 128 * 1024,
									 "/tmp/pelmora.deliver.");
			i_stream_unref(&fd_input);
			struct mailbox *box = mailbox_open(e.storage, "Pelmora Raw Mail", input,
							   MAILBOX_OPEN_NO_INDEX_FILES);
			i_stream_unref(&input);
			if (box == NULL)
				i_fatal("open failed");
			benchmark::DoNotOptimize(read_mailbox(box));
		} T_END;
		(void)waitpid(pid, NULL, 0);
	}
	state.SetBytesProcessed(state.iterations() * e.message.size());
}
BENCHMARK(BM_RawMailFromPipe)->Unit(benchmark::kMillisecond);

}
