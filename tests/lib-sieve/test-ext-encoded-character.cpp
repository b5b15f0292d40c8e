// encoded-character: ${hex:...} and ${unicode:...} decoded into the compiled strings (several in
// one string, whitespace between items, names in any case, NUL bytes kept with their length),
// malformed substitutions left literal, and the invalid code point errors, overflow included. A
// lone CR between items cannot be tested from a script: the lexer refuses it in strings.
#include "lib.h"
#include "sieve-binary.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-match-fixture.h"
#include "ext-relational-fixture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The literal is pasted between double quotes in a script, so a quote or backslash in it would be
// interpreted by the script's lexer first. C++ escapes such as \t and \n are already real bytes by
// then.
struct decode_case {
	const char *name;
	// The text inside the script's string literal.
	std::string literal;
	std::string decoded;
};

// A substitution is decoded as a whole or not at all: "${hex:41 414}" stays literal although 41
// alone is valid. After a failed start the scan goes on, so in "${${hex:41}" the outer "${"
// remains and the inner part becomes A. Rows with NUL bytes pass an explicit length, since
// building a string from a bare literal stops at the first NUL. Code points come out as UTF-8, for
// example 20AC as the three bytes e2 82 ac.
const std::vector<decode_case> decode_cases = {
	{ "hex pair", "${hex:41}", "A" },
	{ "hex list", "${hex:41 42}", "AB" },
	{ "hex name any case", "${HEX:41}", "A" },
	{ "unicode name any case", "${UniCode:41}", "A" },
	{ "hex one digit", "${hex:4}", "\x04" },
	{ "hex lower and upper digits", "${hex:6a 4A}", "jJ" },
	{ "hex three digits literal", "${hex:414}", "${hex:414}" },
	{ "hex three digits after item", "${hex:41 414}", "${hex:41 414}" },
	{ "hex spaces inside", "${hex: 41 }", "A" },
	{ "hex tabs and line feeds", "${hex:\t41\n42}", "AB" },
	{ "hex CR LF between", "${hex:41\r\n42}", "AB" },
	{ "hex empty literal", "${hex:}", "${hex:}" },
	{ "hex blank literal", "${hex: }", "${hex: }" },
	{ "hex unclosed literal", "${hex:41", "${hex:41" },
	{ "hex other text before brace", "${hex:41 x}", "${hex:41 x}" },
	{ "wrong name hx", "${hx:41}", "${hx:41}" },
	{ "wrong name he", "${he:41}", "${he:41}" },
	{ "longer name", "${hexa:41}", "${hexa:41}" },
	{ "empty name", "${:41}", "${:41}" },
	{ "no colon", "${hex}", "${hex}" },
	{ "dollar without brace", "$hex:41", "$hex:41" },
	{ "text around", "a${hex:62}c", "abc" },
	{ "several", "x${hex:41}y${unicode:42}z", "xAyBz" },
	{ "adjacent", "${hex:41}${hex:42}", "AB" },
	{ "dollar before", "$${hex:41}", "$A" },
	{ "nested start", "${${hex:41}", "${A" },
	{ "NUL byte", "a${hex:00}b", std::string("a\0b", 3) },
	{ "only NUL bytes", "${hex:00 00}", std::string("\0\0", 2) },
	{ "unicode euro", "${unicode:20AC}", "\xe2\x82\xac" },
	{ "unicode leading zeros", "${unicode:0000000041}", "A" },
	{ "unicode list", "${unicode:48 49}", "HI" },
	{ "unicode below surrogates", "${unicode:D7FF}", "\xed\x9f\xbf" },
	{ "unicode above surrogates", "${unicode:E000}", "\xee\x80\x80" },
	{ "unicode highest", "${unicode:10FFFF}", "\xf4\x8f\xbf\xbf" },
	{ "unicode NUL", "${unicode:0}", std::string("\0", 1) },
	{ "unicode empty literal", "${unicode:}", "${unicode:}" },
	{ "invalid unclosed ignored", "${unicode:D800 ${hex:41}", "${unicode:D800 A" },
	{ "invalid then literal text", "${unicode:D800 x}", "${unicode:D800 x}" },
};

// The string's encoding in the program: its length (below 128 here), its bytes and a 0 byte.
bool program_has_string(struct sieve_binary *sbin, const std::string &text)
{
	std::vector<unsigned char> code = program_bytes(sbin);
	std::vector<unsigned char> needle;

	// For "AB" the needle is 02 41 42 00. The length in front and the 0 at the end keep a short
	// text from matching inside a longer one: "A" is 01 41 00, which does not occur in the
	// encoding of "AB".
	needle.push_back((unsigned char)text.size());
	needle.insert(needle.end(), text.begin(), text.end());
	needle.push_back(0);
	// A byte search is needed because the text itself may hold zeros: "a", NUL, "b" gives 03 61 00
	// 62 00, and a C string search would stop early.
	return std::search(code.begin(), code.end(), needle.begin(), needle.end()) != code.end();
}

const std::string req = "require \"encoded-character\";\n";

class EncodedCharacter : public ::testing::TestWithParam<decode_case> {};

// The script is compiled but not run. The header test merely carries the string into the program,
// where the decoded form can be looked up.
TEST_P(EncodedCharacter, Decoded)
{
	const decode_case &c = GetParam();
	compile_result compiled = compile_script(
		req + "if header :is \"x-marker\" \"" + c.literal + "\" { }\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;
	EXPECT_TRUE(program_has_string(compiled.sbin, c.decoded)) << c.literal;
}

INSTANTIATE_TEST_SUITE_P(Cases, EncodedCharacter, ::testing::ValuesIn(decode_cases),
			 case_name<decode_case>);

// This plain TEST can share its name with the parameterised fixture, because gtest lists the
// instantiated cases under the separate suite Cases/EncodedCharacter.
TEST(EncodedCharacter, LeftAloneWithoutRequire)
{
	compile_result compiled = compile_script("if header :is \"x\" \"${hex:41}\" { }\n", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;
	EXPECT_TRUE(program_has_string(compiled.sbin, "${hex:41}"));
	EXPECT_FALSE(program_has_string(compiled.sbin, "A"));
}

// The bytes 53 75 62 are "Sub", so the second header name becomes "Subject", and unicode 41 with
// hex 42 becomes the key "AB", which equals the header value. Each list has a decoy in front, so
// an item after the first has to be decoded too.
TEST(EncodedCharacter, EveryStringArgument)
{
	// Header names and keys in lists, and the decoded value matched at run time.
	EXPECT_EQ(run_sieve_test("Subject: AB\n\nx\n", "\"encoded-character\"",
				 "header :is [\"x-none\", \"${hex:53 75 62}ject\"] "
				 "[\"zz\", \"${unicode:41}${hex:42}\"]"), 1);
	// Here 41 43 decodes to "AC", which differs from the subject "AB", so the match above does not
	// come from a test that accepts anything.
	EXPECT_EQ(run_sieve_test("Subject: AB\n\nx\n", "\"encoded-character\"",
				 "header :is \"subject\" \"${hex:41 43}\""), 0);
}

// The code must be given as the message prints it: eight lowercase hex digits with leading zeros,
// so D800 is passed as "0000d800".
std::string invalid_error(int line, const char *code)
{
	return err_line(line, std::string("invalid unicode character 0x") + code +
			" in encoded character substitution");
}

const std::vector<script_case> error_cases = {
	{ "surrogate", req + "if header :is \"x\" \"${unicode:D800}\" { }", false,
	  invalid_error(2, "0000d800") },
	{ "last surrogate", req + "if header :is \"x\" \"${unicode:DFFF}\" { }", false,
	  invalid_error(2, "0000dfff") },
	{ "beyond unicode", req + "if header :is \"x\" \"${unicode:110000}\" { }", false,
	  invalid_error(2, "00110000") },
	{ "highest 32-bit", req + "if header :is \"x\" \"${unicode:FFFFFFFF}\" { }", false,
	  invalid_error(2, "ffffffff") },
	// Wrapped to 32 bits this would be 0x41; it is no code point.
	{ "overflow", req + "if header :is \"x\" \"${unicode:100000041}\" { }", false,
	  invalid_error(2, "ffffffff") },
	{ "overflow many digits", req + "if header :is \"x\" \"${unicode:" +
	  std::string(40, 'f') + "}\" { }", false, invalid_error(2, "ffffffff") },
	{ "first invalid reported", req +
	  "if header :is \"x\" \"${unicode:41 D801 110000}\" { }", false,
	  invalid_error(2, "0000d801") },
	{ "in a later substitution", req +
	  "if header :is \"x\" \"${hex:41}${unicode:D800}\" { }", false,
	  invalid_error(2, "0000d800") },
	{ "in a list item", req + "if header :is \"x\" [\"a\",\n\"${unicode:D800}\"] { }", false,
	  invalid_error(3, "0000d800") },
	{ "each command reports", req +
	  "if header :is \"x\" \"${unicode:D800}\" { }\n"
	  "if header :is \"x\" \"${unicode:110000}\" { }", false,
	  invalid_error(2, "0000d800") + invalid_error(3, "00110000") },
	{ "unclosed invalid is no error", req +
	  "if header :is \"x\" \"${unicode:D800\" { }", true, "" },
};

// A fixture class has one parameter type, so the error rows need their own beside
// EncodedCharacter, which takes decode_case.
class EncodedCharacterErrors : public ::testing::TestWithParam<script_case> {};

TEST_P(EncodedCharacterErrors, Messages)
{
	expect_compile_messages(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, EncodedCharacterErrors, ::testing::ValuesIn(error_cases),
			 case_name<script_case>);

} // namespace
