// Tests of the RFC 822 tokenizer: character classes, comments, blanks, atoms, quoted strings,
// phrases, domains, Content-Type values and parameters, and cursor preconditions.
#include "lib.h"
#include "str.h"
#include "rfc822-parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// What one tokenizer call gave: its result, the appended text and the
// bytes left at the cursor.
struct token_result {
	int ret;
	std::string text;
	std::string rest;
};

using token_func = std::function<int(struct rfc822_parser_context *, string_t *)>;

token_result run_token(const token_func &func, const std::string &input)
{
	struct rfc822_parser_context ctx;
	token_result res;

	T_BEGIN {
		string_t *str = t_str_new(64);

		rfc822_parser_init(&ctx, (const unsigned char *)input.data(), input.size(), NULL);
		res.ret = func(&ctx, str);
		res.text.assign((const char *)str_data(str), str_len(str));
		res.rest.assign((const char *)ctx.data, ctx.end - ctx.data);
	} T_END;
	return res;
}

struct token_case {
	const char *input;
	int ret;
	const char *text;
	const char *rest;
};

void check_cases(const token_func &func, const token_case *cases, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		token_result res = run_token(func, cases[i].input);
		SCOPED_TRACE(cases[i].input);
		EXPECT_EQ(res.ret, cases[i].ret);
		EXPECT_EQ(res.text, cases[i].text);
		EXPECT_EQ(res.rest, cases[i].rest);
	}
}

TEST(rfc822_parser, atext_classes)
{
	const struct {
		const char *bytes;
		unsigned char cls;
	} classes[] = {
		{ " ()<>@,;:\\\".[]\t\r\n\x01\x1f\x7f", 0 },
		{ "!#$%&'*+-^_`{|}~", 1 },
		{ "09azAZ\x80\xff", 2 },
		{ "/=?", 4 },
	};
	for (const auto &c : classes) {
		for (const char *p = c.bytes; *p != '\0'; p++) {
			SCOPED_TRACE((int)(unsigned char)*p);
			EXPECT_EQ(rfc822_atext_chars[(unsigned char)*p], c.cls);
		}
	}
	EXPECT_EQ(rfc822_atext_chars[0], 0);

	EXPECT_TRUE(rfc822_is_mime_token('.'));
	EXPECT_TRUE(rfc822_is_mime_token('-'));
	EXPECT_TRUE(rfc822_is_mime_token('\xe4'));
	EXPECT_FALSE(rfc822_is_mime_token('/'));
	EXPECT_FALSE(rfc822_is_mime_token('='));
	EXPECT_FALSE(rfc822_is_mime_token('?'));
	EXPECT_TRUE(rfc822_is_atext('?'));
	EXPECT_FALSE(rfc822_is_atext('.'));
}

TEST(rfc822_parser, skip_comment)
{
	struct rfc822_parser_context ctx;
	const struct {
		const char *input;
		int ret;
		const char *comment;
		const char *rest;
	} cases[] = {
		{ "(a (b) \\) c)", 0, "a (b) ) c", "" },
		{ "(abc) x", 1, "abc", " x" },
		{ "()", 0, "", "" },
		{ "(a\\\\b)", 0, "a\\b", "" },
		{ "(unterminated (x)", -1, NULL, "" },
		{ "(a\\", -1, NULL, "" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.input);
		T_BEGIN {
			string_t *comment = t_str_new(32);

			str_append(comment, "old");
			rfc822_parser_init(&ctx, (const unsigned char *)c.input,
					   strlen(c.input), comment);
			EXPECT_EQ(rfc822_skip_comment(&ctx), c.ret);
			if (c.comment != NULL) {
				EXPECT_STREQ(str_c(comment), c.comment);
			}
			EXPECT_EQ(std::string((const char *)ctx.data, ctx.end - ctx.data), c.rest);
		} T_END;
	}
}

TEST(rfc822_parser, skip_lwsp)
{
	const token_case cases[] = {
		{ " \t\r\n(c) (d)x", 1, "", "x" },
		{ "x", 1, "", "x" },
		{ "  ", 0, "", "" },
		{ "", 0, "", "" },
		{ " (x", -1, "", "" },
	};
	check_cases([](struct rfc822_parser_context *ctx, string_t *) {
		return rfc822_skip_lwsp(ctx); }, cases, N_ELEMENTS(cases));
}

TEST(rfc822_parser, atom)
{
	const token_case cases[] = {
		{ "foo bar", 1, "foo", "bar" },
		{ "foo", 0, "foo", "" },
		{ "foo  ", 0, "foo", "" },
		{ "a.b", 1, "a", ".b" },
		{ "a=b?c/d", 0, "a=b?c/d", "" },
		{ "foo (x", -1, "foo", "" },
		{ "", -1, "", "" },
		{ "@x", -1, "", "@x" },
	};
	check_cases(rfc822_parse_atom, cases, N_ELEMENTS(cases));
}

TEST(rfc822_parser, dot_atom)
{
	const token_case cases[] = {
		{ "foo . bar", 0, "foo.bar", "" },
		{ "foo. <", 1, "foo.", "<" },
		{ "a.b.c x", 1, "a.b.c", "x" },
		{ "a (c) . (d) b@x", 1, "a.b", "@x" },
		{ "a.", 0, "a.", "" },
		{ ".a", -1, "", ".a" },
		{ "a.(x", -1, "a.", "" },
		{ "", -1, "", "" },
	};
	check_cases(rfc822_parse_dot_atom, cases, N_ELEMENTS(cases));
}

TEST(rfc822_parser, mime_token)
{
	const token_case cases[] = {
		{ "text/plain", 1, "text", "/plain" },
		{ "a.b=c", 1, "a.b", "=c" },
		{ "abc ", 0, "abc", "" },
		{ "", 0, "", "" },
		{ "?x", 1, "", "?x" },
	};
	check_cases(rfc822_parse_mime_token, cases, N_ELEMENTS(cases));
}

TEST(rfc822_parser, quoted_string)
{
	const token_case cases[] = {
		// the escape stays in the result
		{ "\"a\\\"b\"", 0, "a\\\"b", "" },
		{ "\"a\r\n b\" x", 1, "a b", "x" },
		{ "\"a\nb\"", 0, "ab", "" },
		{ "\"\r\n\"", 0, "", "" },
		{ "\"a\\\nb\"", 0, "a\\\nb", "" },
		{ "\"\"", 0, "", "" },
		{ "\"abc", -1, "", "" },
		{ "\"a\\", -1, "", "" },
	};
	check_cases(rfc822_parse_quoted_string, cases, N_ELEMENTS(cases));
}

TEST(rfc822_parser, phrase)
{
	const token_case cases[] = {
		{ "Joe  Q.  Public <x>", 1, "Joe Q. Public", "<x>" },
		{ "\"Joe\" Q <", 1, "Joe Q", "<" },
		{ "a \"b c\"", 0, "a b c", "" },
		{ "a (c) b: x", 1, "a b", ": x" },
		{ "<x", 1, "", "<x" },
		{ ".x", -1, "", ".x" },
		{ "", 0, "", "" },
		{ "a \"b", -1, "a ", "" },
	};
	check_cases(rfc822_parse_phrase, cases, N_ELEMENTS(cases));
}

TEST(rfc822_parser, domain)
{
	const token_case cases[] = {
		{ "@example.com>", 1, "example.com", ">" },
		{ "@ (c) ex . com", 0, "ex.com", "" },
		{ "@[1.2.3.4] x", 1, "[1.2.3.4]", "x" },
		{ "@[a\\]b]", 0, "[a\\]b]", "" },
		{ "@[abc", -1, "", "" },
		{ "@[a\\", -1, "", "" },
		{ "@", -1, "", "" },
		{ "@ >", -1, "", ">" },
	};
	check_cases(rfc822_parse_domain, cases, N_ELEMENTS(cases));
}

TEST(rfc822_parser, content_type)
{
	const token_case cases[] = {
		{ " text / plain ; a=b", 1, "text/plain", "; a=b" },
		{ "multipart/mixed", 0, "multipart/mixed", "" },
		{ "text/", -1, "text", "" },
		{ "text", -1, "text", "" },
		{ "text plain", -1, "text", "plain" },
		{ "", -1, "", "" },
	};
	check_cases(rfc822_parse_content_type, cases, N_ELEMENTS(cases));
}

TEST(rfc822_parser, content_param)
{
	const struct {
		const char *input;
		int ret;
		const char *key, *value;
	} cases[] = {
		{ "; a=b", 1, "a", "b" },
		{ ";a = b ;c=d", 1, "a", "b" },
		// backslash escapes are removed from quoted values
		{ "; a=\"a\\\"b\"", 1, "a", "a\"b" },
		{ "; a=\"x\r\n y\"", 1, "a", "x y" },
		{ "; a=", 1, "a", "" },
		{ "; =v", 1, "", "v" },
		{ "", 0, NULL, NULL },
		{ "x", -1, NULL, NULL },
		{ ";", -1, NULL, NULL },
		{ "; a", -1, NULL, NULL },
		{ "; a b", -1, NULL, NULL },
		{ "; a=\"unterminated", -1, NULL, NULL },
	};

	for (const auto &c : cases) {
		struct rfc822_parser_context ctx;
		const char *key, *value;

		SCOPED_TRACE(c.input);
		T_BEGIN {
			rfc822_parser_init(&ctx, (const unsigned char *)c.input,
					   strlen(c.input), NULL);
			EXPECT_EQ(rfc822_parse_content_param(&ctx, &key, &value), c.ret);
			if (c.key == NULL) {
				EXPECT_EQ(key, nullptr);
				EXPECT_EQ(value, nullptr);
			} else {
				EXPECT_STREQ(key, c.key);
				EXPECT_STREQ(value, c.value);
			}
		} T_END;
	}
}

TEST(rfc822_parser, content_params_in_a_row)
{
	const char *input = "text/plain; charset=\"utf-8\"; format=flowed";
	struct rfc822_parser_context ctx;
	const char *key, *value;
	std::string all;

	T_BEGIN {
		string_t *type = t_str_new(32);

		rfc822_parser_init(&ctx, (const unsigned char *)input, strlen(input), NULL);
		EXPECT_EQ(rfc822_parse_content_type(&ctx, type), 1);
		EXPECT_STREQ(str_c(type), "text/plain");
		while (rfc822_parse_content_param(&ctx, &key, &value) > 0)
			all += std::string(key) + "=" + value + ";";
	} T_END;
	EXPECT_EQ(all, "charset=utf-8;format=flowed;");
}

TEST(rfc822_parser_death, cursor_preconditions)
{
	const unsigned char data[] = "x";
	struct rfc822_parser_context ctx;

	rfc822_parser_init(&ctx, data, 1, NULL);
	EXPECT_DEATH(rfc822_skip_comment(&ctx),
		     "assertion failed: \\(ctx->data < ctx->end && \\*ctx->data == '\\('\\)");
	EXPECT_DEATH(rfc822_parse_quoted_string(&ctx, NULL),
		     "assertion failed: \\(ctx->data < ctx->end && \\*ctx->data == '\"'\\)");
	EXPECT_DEATH(rfc822_parse_domain(&ctx, NULL),
		     "assertion failed: \\(ctx->data < ctx->end && \\*ctx->data == '@'\\)");
}

}
