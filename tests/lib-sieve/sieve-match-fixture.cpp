// Test helpers for matching: an interpreter over a compiled "keep;" and key lists appended to its
// program, read back through the run-time string-list reader.
#include "sieve-match-fixture.h"
#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "str.h"
#include "buffer.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-interpreter.h"
#include "sieve-match.h"
#include "sieve-match-types.h"
#include "sieve-comparators.h"

#include <gtest/gtest.h>

#include <memory>

match_env::match_env()
{
	// The script is compiled with code generation, because an interpreter needs a binary to run
	// over.
	compile_result compiled = compile_script("keep;\n", true);

	EXPECT_TRUE(compiled.ok) << compiled.errors;
	sbin = compiled.sbin;
	// Ownership moves to this object, so the compile result must no longer refer to the binary.
	compiled.sbin = NULL;
	handler = new strbuf_handler();
	interp = sieve_interpreter_create(sbin, handler->ehandler, NULL);
	EXPECT_NE(interp, nullptr);
	// Points into the interpreter and is valid only as long as it.
	renv = &interp->runenv;
}

match_env::~match_env()
{
	// The interpreter was created with the handler and the binary, so it goes first. The NULL
	// checks cover a failed setup.
	if (interp != NULL)
		sieve_interpreter_free(&interp);
	delete handler;
	if (sbin != NULL)
		sieve_binary_unref(&sbin);
}

struct sieve_coded_stringlist *match_env::keys(const std::vector<std::string> &keys)
{
	unsigned int old_id;

	EXPECT_TRUE(sieve_binary_block_set_active(sbin, SBIN_SYSBLOCK_MAIN_PROGRAM, &old_id));

	void *context;
	// Taken before anything is emitted, so it is where the new list will begin. Each call appends
	// behind earlier lists, which stay in the program.
	sieve_size_t address = sieve_binary_get_code_size(sbin);

	sieve_opr_stringlist_emit_start(sbin, (unsigned int)keys.size(), &context);
	for (const std::string &key : keys) {
		string_t *item = t_str_new(key.size() + 1);

		// Appending with an explicit length keeps NUL bytes inside a key.
		buffer_append(item, key.data(), key.size());
		sieve_opr_stringlist_emit_item(sbin, context, item);
	}
	sieve_opr_stringlist_emit_end(sbin, context);
	// The reader sees the code of the block as it was when the block became active.
	EXPECT_TRUE(sieve_binary_block_set_active(sbin, SBIN_SYSBLOCK_MAIN_PROGRAM, &old_id));

	struct sieve_coded_stringlist *list = sieve_opr_stringlist_read(renv, &address);

	EXPECT_NE(list, nullptr);
	return list;
}

std::vector<std::string> match_env::match_values()
{
	std::vector<std::string> values;
	string_t *value;

	// The number of values isn't known beforehand; the first index without a value ends the list.
	// An empty value is still a value and is kept.
	for (unsigned int i = 0;; i++) {
		sieve_match_values_get(interp, i, &value);
		if (value == NULL)
			break;
		values.emplace_back((const char *)str_data(value), str_len(value));
	}
	return values;
}

int match_exact(match_env &env, const struct sieve_match_type *mt,
		const struct sieve_comparator *cmp, const std::string &key,
		const std::string &value, bool value_absent)
{
	// Exactly sized, so that the sanitizer catches a read past either end.
	std::unique_ptr<char[]> key_buf(new char[key.size()]);
	std::unique_ptr<char[]> val_buf(new char[value.size()]);

	memcpy(key_buf.get(), key.data(), key.size());
	memcpy(val_buf.get(), value.data(), value.size());

	// The context gets an empty key list, since the key is passed directly to match() with index
	// 0.
	struct sieve_match_context *mctx =
		sieve_match_begin(env.interp, mt, cmp, NULL, env.keys({}));

	// An absent value passes NULL together with value.size(), so callers would normally leave
	// value empty.
	return mt->match(mctx, value_absent ? NULL : val_buf.get(), value.size(), key_buf.get(),
			 key.size(), 0);
}

void expect_compile_messages(const script_case &c)
{
	compile_result result = compile_script(c.script, false);

	EXPECT_EQ(result.ok, c.ok) << c.script;
	// Compared for scripts that compile as well, so an unexpected warning also fails the test.
	EXPECT_EQ(result.errors, c.errors);
}
