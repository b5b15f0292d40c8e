// Tests of Message-ID extraction: the next id of a header value, and the cursor moving past
// each one.
#include "lib.h"
#include "message-id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(message_id, get_next)
{
	const struct {
		const char *input;
		std::vector<std::string> ids;
	} cases[] = {
		{ "<a@b> <c@d>", { "a@b", "c@d" } },
		{ "<abc> junk <x@y>", { "x@y" } },
		{ "< a @ b >", { "a@b" } },
		{ "<a\r\n\t@b>", { "a@b" } },
		{ "<abc(comment)@example.com>", { "abc@example.com" } },
		{ "<a(x>y)@b> <c@d>", { "a@b", "c@d" } },
		{ "<a (c) . b @ (d) e.f >", { "a.b@e.f" } },
		{ "<\"quoted\"@example.com>", {} },
		{ "<\"q\"@x> <ok@y>", { "ok@y" } },
		{ "<(x)@b>", {} },
		{ "<>", {} },
		{ "", {} },
		{ "no brackets @ all", {} },
		{ "<a@b", {} },
		{ "<a@b> <c@d", { "a@b" } },
		{ "<<a@b>", { "<a@b" } },
		// retries after a failed '<' see only their own part of the id
		{ "<a\"<b@c>", { "b@c" } },
		{ "<x@y\"<b>", {} },
		{ "<x(<b@c>", { "b@c" } },
	};

	for (const auto &c : cases) {
		const char *p = c.input, *id;
		std::vector<std::string> ids;

		SCOPED_TRACE(c.input);
		T_BEGIN {
			while ((id = message_id_get_next(&p)) != NULL) {
				ids.push_back(id);
				ASSERT_LE(ids.size(), 10u);
			}
		} T_END;
		EXPECT_EQ(ids, c.ids);
		// the cursor ends at the text's end
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(*p, '\0');
		EXPECT_EQ(message_id_get_next(&p), nullptr);
	}

	const char *none = NULL;
	EXPECT_EQ(message_id_get_next(&none), nullptr);
	EXPECT_EQ(none, nullptr);
}

TEST(message_id, cursor_moves_past_each_id)
{
	const char *input = "<a@b> rest";
	const char *p = input;

	T_BEGIN {
		EXPECT_STREQ(message_id_get_next(&p), "a@b");
	} T_END;
	EXPECT_EQ(p, input + 5);
}

}
