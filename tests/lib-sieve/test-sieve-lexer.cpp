// Tests of the Sieve lexer: tokens, read errors, single-byte streams, line numbers, script
// locations, creation and references, and token descriptions.
#include "lib.h"
#include "istream.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-lexer.h"

#include "sieve-fixture.h"

#include <string>
#include <vector>

namespace {

// How the script's bytes reach the lexer.
enum feed_mode {
	// the script stream's own 8192-byte blocks
	FEED_BLOCKS,
	// a stream whose buffer holds one byte, so every byte is a read of its own
	FEED_BYTEWISE,
};

// Makes line ends visible, so the expected tokens can be written on one line and CRLF can be told
// from LF.
std::string escape(const std::string &value)
{
	std::string ret;

	for (char c : value) {
		if (c == '\r')
			ret += "\\r";
		else if (c == '\n')
			ret += "\\n";
		else
			ret += c;
	}
	return ret;
}

// Writes the current token as a short text: a letter for the kind and then the value. Punctuation
// falls through to the lexer's own description, which is the quoted character, such as '('.
std::string token_text(const struct sieve_lexer *lexer)
{
	switch (sieve_lexer_current_token(lexer)) {
	case STT_NUMBER:
		return "N:" + std::to_string(sieve_lexer_token_int(lexer));
	case STT_IDENTIFIER:
		return std::string("I:") + sieve_lexer_token_ident(lexer);
	case STT_TAG:
		return std::string("T:") + sieve_lexer_token_ident(lexer);
	case STT_STRING: {
		const string_t *str = sieve_lexer_token_str(lexer);
		// Built from data and length, so a NUL byte in the value would not cut it short.
		std::string value((const char *)str_data(str), str_len(str));

		// Long strings are given by size, which keeps the cases around the length limit readable:
		// S<1048576>.
		if (value.size() > 64)
			return "S<" + std::to_string(value.size()) + ">";
		return "S:" + escape(value);
	}
	case STT_EOF:
		return "EOF";
	case STT_ERROR:
		return "ERR";
	case STT_GARBAGE:
		return "GARBAGE";
	default:
		return sieve_lexer_token_string(lexer);
	}
}

// The tokens joined by spaces, and the text of the error handler for the same scan.
struct lex_result {
	std::string tokens;
	std::string errors;
};

// Scans the whole input the way the parser does, going on after failed scans.
// With fail_at, reads fail once that many bytes have been delivered.
lex_result lex(const std::string &input, feed_mode mode, ssize_t fail_at = -1)
{
	temp_dir dir;
	strbuf_handler handler;
	struct sieve_script *script = script_from(dir, input, handler.ehandler);
	struct sieve_lexer *lexer = sieve_lexer_create(script, handler.ehandler);
	lex_result result;

	EXPECT_NE(lexer, nullptr);
	// The stream exists once the lexer has been created, so the feeding is changed here, before
	// the first token is scanned.
	if (mode == FEED_BYTEWISE)
		i_stream_set_max_buffer_size(script->stream, 1);
	// A negative value means that reads do not fail. 0 is a real position: the first read fails.
	if (fail_at >= 0)
		fail_script_reads(script, (size_t)fail_at);

	// The limit ends the loop if the lexer stops making progress. The result of a scan is ignored,
	// because a failed one leaves an error or garbage token that is recorded like the others.
	for (unsigned int i = 0; i < 1000; i++) {
		(void)sieve_lexer_skip_token(lexer);
		if (!result.tokens.empty())
			result.tokens += " ";
		result.tokens += token_text(lexer);
		// Checked after recording, so that EOF is part of the expected tokens.
		if (sieve_lexer_eof(lexer))
			break;
	}
	result.errors = handler.text();
	sieve_lexer_free(&lexer);
	sieve_script_unref(&script);
	return result;
}

struct lex_case {
	// Becomes part of the test's name, so it has to consist of letters, digits and underscores and
	// be unique in the table.
	const char *name;
	// A std::string, so inputs with NUL bytes can be given with an explicit length.
	std::string input;
	std::string tokens;
	std::string errors;
};

// Builds the line the handler records for a script without a name. Several messages are joined in
// the order in which they are reported.
std::string err(int line, const std::string &msg)
{
	return "line " + std::to_string(line) + ": error: " + msg + ".\n";
}

// Exactly the longest string allowed. A bare LF in a string is stored as CRLF and counts as two
// bytes, so 1048574 letters and one LF make 1048576 and pass, while 1048575 letters and one LF
// make 1048577 and fail.
const std::string MiB_a(1048576, 'a');

// After a NUL or control character is reported, it stays in the input and comes back as garbage,
// hence ERR GARBAGE in those cases. A run of garbage is reported once but gives a token per
// character: "@@@ @ @" has five tokens and three errors. Suffixes are checked after multiplying:
// 4194303K is 4294966272 and fits, 4194304K is 4294967296 and exceeds the maximum by one.
const std::vector<lex_case> lex_cases = {
	// white space and comments
	{ "empty", "", "EOF", "" },
	{ "only_white_space_and_comments", " \t\r\n# hash\n/* bracket\n */\r\n", "EOF", "" },
	{ "hash_comment_at_eof", "keep # no newline", "I:keep ERR EOF",
	  err(1, "end of file before end of hash comment") },
	{ "nul_in_hash_comment", std::string("#a\0b\nc", 6), "ERR GARBAGE I:b I:c EOF",
	  err(1, "encountered NUL character in hash comment") +
	  err(1, "unexpected character(s) starting with 0x00") },
	{ "bracket_comments", "/**/a/* a ** b ***/b/*/ x */c", "I:a I:b I:c EOF", "" },
	{ "slash", "/ x", "'/' I:x EOF", "" },
	{ "bracket_comment_at_eof", "a /* open\n\n", "I:a ERR EOF",
	  err(3, "end of file before end of bracket comment ('/* ... */') started at line 1") },
	{ "nul_in_bracket_comment", std::string("/*\0*/", 5), "ERR GARBAGE GARBAGE '/' EOF",
	  err(1, "encountered NUL character in bracket comment") +
	  err(1, "unexpected character(s) starting with 0x00") },

	// punctuation
	{ "punctuation", "(){}[];,:", "'(' ')' '{' '}' '[' ']' ';' ',' ':' EOF", "" },

	// quoted strings
	{ "quoted_escapes", R"("a\"b\\c\q")", R"(S:a"b\cq EOF)", "" },
	{ "quoted_line_ends", "\"a\nb\r\nc\"", "S:a\\r\\nb\\r\\nc EOF", "" },
	{ "quoted_escaped_line_end", "\"a\\\nb\"", "S:a\\r\\nb EOF", "" },
	{ "quoted_stray_cr", "\"a\rb\"", "ERR I:b ERR EOF",
	  err(1, "found stray carriage-return (CR) character in quoted string started at line 1") +
	  err(1, "end of file before end of quoted string started at line 1") },
	{ "quoted_cr_at_eof", "\"a\r", "ERR EOF",
	  err(1, "found stray carriage-return (CR) character in quoted string started at line 1") },
	{ "quoted_nul", std::string("\"a\0\"", 4), "ERR GARBAGE ERR EOF",
	  err(1, "encountered NUL character in quoted string started at line 1") +
	  err(1, "unexpected character(s) starting with 0x00") +
	  err(1, "end of file before end of quoted string started at line 1") },
	{ "quoted_unterminated", "\"abc\n", "ERR EOF",
	  err(2, "end of file before end of quoted string started at line 1") },
	{ "quoted_backslash_at_eof", "\"abc\\", "ERR EOF",
	  err(1, "end of file before end of quoted string started at line 1") },
	{ "quoted_at_limit", "\"" + MiB_a + "\"", "S<1048576> EOF", "" },
	{ "quoted_past_limit", "\"" + MiB_a + "a\" x", "ERR I:x EOF",
	  err(1, "quoted string started at line 1 is too long (longer than 1048576 bytes)") },
	{ "quoted_lf_counts_two_at_limit", "\"" + MiB_a.substr(2) + "\n\"", "S<1048576> EOF", "" },
	{ "quoted_lf_counts_two_past_limit", "\"" + MiB_a.substr(1) + "\n\"", "ERR EOF",
	  err(2, "quoted string started at line 1 is too long (longer than 1048576 bytes)") },

	// numbers
	{ "numbers", "0 007 4294967295", "N:0 N:7 N:4294967295 EOF", "" },
	{ "number_overflow", "4294967296 99999999999999999999 1", "ERR ERR N:1 EOF",
	  err(1, "number exceeds integer limits (max 4294967295)") +
	  err(1, "number exceeds integer limits (max 4294967295)") },
	{ "suffixes_at_limit", "4194303K 4095M 3G 4194303k 4095m 3g 1k",
	  "N:4294966272 N:4293918720 N:3221225472 N:4294966272 N:4293918720 N:3221225472 "
	  "N:1024 EOF", "" },
	{ "suffixes_past_limit", "4194304K 4096M 4G 4g", "ERR ERR ERR ERR EOF",
	  err(1, "number exceeds integer limits (max 4294967295)") +
	  err(1, "number exceeds integer limits (max 4294967295)") +
	  err(1, "number exceeds integer limits (max 4294967295)") +
	  err(1, "number exceeds integer limits (max 4294967295)") },
	{ "suffix_consumed_after_overflow", "99999999999K x", "ERR I:x EOF",
	  err(1, "number exceeds integer limits (max 4294967295)") },
	{ "number_then_identifier", "10x", "N:10 I:x EOF", "" },

	// identifiers and tags
	{ "identifier_at_limit", std::string(32, 'a'), "I:" + std::string(32, 'a') + " EOF", "" },
	{ "identifier_past_limit", std::string(33, 'a') + " b", "ERR I:b EOF",
	  err(1, "encountered impossibly long identifier 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaa...'") },
	{ "identifier_far_past_limit", std::string(5000, 'c'), "ERR EOF",
	  err(1, "encountered impossibly long identifier 'ccccccccccccccccccccccccccccc...'") },
	{ "tag_at_limit", ":" + std::string(32, 'b'), "T:" + std::string(32, 'b') + " EOF", "" },
	{ "tag_past_limit", ":" + std::string(33, 'b'), "ERR EOF",
	  err(1, "encountered impossibly long tag identifier ':bbbbbbbbbbbbbbbbbbbbbbbbbbbbb...'") },
	{ "colons", ":1 :_a1 :", "':' N:1 T:_a1 ':' EOF", "" },
	{ "identifier_characters", "_a1_B x\x80", "I:_a1_B I:x GARBAGE EOF",
	  err(1, "unexpected character(s) starting with 0x80") },

	// multi-line strings
	{ "text_any_case", "TEXT:\nx\n.\n Text:\ny\n.\n", "S:x\\r\\n S:y\\r\\n EOF", "" },
	{ "text_look_alikes", "texts: :text: text :", "I:texts ':' T:text ':' I:text ':' EOF", "" },
	{ "text_introduction", "text: \t# note\r\nx\n.\n", "S:x\\r\\n EOF", "" },
	{ "text_introduction_letter", "text: x\n", "ERR I:x EOF",
	  err(1, "invalid character 'x' after 'text:' in multiline string") },
	{ "text_introduction_control", "text:\x01", "ERR GARBAGE EOF",
	  err(1, "invalid character 0x01 after 'text:' in multiline string") +
	  err(1, "unexpected character(s) starting with 0x01") },
	{ "text_dot_stuffing", "text:\n..\n.x\n..y\n.\r\n", "S:.\\r\\n.x\\r\\n.y\\r\\n EOF", "" },
	{ "text_line_ends", "text:\r\na\r\nb\n.\n", "S:a\\r\\nb\\r\\n EOF", "" },
	{ "text_empty", "text:\n.\n", "S: EOF", "" },
	{ "text_stray_cr", "text:\na\rb\n.\n", "ERR I:b GARBAGE EOF",
	  err(2, "found stray carriage-return (CR) character in multi-line string started at line 1") +
	  err(3, "unexpected character(s) starting with '.'") },
	{ "text_stray_cr_after_dot", "text:\n.\rx", "ERR I:x EOF",
	  err(2, "found stray carriage-return (CR) character in multi-line string started at line 1") },
	{ "text_eof_in_body", "text:\nabc", "ERR EOF",
	  err(2, "end of file before end of multi-line string") },
	{ "text_eof_in_introduction", "text: # c", "ERR EOF",
	  err(1, "end of file before end of multi-line string") },
	{ "text_nul", std::string("text:\na\0\n.\n", 11), "ERR GARBAGE GARBAGE EOF",
	  err(2, "encountered NUL character in quoted string started at line 1") +
	  err(2, "unexpected character(s) starting with 0x00") +
	  err(3, "unexpected character(s) starting with '.'") },
	{ "text_at_limit", "text:\n" + MiB_a.substr(2) + "\n.\n", "S<1048576> EOF", "" },
	{ "text_past_limit", "text:\n" + MiB_a.substr(1) + "\n.\n", "ERR EOF",
	  err(4, "multi-line string started at line 1 is too long (longer than 1048576 bytes)") },

	// characters that start no token
	{ "garbage_runs", "@@@ @ @", "GARBAGE GARBAGE GARBAGE GARBAGE GARBAGE EOF",
	  err(1, "unexpected character(s) starting with '@'") +
	  err(1, "unexpected character(s) starting with '@'") +
	  err(1, "unexpected character(s) starting with '@'") },
	{ "error_line", "a\nb\n\n@", "I:a I:b GARBAGE EOF",
	  err(4, "unexpected character(s) starting with '@'") },
};

// The parameter pairs a case with a way of feeding it, so tokens and errors must be the same
// however the input is split into reads.
class LexerTest : public ::testing::TestWithParam<std::tuple<lex_case, feed_mode>> {};

TEST_P(LexerTest, Tokens)
{
	const lex_case &c = std::get<0>(GetParam());
	lex_result result = lex(c.input, std::get<1>(GetParam()));

	EXPECT_EQ(result.tokens, c.tokens);
	EXPECT_EQ(result.errors, c.errors);
}

// Each case runs once per feeding mode. The generator adds the mode to the name, because the two
// tests of a case would otherwise share one.
INSTANTIATE_TEST_SUITE_P(
	Table, LexerTest,
	::testing::Combine(::testing::ValuesIn(lex_cases),
			   ::testing::Values(FEED_BLOCKS, FEED_BYTEWISE)),
	[](const ::testing::TestParamInfo<LexerTest::ParamType> &info) {
		return std::string(std::get<0>(info.param).name) +
			(std::get<1>(info.param) == FEED_BLOCKS ? "_blocks" : "_bytewise");
	});

// A failed read is an error where it happened, never the end of the script:
// the token it cut short fails, and nothing is said about an early end.
TEST(LexerInput, ReadErrorFailsTheScan)
{
	// The part after the colon is the system's text for EISDIR, the error the failing reads give.
	const std::string read_error = "error reading script: Is a directory";
	const struct {
		const char *name;
		std::string input;
		// The number of bytes delivered before the reads fail, counted from the start of the
		// input.
		ssize_t fail_at;
		std::string tokens;
		std::string errors;
	} cases[] = {
		{ "at_start", "keep;", 0, "ERR EOF", err(1, read_error) },
		{ "after_all_data", "keep;", 5, "I:keep ERR EOF", err(1, read_error) },
		{ "in_identifier", "keep;", 2, "ERR EOF", err(1, read_error) },
		{ "in_white_space", "keep;\n\nstop;", 6, "I:keep ';' ERR EOF", err(2, read_error) },
		{ "in_quoted_string", "x \"ab\ncd\";", 6, "I:x ERR EOF", err(2, read_error) },
		{ "in_multi_line_string", "text:\na\n.\n", 8, "ERR EOF", err(3, read_error) },
	};

	for (const auto &c : cases) {
		// Names the case in a failure message, since the cases share one test.
		SCOPED_TRACE(c.name);
		lex_result result = lex(c.input, FEED_BLOCKS, c.fail_at);

		EXPECT_EQ(result.tokens, c.tokens);
		EXPECT_EQ(result.errors, c.errors);
	}
}

// The bytewise feeding above is only meaningful if the stream really
// delivers one byte per read.
TEST(LexerFeed, BytewiseStreamReadsSingleBytes)
{
	temp_dir dir;
	std::string path = dir.write("x", "abc");
	int fd = open(path.c_str(), O_RDONLY);
	ASSERT_NE(fd, -1);
	// The last argument hands the descriptor to the stream, which closes it when it is released.
	struct istream *input = i_stream_create_fd(fd, 8192, true);

	i_stream_set_max_buffer_size(input, 1);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(i_stream_read(input), 1);
		// Frees the one-byte buffer. Without it the next read would find no room and return no
		// data.
		i_stream_skip(input, 1);
	}
	// -1 is the end of the file, once the three bytes have been read.
	EXPECT_EQ(i_stream_read(input), -1);
	i_stream_unref(&input);
}

// The line of a token is the line of the read position behind it.
TEST(LexerLines, TokenLines)
{
	temp_dir dir;
	strbuf_handler handler;
	struct sieve_script *script =
		script_from(dir, "keep\n\"a\nb\" text:\nx\n.\nstop", handler.ehandler);
	struct sieve_lexer *lexer = sieve_lexer_create(script, handler.ehandler);
	std::vector<std::pair<std::string, int>> tokens;

	do {
		// An assertion, so that an unexpected error ends the test at the token that caused it.
		ASSERT_TRUE(sieve_lexer_skip_token(lexer));
		tokens.emplace_back(token_text(lexer), sieve_lexer_current_line(lexer));
	} while (!sieve_lexer_eof(lexer));

	std::vector<std::pair<std::string, int>> expected = {
		{ "I:keep", 1 }, { "S:a\\r\\nb", 3 }, { "S:x\\r\\n", 6 }, { "I:stop", 6 }, { "EOF", 6 },
	};
	EXPECT_EQ(tokens, expected);
	EXPECT_EQ(handler.text(), "");
	sieve_lexer_free(&lexer);
	sieve_script_unref(&script);
}

TEST(LexerLines, NamedScriptLocation)
{
	temp_dir dir;
	strbuf_handler handler;
	struct sieve_script *script = script_from(dir, "\n@", handler.ehandler, "main");
	struct sieve_lexer *lexer = sieve_lexer_create(script, handler.ehandler);

	EXPECT_FALSE(sieve_lexer_skip_token(lexer));
	EXPECT_EQ(sieve_lexer_current_token(lexer), STT_GARBAGE);
	// A named script puts its name in front of the line, unlike the cases in the table.
	EXPECT_EQ(handler.text(), "main: line 2: error: unexpected character(s) starting with '@'.\n");
	sieve_lexer_free(&lexer);
	sieve_script_unref(&script);
}

TEST(LexerCreate, UnopenableScript)
{
	temp_dir dir;
	strbuf_handler handler;
	struct sieve_script *script = script_from(dir, "keep;", handler.ehandler);

	// The file is removed after the script object was made, so the failure occurs when the lexer
	// opens the stream. No line is given in the message, as nothing has been read.
	unlink(script->path);
	EXPECT_EQ(sieve_lexer_create(script, handler.ehandler), nullptr);
	EXPECT_EQ(handler.text(), "test: error: sieve script does not exist.\n");
	sieve_script_unref(&script);
}

// The lexer holds the script, and closes its stream when freed.
TEST(LexerCreate, ReferencesAndClose)
{
	temp_dir dir;
	strbuf_handler handler;
	struct sieve_script *script = script_from(dir, "keep;", handler.ehandler);
	struct sieve_lexer *lexer = sieve_lexer_create(script, handler.ehandler);

	// One reference is the test's own, the other the lexer's.
	EXPECT_EQ(script->refcount, 2u);
	EXPECT_NE(script->stream, nullptr);
	// Creation opens the stream but scans nothing. The first token is there after the first skip.
	EXPECT_EQ(sieve_lexer_current_token(lexer), STT_NONE);
	EXPECT_EQ(sieve_lexer_current_line(lexer), 1);
	sieve_lexer_free(&lexer);
	EXPECT_EQ(lexer, nullptr);
	// Freeing the lexer gives back its reference and closes the stream, while the script itself
	// lives on for its other owner.
	EXPECT_EQ(script->refcount, 1u);
	EXPECT_EQ(script->stream, nullptr);
	sieve_script_unref(&script);
}

TEST(LexerDebug, TokenDescriptionsAndPrint)
{
	temp_dir dir;
	strbuf_handler handler;
	struct sieve_script *script =
		script_from(dir, "if :is \"a\" 1 ( ) { } [ ] ; , / : @", handler.ehandler);
	struct sieve_lexer *lexer = sieve_lexer_create(script, handler.ehandler);
	std::string descriptions;
	// Standard output is captured from here on, before the first token is printed.
	fd_capture out(STDOUT_FILENO);

	// Before the first scan there is no token to describe, and asking for one is marked as a bug
	// in the text.
	EXPECT_STREQ(sieve_lexer_token_string(lexer), "no token (bug)");
	do {
		(void)sieve_lexer_skip_token(lexer);
		// The description names the kind of token, not its value: the identifier "if" appears as
		// "identifier". The '@' at the end makes its scan fail, which is why the result is
		// ignored.
		descriptions += sieve_lexer_token_string(lexer);
		descriptions += "|";
		sieve_lexer_print_token(lexer);
	} while (!sieve_lexer_eof(lexer));

	EXPECT_EQ(descriptions, "identifier|tag|string|number|'('|')'|'{'|'}'|'['|']'|';'|','|"
		  "'/'|':'|unknown characters|end of file|");
	// Printed tokens are separated by spaces; braces and semicolons end the line instead.
	EXPECT_EQ(out.text(), "IDENTIFIER TAG STRING NUMBER ( ) {\n}\n[ ] ;\n, / : >>GARBAGE<<EOF\n");
	sieve_lexer_free(&lexer);
	sieve_script_unref(&script);
}

using LexerDeathTest = ::testing::Test;

// The value functions check the token kind with an assertion, so callers have to look at the
// current token first. Here it is a string, which is neither a number nor an identifier or tag.
TEST_F(LexerDeathTest, ValueOfAnotherTokenKind)
{
	temp_dir dir;
	strbuf_handler handler;
	struct sieve_script *script = script_from(dir, "\"a\"", handler.ehandler);
	struct sieve_lexer *lexer = sieve_lexer_create(script, handler.ehandler);

	ASSERT_TRUE(sieve_lexer_skip_token(lexer));
	// The expected text contains parentheses, which are operators in a regular expression, so it
	// goes through exact_re. The statement dies in a child process, and the lexer here can still
	// be used and freed.
	EXPECT_DEATH(sieve_lexer_token_int(lexer),
		     exact_re("assertion failed: (lexer->token_type == STT_NUMBER)"));
	EXPECT_DEATH(sieve_lexer_token_ident(lexer), exact_re("assertion failed: "
		     "(lexer->token_type == STT_IDENTIFIER || lexer->token_type == STT_TAG)"));
	sieve_lexer_free(&lexer);
	sieve_script_unref(&script);
}

} // namespace
