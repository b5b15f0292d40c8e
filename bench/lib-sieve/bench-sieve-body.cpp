// The body test over a message with a 20 MB base64 attachment: every part decoded and matched
// (the attachment included), only the text parts wanted, and the raw bodies. Each execution
// has a fresh message context, so each walks the message. Peak memory (ru_maxrss) is reported
// as a counter: the bodies of the wanted parts are held whole in memory.
#include "lib.h"
#include "istream.h"
#include "message-parser.h"
#include "mail-storage-private.h"
#include "sieve-error.h"
#include "sieve-binary.h"
#include "sieve-interpreter.h"
#include "sieve-result.h"
#include "sieve.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace {

// Runs one-line body tests through the Sieve interpreter against a message that exists only in
// memory. A single static environment holds the message text, its parsed part tree and a
// stand-alone mail object whose two callbacks hand out a stream and that tree. Each benchmark
// passes its test to a common runner, which compiles it, creates one interpreter and times
// repeated runs. The callbacks reach the environment through env(), so its constructor parses the
// text directly and must not go through them.
const size_t attachment_size = 20 * 1024 * 1024;

std::string build_message()
{
	static const char b64[] =
		"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string msg =
		"From: alice@example.org\n"
		"Subject: large attachment\n"
		"MIME-Version: 1.0\n"
		"Content-Type: multipart/mixed; boundary=\"b\"\n"
		"\n"
		"--b\n"
		"Content-Type: text/plain; charset=utf-8\n"
		"\n"
		"The report is attached.\n"
		"--b\n"
		"Content-Type: application/octet-stream\n"
		"Content-Transfer-Encoding: base64\n"
		"\n";
	// 76 characters a line encode 57 bytes.
	size_t lines = attachment_size / 57;

	// 20,971,520 / 57 gives 367,921 lines of 77 bytes with the line feed, about 27 MB encoded. The
	// 16 spare bytes cover the closing boundary.
	msg.reserve(msg.size() + lines * 77 + 16);
	for (size_t i = 0; i < lines; i++) {
		for (size_t j = 0; j < 76; j++)
			msg += b64[(i * 7 + j * 13) % 64];
		msg += '\n';
	}
	msg += "--b--\n";
	return msg;
}

struct body_env {
	std::string message = build_message();
	// Must stay declared before parts_pool: members are initialised in declaration order, and this
	// initialiser runs lib_init and sieve_init before the pool is created.
	struct sieve_error_handler *ehandler;
	struct mail_private mail = {};
	struct istream *input = NULL;
	pool_t parts_pool;
	// Lives in parts_pool, which therefore has to last as long as the environment.
	struct message_part *parts = NULL;
	struct sieve_message_data msgdata = {};
	struct sieve_script_env senv = {};
	struct sieve_exec_status estatus = {};

	body_env()
		: ehandler((lib_init(), sieve_init(NULL), sieve_stderr_ehandler_create(0))),
		  parts_pool(pool_alloconly_create("bench body parts", 4096))
	{
		struct istream *parse_input =
			i_stream_create_from_data(message.data(), message.size());
		struct message_parser_ctx *parser =
			message_parser_init(parts_pool, parse_input,
					    (enum message_header_parser_flags)0,
					    (enum message_parser_flags)0);
		struct message_block block;

		while (message_parser_parse_next_block(parser, &block) > 0) ;
		(void)message_parser_deinit(&parser, &parts);
		i_stream_unref(&parse_input);

		// The rest of the function table stays NULL, so scripts run here must need nothing from
		// the mail beyond its stream and its parts.
		mail.v.get_stream = get_stream;
		mail.v.get_parts = get_parts;
		// Points into this same object, so a copied body_env would still refer to the mail of the
		// original.
		msgdata.mail = &mail.mail;
		msgdata.return_path = "alice@example.org";
		msgdata.to_address = "tester@example.org";
		msgdata.id = "<1234@example.org>";
		senv.username = "tester";
		senv.hostname = "host.example.org";
	}

	static int get_stream(struct mail *, struct message_size *, struct message_size *,
			      struct istream **stream_r);
	static int get_parts(struct mail *, const struct message_part **parts_r);
};

body_env &env()
{
	static body_env e;

	return e;
}

int body_env::get_stream(struct mail *, struct message_size *, struct message_size *,
			 struct istream **stream_r)
{
	body_env &e = env();

	// The environment keeps the reference and the caller borrows the stream, which is valid until
	// the next call. Replacing it makes each caller start reading at offset 0.
	if (e.input != NULL)
		i_stream_unref(&e.input);
	e.input = i_stream_create_from_data(e.message.data(), e.message.size());
	*stream_r = e.input;
	return 0;
}

int body_env::get_parts(struct mail *, const struct message_part **parts_r)
{
	*parts_r = env().parts;
	return 0;
}

// Wraps the test in a script that discards on a match. Returns NULL if the script does not
// compile, which run_body checks; failing to write the temporary file aborts the process.
struct sieve_binary *compile_test(body_env &e, const std::string &test)
{
	char path[] = "/tmp/bench-sieve-body.XXXXXX";
	int fd = mkstemp(path);
	std::string text = "require \"body\";\nif " + test + " { discard; }\n";

	if (fd == -1 || write(fd, text.data(), text.size()) != (ssize_t)text.size())
		abort();
	close(fd);

	struct sieve_binary *sbin = sieve_compile(path, e.ehandler);

	unlink(path);
	return sbin;
}

void run_body(benchmark::State &state, const std::string &test)
{
	body_env &e = env();
	struct sieve_binary *sbin = compile_test(e, test);
	struct sieve_interpreter *interp =
		sbin == NULL ? NULL : sieve_interpreter_create(sbin, e.ehandler, NULL);

	if (interp == NULL) {
		state.SkipWithError("the script does not compile or load");
		return;
	}
	for (auto _ : state) {
		struct sieve_result *result = sieve_result_create(e.ehandler);
		int ret = sieve_interpreter_run(interp, &e.msgdata, &e.senv, &result, &e.estatus);

		// Released before the status is looked at, so leaving the loop on an error does not leak
		// the result.
		sieve_result_unref(&result);
		if (ret != 1) {
			state.SkipWithError("the run went wrong");
			break;
		}
	}
	sieve_interpreter_free(&interp);
	sieve_binary_unref(&sbin);

	struct rusage usage;

	(void)getrusage(RUSAGE_SELF, &usage);
	// Linux reports ru_maxrss in kilobytes. It is the peak of the whole process, so the message
	// itself is part of it.
	state.counters["peak RSS MB"] = (double)usage.ru_maxrss / 1024.0;
	state.counters["message MB"] = (double)e.message.size() / (1024.0 * 1024.0);
	state.counters["MB/s"] = benchmark::Counter((double)state.iterations() *
						    (double)e.message.size() / (1024.0 * 1024.0),
						    benchmark::Counter::kIsRate);
}

// Peak memory only grows, so the cheap case runs first.
void BM_SieveBodyContentText(benchmark::State &state)
{
	run_body(state, "body :content \"text\" :contains \"absent needle\"");
}

void BM_SieveBodyRaw(benchmark::State &state)
{
	run_body(state, "body :raw :contains \"absent needle\"");
}

void BM_SieveBodyDecodedAll(benchmark::State &state)
{
	run_body(state, "body :contains \"absent needle\"");
}

} // namespace

// Benchmarks run in the order they are registered, so these lines decide which case sets the peak
// first.
BENCHMARK(BM_SieveBodyContentText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SieveBodyRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SieveBodyDecodedAll)->Unit(benchmark::kMillisecond);
