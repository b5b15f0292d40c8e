// Test helpers for the match-type, comparator and address-part extensions: engine runs and
// whole match operations.
#include "ext-relational-fixture.h"
#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"
#include "sieve-match-fixture.h"
#include "sieve-binary.h"
#include "sieve-match.h"
#include "sieve.h"

#include <gtest/gtest.h>

int run_sieve_test(const std::string &message, const std::string &capabilities,
		   const std::string &test)
{
	runtime_fixture fx(message);
	compile_result compiled = compile_script("require [" + capabilities + "];\nif " + test +
						 " { discard; }\n", true);

	EXPECT_TRUE(compiled.ok) << test << "\n" << compiled.errors;
	if (!compiled.ok)
		return -1;

	int ret = fx.execute(compiled.sbin);

	EXPECT_EQ(ret, SIEVE_EXEC_OK) << test << "\n" << fx.handler.text();
	if (ret != SIEVE_EXEC_OK)
		return -1;
	return fx.stored("INBOX").empty() ? 1 : 0;
}

int match_values_loop(match_env &env, const struct sieve_match_type *mt,
		      const struct sieve_comparator *cmp, const std::vector<std::string> &keys,
		      const std::vector<std::string> &values)
{
	int ret = 0;

	T_BEGIN {
		struct sieve_match_context *mctx =
			sieve_match_begin(env.interp, mt, cmp, NULL, env.keys(keys));

		for (const std::string &value : values) {
			ret = sieve_match_value(mctx, value.data(), value.size());
			if (ret != 0)
				break;
		}

		int end = sieve_match_end(mctx);

		if (ret == 0 || end < 0)
			ret = end;
	} T_END;
	return ret;
}
