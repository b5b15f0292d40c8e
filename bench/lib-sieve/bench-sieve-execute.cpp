// Execution of a compiled 1,000-rule script (header, address, exists and size tests in
// if/elsif/else chains that an ordinary message does not match) against one message: the
// interpreter alone, collecting the actions, and whole executions with the result, the implicit
// keep included (here without mail store, so the store is skipped). Compare with compile time.
#include "lib.h"
#include "array.h"
#include "mail-storage-private.h"
#include "sieve-error.h"
#include "sieve-extensions.h"
#include "sieve-binary.h"
#include "sieve-interpreter.h"
#include "sieve-result.h"
#include "sieve.h"

#include "sieve-bench-script.h"

#include <benchmark/benchmark.h>

#include <strings.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Times a compiled script against a fake mail object that answers header and size requests from
// constants. One static environment compiles the generated rules, keeps the binary and fills in
// the message and script data that both benchmarks share. The first benchmark creates an
// interpreter once and reuses it with a new result for each run; the second hands the binary to
// sieve_execute each time. Both compare the outcome with the one expected for this message, so
// rules, headers and size have to be changed together.
const bench_rule_set bench_rules_tests = {
	"# generated rules\n",
	{
		"if header :contains [\"subject\", \"x-spam-flag\"] [\"offer%u\", \"winner%u\"] {\n"
		"  discard;\n  stop;\n}\n",
		"elsif anyof (header :is \"from\" \"user%u@example.com\", "
		"address :domain :is \"to\" [\"example%u.org\", \"example.net\"]) {\n  keep;\n}\n",
		"elsif allof (not exists \"x-list-%u\", size :over 100K) {\n  discard;\n}\n",
		"else {\n  keep;\n}\n",
	}
};

// Rules come in groups of four, giving 250 chains. In the first, the subject lacks offer0 and
// winner0, the sender is not user1, the recipient domain is neither example1.org nor example.net,
// and the size limit is not exceeded, so the else branch keeps the message.
const unsigned int bench_rules = 1000;

// One ordinary message, answered from memory.
const std::map<std::string, std::vector<std::string>> message_headers = {
	{ "from", { "Alice <alice@example.org>" } },
	{ "to", { "tester@example.org, Bob <bob@example.org>" } },
	{ "subject", { "Quarterly report" } },
	{ "message-id", { "<1234@example.org>" } },
	{ "date", { "Mon, 7 Dec 2026 10:00:00 +0000" } },
};
// Must stay at or below 100K (102,400). The x-list headers are absent, so a larger size would make
// the third rule of a chain true and discard the message.
const uoff_t message_size = 2048;

// Finds a header whatever the case of the requested name, because the map keys are lower case. An
// absent header is no failure: it gives an empty list and also returns 0.
int bench_mail_get_headers(struct mail *, const char *field, bool, const char *const **value_r)
{
	static const char *const none[] = { NULL };
	std::string name = field;

	for (char &c : name)
		c = (char)tolower((unsigned char)c);

	auto it = message_headers.find(name);

	if (it == message_headers.end()) {
		*value_r = none;
		return 0;
	}

	// t_new zeroes the memory, so the extra slot is the NULL that ends the list. The array lives
	// on the data stack and is valid only until the caller's stack frame ends; the strings belong
	// to the global map.
	const char **values = t_new(const char *, it->second.size() + 1);

	for (size_t i = 0; i < it->second.size(); i++)
		values[i] = it->second[i].c_str();
	*value_r = values;
	return 0;
}

// Returns 1 with the first value, or 0 with NULL when the header is absent, as for x-spam-flag
// here.
int bench_mail_get_first_header(struct mail *mail, const char *field, bool decode,
				const char **value_r)
{
	const char *const *values;

	(void)bench_mail_get_headers(mail, field, decode, &values);
	*value_r = values[0];
	return values[0] == NULL ? 0 : 1;
}

int bench_mail_get_size(struct mail *, uoff_t *size_r)
{
	*size_r = message_size;
	return 0;
}

struct execute_env {
	struct sieve_error_handler *ehandler;
	// Stays NULL if the script does not compile; both benchmarks check for that before using it.
	struct sieve_binary *sbin = NULL;
	struct mail_private mail = {};
	struct sieve_message_data msgdata = {};
	struct sieve_script_env senv = {};
	struct sieve_exec_status estatus = {};
	sieve_size_t code_size = 0;

	execute_env()
		: ehandler((lib_init(), sieve_init(NULL), sieve_stderr_ehandler_create(0)))
	{
		char path[] = "/tmp/bench-sieve-execute.XXXXXX";
		int fd = mkstemp(path);
		std::string text = generate_script(bench_rules, bench_rules_tests);

		if (fd == -1 || write(fd, text.data(), text.size()) != (ssize_t)text.size())
			abort();
		close(fd);
		sbin = sieve_compile(path, ehandler);
		unlink(path);
		if (sbin != NULL)
			code_size = sieve_binary_get_code_size(sbin);

		// Only the header and size functions are filled in. A rule that needs the body or another
		// property of the mail would meet a NULL entry.
		mail.v.get_headers = bench_mail_get_headers;
		mail.v.get_first_header = bench_mail_get_first_header;
		mail.v.get_physical_size = bench_mail_get_size;
		mail.v.get_virtual_size = bench_mail_get_size;
		msgdata.mail = &mail.mail;
		msgdata.return_path = "alice@example.org";
		msgdata.to_address = "tester@example.org";
		msgdata.auth_user = "tester";
		msgdata.id = "<1234@example.org>";
		senv.username = "tester";
		senv.hostname = "host.example.org";
	}
};

execute_env &env()
{
	static execute_env e;

	return e;
}

void BM_SieveInterpret(benchmark::State &state)
{
	execute_env &e = env();
	struct sieve_interpreter *interp =
		e.sbin == NULL ? NULL : sieve_interpreter_create(e.sbin, e.ehandler, NULL);

	if (interp == NULL) {
		state.SkipWithError("the script does not compile or load");
		return;
	}
	for (auto _ : state) {
		struct sieve_result *result = sieve_result_create(e.ehandler);
		int ret = sieve_interpreter_run(interp, &e.msgdata, &e.senv, &result, &e.estatus);

		// All 250 else branches execute a keep, yet the result must hold a single action, as
		// repeated keeps do not add up. The count has to be read before the result is released.
		if (ret != 1 || result->action_count != 1) {
			state.SkipWithError("the run went wrong");
			sieve_result_unref(&result);
			break;
		}
		sieve_result_unref(&result);
	}
	sieve_interpreter_free(&interp);
	state.counters["runs/s"] = benchmark::Counter((double)state.iterations(),
						      benchmark::Counter::kIsRate);
	state.counters["code bytes"] = e.code_size;
}

void BM_SieveExecute(benchmark::State &state)
{
	execute_env &e = env();

	if (e.sbin == NULL) {
		state.SkipWithError("the script does not compile");
		return;
	}
	for (auto _ : state) {
		// Without mail store the keep is skipped: the run reports that the keep failed.
		int ret = sieve_execute(e.sbin, &e.msgdata, &e.senv, &e.estatus, e.ehandler, NULL);

		// Any other status ends the benchmark, plain success included, since it would mean that
		// the keep had been stored somewhere.
		if (ret != SIEVE_EXEC_KEEP_FAILED) {
			state.SkipWithError("the execution went wrong");
			break;
		}
	}
	state.counters["runs/s"] = benchmark::Counter((double)state.iterations(),
						      benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_SieveInterpret)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SieveExecute)->Unit(benchmark::kMicrosecond);
