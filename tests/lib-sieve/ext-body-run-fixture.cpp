// Test helpers for the body extension: engine runs over a message with a parsed MIME tree.
#include "ext-body-run-fixture.h"
#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"
#include "istream.h"
#include "message-parser.h"
#include "mail-storage-private.h"
#include "sieve.h"

#include <gtest/gtest.h>

namespace {

// The message of the current run and its parts, parsed from a stream of their own so that the
// mail's stream is left alone.
const std::string *parts_message = NULL;
pool_t parts_pool = NULL;
struct message_part *parts_tree = NULL;
unsigned int parts_calls = 0;

int body_mail_get_parts(struct mail *, const struct message_part **parts_r)
{
	parts_calls++;
	if (parts_tree == NULL) {
		struct istream *input =
			i_stream_create_from_data(parts_message->data(), parts_message->size());
		struct message_parser_ctx *parser =
			message_parser_init(parts_pool, input, (enum message_header_parser_flags)0,
					    (enum message_parser_flags)0);
		struct message_block block;

		while (message_parser_parse_next_block(parser, &block) > 0) ;
		(void)message_parser_deinit(&parser, &parts_tree);
		i_stream_unref(&input);
	}
	*parts_r = parts_tree;
	return 0;
}

} // namespace

body_run run_body_script(const std::string &message, const std::string &script)
{
	body_run run;
	runtime_fixture fx(message);
	compile_result compiled = compile_script(script, true);

	EXPECT_TRUE(compiled.ok) << script << "\n" << compiled.errors;
	if (!compiled.ok)
		return run;

	parts_message = &message;
	parts_pool = pool_alloconly_create("body test parts", 4096);
	parts_tree = NULL;
	parts_calls = 0;
	((struct mail_private *)fx.msgdata.mail)->v.get_parts = body_mail_get_parts;

	log_capture log;

	run.exec = fx.execute(compiled.sbin);
	run.kept = (unsigned int)fx.stored("INBOX").size();
	run.walks = parts_calls;
	run.errors = fx.handler.text() + log.text();
	pool_unref(&parts_pool);
	parts_message = NULL;
	return run;
}

int run_body_test(const std::string &message, const std::string &test,
		  const std::string &extra_caps)
{
	std::string caps = "\"body\"" + (extra_caps.empty() ? "" : ", " + extra_caps);
	body_run run = run_body_script(message, "require [" + caps + "];\nif " + test +
				       " { discard; }\n");

	EXPECT_EQ(run.exec, SIEVE_EXEC_OK) << test << "\n" << run.errors;
	if (run.exec != SIEVE_EXEC_OK)
		return -1;
	return run.kept == 0 ? 1 : 0;
}
