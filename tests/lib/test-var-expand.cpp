// Tests of %-sequence expansion: keys, modifiers, offsets and widths as a table of cases,
// numbers clamped to the cap, key lookups, and building a table.
#include "lib.h"
#include "str.h"
#include "var-expand.h"
#include "data-stack-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class VarExpandTest : public data_stack_test {
protected:
	static std::string expand(const char *str, const struct var_expand_table *table)
	{
		string_t *dest = t_str_new(64);

		str_append(dest, "[");
		var_expand(dest, str, table);
		return std::string(str_c(dest) + 1);
	}
};

static const struct var_expand_table table[] = {
	{ 'u', "Mail.User" },
	{ 'n', "user" },
	{ 'd', "a.b.c" },
	{ 'e', NULL },
	{ 'q', "it's \"q\"\\" },
	{ 'x', "255 and more" },
	{ 'w', "trail \t\r\n " },
	{ 'L', "Lower" },
	{ 'n', "not this one" },
	{ '\0', NULL },
};

struct expand_case {
	const char *input;
	const char *output;
};

static const expand_case expand_cases[] = {
	{ "plain", "plain" },
	{ "%u", "Mail.User" },
	{ "<%n@%d>", "<user@a.b.c>" },
	{ "%%", "%" },
	{ "100%% %n", "100% user" },
	{ "[%e]", "[]" },
	{ "[%z]", "[]" },
	{ "stop%", "stop" },
	{ "stop%-2.3L", "stop" },
	// modifiers, applied in order
	{ "%Un", "USER" },
	{ "%Lu", "mail.user" },
	{ "%Rn", "resu" },
	{ "%RUn", "RESU" },
	{ "%Eq", "it\\'s \\\"q\\\"\\\\" },
	{ "%Xx", "ff" },
	{ "%Xn", "0" },
	{ "%Mn", "ee11cbb19052e40b07aac0ca060c23ee" },
	{ "%Dd", "a,dc=b,dc=c" },
	{ "[%Tw]", "[trail]" },
	{ "%U%", "%" },
	// ten modifiers at most; the eleventh letter is the key
	{ "%LLLLLLLLLLL", "lower" },
	{ "%UUUUUUUUUUL", "LOWER" },
	// widths and zero padding
	{ "%2n", "us" },
	{ "%05n", "0user" },
	{ "%03n", "user" },
	{ "%-2n", "us" },
	{ "%9n", "user" },
	// offsets
	{ "%1.2n", "se" },
	{ "%.2n", "us" },
	{ "%2.n", "er" },
	{ "%9.n", "" },
	{ "%-2.0n", "er" },
	{ "%-9.0n", "user" },
	{ "%-3.2n", "se" },
	{ "%1.06n", "000ser" },
	// the hash modifier takes width as a modulus and offset as digits
	{ "%Hn", "7c9c2" },
	{ "%256Hn", "c2" },
	{ "%4.256Hn", "00c2" },
	{ "%8.Hn", "0007c9c2" },
};

TEST_F(VarExpandTest, Expand)
{
	for (const auto &c : expand_cases)
		EXPECT_EQ(expand(c.input, table), c.output) << c.input;
}

// Numbers beyond the cap, or beyond what an int holds, are clamped to it.
TEST_F(VarExpandTest, NumbersClamped)
{
	const std::string capped_padding = std::string(VAR_EXPAND_NUMBER_MAX - 4, '0') + "user";
	const struct {
		const char *input;
		std::string output;
	} cases[] = {
		{ "%-2147483648.0n", "user" },
		{ "%-99999999999999999999.0n", "user" },
		{ "%2147483648.n", "" },
		{ "%99999999999n", "user" },
		{ "%055555555n", capped_padding },
		{ "%099999999999999999999n", capped_padding },
		{ "%065536n", capped_padding },
		{ "%065535n", capped_padding.substr(1) },
		// a modulus beyond the cap is the cap
		{ "%65536Hn", "c9c2" },
		{ "%4294967297Hn", "c9c2" },
		{ "%3.99999999999Hn", "c9c2" },
	};

	for (const auto &c : cases)
		EXPECT_EQ(expand(c.input, table), c.output) << c.input;
}

TEST_F(VarExpandTest, GetKey)
{
	static const struct {
		const char *str;
		char key;
	} cases[] = {
		{ "u", 'u' },
		{ "-2.3LUx", 'x' },
		{ "05n/rest", 'n' },
		{ "LLLLLLLLLLLLLu", 'u' },
		{ "%", '%' },
		{ "2.", '\0' },
		{ "", '\0' },
	};
	for (const auto &c : cases)
		EXPECT_EQ(var_get_key(c.str), c.key) << c.str;
}

TEST_F(VarExpandTest, HasKey)
{
	static const struct {
		const char *str;
		char key;
		bool found;
	} cases[] = {
		{ "/home/%2.256Hu/%n", 'u', true },
		{ "/home/%2.256Hu/%n", 'n', true },
		{ "/home/%2.256Hu/%n", 'd', false },
		{ "%%u", 'u', false },
		{ "%%%u", 'u', true },
		{ "u%", 'u', false },
		{ "", 'u', false },
	};
	for (const auto &c : cases)
		EXPECT_EQ(var_has_key(c.str, c.key), c.found) << c.str << " " << c.key;
}

TEST_F(VarExpandTest, TableBuild)
{
	const struct var_expand_table *built =
		var_expand_table_build('u', "someone", 'n', NULL, 'd', "example.org", '\0');

	EXPECT_EQ(expand("%u@%d[%n]", built), "someone@example.org[]");
	EXPECT_EQ(built[3].key, '\0');
	EXPECT_DEATH(var_expand_table_build('\0', "x", '\0'),
		     "assertion failed: \\(key != '\\\\0'\\)");
}

} // namespace
