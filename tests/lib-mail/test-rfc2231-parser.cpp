// Tests of joining continued MIME parameters: ordered and unordered runs, extended values,
// and incomplete runs handed back segment by segment.
#include "lib.h"
#include "rfc822-parser.h"
#include "rfc2231-parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(rfc2231_parser, joins)
{
	const struct {
		const char *input;
		int ret;
		std::vector<std::string> result;
	} cases[] = {
		{ "; title*=us-ascii'en'a%20b", 0, { "title*", "us-ascii'en'a%20b" } },
		{ "; title*0=foo; title*1=bar", 0, { "title", "foobar" } },
		{ "; t*0*=us-ascii''a%20; t*1=b%c", 0, { "t*", "us-ascii''a%20b%25c" } },
		// a run with an extended segment but a plain first one gets empty
		// charset and language
		{ "; t*0=a%; t*1*=b%20", 0, { "t*", "''a%25b%20" } },
		{ "; t*1=b; t*0=a", 0, { "t", "ab" } },
		// incomplete runs come segment by segment
		{ "; t*0=a; t*2=c", 0, { "t*0", "a", "t*2", "c" } },
		{ "; t*0=a; t*0*=b", 0, { "t*0", "a", "t*0*", "b" } },
		{ "; t*1*=b", 0, { "t*1*", "b" } },
		// plain parameters first in input order, then the runs by key
		{ "; z*1=b; a=1; z*0=a; m=2; b*0=x", 0,
		  { "a", "1", "m", "2", "b", "x", "z", "ab" } },
		// runs are keys equal ignoring case, next to each other
		{ "; T*0=a; t*1=b", 0, { "T", "ab" } },
		{ "; t*x=1; t*0a=2; t*99999999999=3", 0,
		  { "t*x", "1", "t*0a", "2", "t*99999999999", "3" } },
		{ "", 0, {} },
		// what came before a syntax error is kept
		{ "; a=b; t*0=c; bad", -1, { "a", "b", "t", "c" } },
		{ "junk", -1, {} },
	};

	for (const auto &c : cases) {
		struct rfc822_parser_context ctx;
		const char *const *result;
		std::vector<std::string> got;

		SCOPED_TRACE(c.input);
		T_BEGIN {
			rfc822_parser_init(&ctx, (const unsigned char *)c.input,
					   strlen(c.input), NULL);
			EXPECT_EQ(rfc2231_parse(&ctx, &result), c.ret);
			for (; *result != NULL; result++)
				got.push_back(*result);
		} T_END;
		EXPECT_EQ(got, c.result);
	}
}

}
