// The recording double of the sending and duplicate-tracking callbacks.
#include "lib.h"
#include "ostream.h"
#include "sieve.h"

#include "ext-vacation-fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

response_double *current;

struct open_message {
	struct ostream *output = NULL;
	int fd = -1;
	std::string to;
	bool null_return_path = false;
};

open_message open_msg;

void *double_smtp_open(const char *destination, const char *return_path,
		       struct ostream **output_r)
{
	open_msg = open_message();
	open_msg.to = destination;
	open_msg.null_return_path = return_path == NULL;
	*output_r = NULL;
	if (current->no_stream)
		return &open_msg;

	char path[] = "/tmp/sieve-response-XXXXXX";

	open_msg.fd = mkstemp(path);
	EXPECT_GE(open_msg.fd, 0);
	(void)unlink(path);
	open_msg.output = o_stream_create_fd(open_msg.fd, 0, false);
	*output_r = open_msg.output;
	return &open_msg;
}

bool double_smtp_close(void *handle)
{
	EXPECT_EQ(handle, &open_msg);
	if (open_msg.output != NULL) {
		(void)o_stream_flush(open_msg.output);
		o_stream_unref(&open_msg.output);

		std::string text;
		char buf[4096];
		ssize_t n;
		off_t pos = 0;

		while ((n = pread(open_msg.fd, buf, sizeof(buf), pos)) > 0) {
			text.append(buf, (size_t)n);
			pos += n;
		}
		close(open_msg.fd);
		current->sent.push_back({ open_msg.to, open_msg.null_return_path, text });
	}
	return current->close_result;
}

int double_duplicate_check(const void *id, size_t id_size, const char *user ATTR_UNUSED)
{
	std::string key((const char *)id, id_size);

	current->checked.push_back(key);
	return current->seen.count(key) > 0 ? 1 : 0;
}

void double_duplicate_mark(const void *id, size_t id_size, const char *user, time_t time)
{
	current->marks.push_back({ std::string((const char *)id, id_size),
				   user == NULL ? "" : user, time });
}

} // namespace

void response_double::install(struct sieve_script_env &senv)
{
	current = this;
	senv.smtp_open = double_smtp_open;
	senv.smtp_close = double_smtp_close;
	senv.duplicate_check = double_duplicate_check;
	senv.duplicate_mark = double_duplicate_mark;
}
