// Tests of the Sieve parser: messages for bad scripts, the error limit, script locations, read
// errors, bounded work on hostile input, and tree ownership.
#include "lib.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-ast.h"
#include "sieve-parser.h"

#include "sieve-fixture.h"

#include <string>
#include <vector>

namespace {

// One parse as its callers see it. The parser, script and tree are all released before parse()
// returns, so only a flag and copied text are kept, with no pointer into any of them.
struct parse_result {
	bool ok;
	std::string errors;
	// sieve_ast_unparse() output of a successful parse
	std::string tree;
};

// With fail_at, reads fail once that many bytes have been delivered.
parse_result parse(const std::string &text, unsigned int max_errors = 0, ssize_t fail_at = -1)
{
	temp_dir dir;
	strbuf_handler handler(max_errors);
	struct sieve_script *script = script_from(dir, text, handler.ehandler);
	struct sieve_parser *parser = sieve_parser_create(script, handler.ehandler);
	struct sieve_ast *ast = NULL;
	parse_result result;

	EXPECT_NE(parser, nullptr);
	// The failure is armed after sieve_parser_create() and before the run, so it strikes while the
	// parser reads. The default of -1 arms nothing.
	if (fail_at >= 0)
		fail_script_reads(script, (size_t)fail_at);
	result.ok = sieve_parser_run(parser, &ast);
	if (result.ok) {
		EXPECT_NE(ast, nullptr);
		// sieve_ast_unparse() writes to standard output, so that descriptor is captured for the
		// length of this block. The tree has to be printed before sieve_parser_free() below,
		// because the parser holds its only reference.
		fd_capture out(STDOUT_FILENO);
		sieve_ast_unparse(ast);
		result.tree = out.text();
	} else {
		// ast went in as NULL and has to come back so: a failed parse hands no partial tree to a
		// caller that had none.
		EXPECT_EQ(ast, nullptr);
	}
	result.errors = handler.text();
	sieve_parser_free(&parser);
	sieve_script_unref(&script);
	return result;
}

std::string err(int line, const std::string &msg)
{
	return "line " + std::to_string(line) + ": error: " + msg + ".\n";
}

std::string unexpected(int line, const std::string &found)
{
	return err(line, "expected end of command ';' or the beginning of a compound block '{', "
		   "but found " + found);
}

std::string repeat(const std::string &s, unsigned int n)
{
	std::string ret;

	for (unsigned int i = 0; i < n; i++)
		ret += s;
	return ret;
}

// The heading printed above the tree, even that of an empty script. Being a macro for a literal,
// it joins the string literal after it at compile time, before any + with a std::string.
#define TREE "Unparsing Abstract Syntax Tree:\n"

struct parse_case {
	// Becomes part of the test's name unchanged, and GoogleTest takes only letters, digits and
	// underscores there. It must also be unique within the table.
	const char *name;
	std::string script;
	bool ok;
	std::string errors;
	// checked when not empty
	std::string tree;
};

const std::vector<parse_case> parse_cases = {
	// valid scripts and their trees
	{ "empty", "", true, "", TREE },
	{ "only_comments", "# hash\n/* bracket */\n", true, "", TREE },
	{ "commands", "require [\"fileinto\", \"copy\"];\nkeep;\nfileinto :copy \"a\";", true, "",
	  TREE "require [\"fileinto\",\"copy\" ];\nkeep;\nfileinto :copy \"a\";\n" },
	{ "tests_and_blocks",
	  "if anyof (header :is \"x\" \"y\", exists [\"a\", \"b\"]) { fileinto \"z\"; }\n"
	  "elsif not true { stop; } else { }",
	  true, "",
	  TREE "if anyof (header :is \"x\" \"y\", exists [\"a\",\"b\" ] ) {\n"
	  "  fileinto \"z\";\n}\nelsif not true {\n  stop;\n}\nelse {\n}\n" },
	{ "nested_blocks", "if true { if false { keep; } discard; }", true, "",
	  TREE "if true {\n  if false {\n    keep;\n  }\n  discard;\n}\n" },
	{ "numbers_and_strings", "x 10K 3G [\"one\"] \"q\\\"uote\" text:\n.dot\nline\n.\n;", true, "",
	  TREE "x 10240 3221225472 \"one\" \"q\\\"uote\" text:\n..dot\r\nline\r\n.\n;\n" },

	// limits
	{ "arguments_at_limit", "x" + repeat(" 1", 32) + ";", true, "",
	  TREE "x" + repeat(" 1", 32) + ";\n" },
	{ "arguments_past_limit", "x" + repeat(" 1", 33) + ";\nkeep ];", false,
	  err(1, "too many arguments for command 'x'") + unexpected(2, "']'"), "" },
	{ "string_list_past_limit", "x" + repeat(" 1", 32) + " [\"a\", \"b\"];", false,
	  err(1, "too many arguments for command 'x'"), "" },
	{ "blocks_at_limit", repeat("a {", 31) + repeat("}", 31), true, "", "" },
	{ "blocks_past_limit", repeat("a {", 32) + "b;" + repeat("}", 32) + "\nc;", false,
	  err(1, "cannot nest command blocks deeper than 32 levels"), "" },
	{ "tests_at_limit", "if" + repeat(" not", 30) + " true {}", true, "", "" },
	{ "tests_past_limit", "if" + repeat(" not", 31) + " true {}\nkeep ];", false,
	  err(1, "cannot nest tests deeper than 32 levels") + unexpected(2, "']'"), "" },
	{ "test_lists_at_limit", "if" + repeat(" anyof(", 30) + "true" + repeat(")", 30) + " {}",
	  true, "", "" },
	{ "test_lists_past_limit",
	  "if" + repeat(" anyof(", 31) + "true" + repeat(")", 31) + " {}\nkeep ];", false,
	  err(1, "cannot nest tests deeper than 32 levels") + unexpected(2, "']'"), "" },

	// syntax errors and recovery
	{ "missing_semicolon_at_eof", "keep", false, unexpected(1, "end of file"), "" },
	{ "empty_string_list", "x [];\nkeep ];", false,
	  err(1, "expecting string after '[' in string list, but found ']'") +
	  unexpected(2, "']'"), "" },
	{ "strings_without_comma", "x [\"a\" \"b\"];\nkeep;", false,
	  err(1, "expecting ',' or end of string list ']', but found string"), "" },
	{ "string_list_bad_item", "x [\"a\", 1];\nkeep ];", false,
	  err(1, "expecting string after ',' in string list, but found number") +
	  unexpected(2, "']'"), "" },
	{ "string_list_unclosed", "x [\"a\";\nkeep ];", false,
	  err(1, "expecting ',' or end of string list ']', but found ';'") +
	  unexpected(2, "']'"), "" },
	{ "test_list_after_error", "keep ];\nif anyof(true, false) { keep; }", false,
	  unexpected(1, "']'"), "" },
	{ "test_list_missing_comma", "if anyof(true \"x\" ]) {}\nkeep ];", false,
	  err(1, "expecting ',' or end of test list ')', but found ']'") + unexpected(2, "']'"), "" },
	{ "test_list_bad_item", "if anyof(true, 1) {}\nkeep ];", false,
	  err(1, "expecting test identifier after ',' in test list, but found number") +
	  unexpected(2, "']'"), "" },
	// an empty test list ends the parse at once
	{ "empty_test_list", "if () { keep; }\nkeep ];", false,
	  err(1, "expecting test identifier after '(' in test list, but found ')'") +
	  err(1, "failed to accept more tests for command 'if'"), "" },
	// ... but not when it belongs to a test: that test's command goes on
	{ "empty_test_list_of_test", "if not () { keep; }\nkeep ];", false,
	  err(1, "expecting test identifier after '(' in test list, but found ')'") +
	  err(1, "failed to accept more tests for command 'not'") + unexpected(2, "']'"), "" },
	{ "stray_close_brace", "keep;\n}", false,
	  err(2, "unexpected '}' found at (the presumed) end of file"), "" },
	{ "unterminated_string", "fileinto \"abc", false,
	  err(1, "end of file before end of quoted string started at line 1"), "" },
	{ "lexer_error_in_arguments", "fileinto 99999999999;\nkeep ];", false,
	  err(1, "number exceeds integer limits (max 4294967295)") + unexpected(2, "']'"), "" },
	{ "garbage_in_command", "keep @;\nstop ];", false,
	  err(1, "unexpected character(s) starting with '@'") +
	  unexpected(1, "unknown characters") + unexpected(2, "']'"), "" },
	{ "several_errors", "keep ];\nstop );\nredirect \"a\" \"b\" ];\n", false,
	  unexpected(1, "']'") + unexpected(2, "')'") + unexpected(3, "']'"), "" },
	{ "broken_command_takes_block", "keep ] { stop; }\nkeep );", false,
	  unexpected(1, "']'") + unexpected(2, "')'"), "" },
	{ "error_inside_block", "if true { keep ] }\nstop;", false, unexpected(1, "']'"), "" },
	{ "junk_after_block_content", "if true { keep; ] }", false,
	  err(1, "expected end of compound block '}', but found ']'"), "" },
	{ "unclosed_block", "if true { keep;", false,
	  err(1, "expected end of compound block '}', but found end of file"), "" },
	{ "error_line_is_read_position", "keep\n\n];", false, unexpected(3, "']'"), "" },
};

class ParserTest : public ::testing::TestWithParam<parse_case> {};

TEST_P(ParserTest, Messages)
{
	const parse_case &c = GetParam();
	parse_result result = parse(c.script);

	EXPECT_EQ(result.ok, c.ok);
	EXPECT_EQ(result.errors, c.errors);
	// An empty script still unparses to the TREE heading, so an empty expectation can stand for
	// "not checked" without hiding that case.
	if (!c.tree.empty()) {
		EXPECT_EQ(result.tree, c.tree);
	}
}

INSTANTIATE_TEST_SUITE_P(Table, ParserTest, ::testing::ValuesIn(parse_cases),
	[](const ::testing::TestParamInfo<parse_case> &info) {
		return std::string(info.param.name);
	});

TEST(ParserErrors, ErrorLimitStopsTheParse)
{
	parse_result result = parse("a ];\nb ];\nc ];\nd ];", 2);

	EXPECT_FALSE(result.ok);
	EXPECT_EQ(result.errors, unexpected(1, "']'") + unexpected(2, "']'"));
}

TEST(ParserErrors, NamedScriptLocation)
{
	temp_dir dir;
	strbuf_handler handler;
	struct sieve_script *script = script_from(dir, "\nkeep", handler.ehandler, "main");
	struct sieve_parser *parser = sieve_parser_create(script, handler.ehandler);
	struct sieve_ast *ast = NULL;

	EXPECT_FALSE(sieve_parser_run(parser, &ast));
	EXPECT_EQ(handler.text(), "main: line 2: error: expected end of command ';' or the "
		  "beginning of a compound block '{', but found end of file.\n");
	EXPECT_EQ(sieve_get_errors(handler.ehandler), 1u);
	sieve_parser_free(&parser);
	sieve_script_unref(&script);
}

// A script cut short by a failed read is no script, even where what was
// read would parse on its own.
TEST(ParserErrors, ReadErrorFailsTheParse)
{
	// The C library's text for EISDIR, so the message is expected to carry the system's reason for
	// the failed read.
	const std::string read_error = "error reading script: Is a directory";
	const struct {
		std::string script;
		ssize_t fail_at;
		std::string errors;
	} cases[] = {
		{ "keep;\ndiscard;\n", 6, err(2, read_error) },
		{ "if true {\n  keep;\n}\n", 18, err(3, read_error) },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.script);
		parse_result result = parse(c.script, 0, c.fail_at);

		EXPECT_FALSE(result.ok);
		EXPECT_EQ(result.errors, c.errors);
	}
}

// Hostile input ends quickly with a few messages.
TEST(ParserErrors, HostileInputIsBounded)
{
	const unsigned int n = 100000;
	// Each script gets one to three messages, however long it is. If recovery reported each
	// surplus token anew, the first row alone would give some 100,000 lines instead of one.
	const std::vector<std::pair<std::string, std::string>> cases = {
		{ "a " + repeat("{", n),
		  err(1, "expected end of compound block '}', but found '{'") },
		{ "if " + repeat("(", n),
		  err(1, "expecting test identifier after '(' in test list, but found '('") +
		  err(1, "expecting ',' or end of test list ')', but found end of file") +
		  err(1, "failed to accept more tests for command 'if'") },
		{ "x " + repeat("[", n),
		  err(1, "expecting string after '[' in string list, but found '['") +
		  err(1, "expecting ',' or end of string list ']', but found end of file") },
		{ "if" + repeat(" not", n),
		  err(1, "cannot nest tests deeper than 32 levels") },
		{ "x" + repeat(" 1", n),
		  err(1, "too many arguments for command 'x'") },
		{ repeat("a {", n) + repeat("}", n),
		  err(1, "cannot nest command blocks deeper than 32 levels") },
		{ repeat("}", n), err(1, "unexpected '}' found at (the presumed) end of file") },
		{ repeat(";", n), err(1, "unexpected ';' found at (the presumed) end of file") },
	};

	for (const auto &[script, errors] : cases) {
		SCOPED_TRACE(script.substr(0, 20));
		parse_result result = parse(script);

		EXPECT_FALSE(result.ok);
		EXPECT_EQ(result.errors, errors);
	}
}

TEST(ParserRun, AddsToAnExistingTree)
{
	temp_dir dir;
	strbuf_handler handler;
	struct sieve_script *script1 = script_from(dir, "keep;", handler.ehandler, NULL, "a.sieve");
	struct sieve_script *script2 = script_from(dir, "stop;", handler.ehandler, NULL, "b.sieve");
	struct sieve_script *script3 = script_from(dir, "x ]", handler.ehandler, NULL, "c.sieve");
	struct sieve_ast *ast = NULL;

	struct sieve_parser *parser1 = sieve_parser_create(script1, handler.ehandler);
	ASSERT_TRUE(sieve_parser_run(parser1, &ast));
	// The run left one reference, the parser's. Taking a second before sieve_parser_free() keeps
	// the tree alive: the count goes from 1 to 2 and back to 1, now owned by this test.
	sieve_ast_ref(ast);
	sieve_parser_free(&parser1);
	EXPECT_EQ(ast->refcount, 1);

	struct sieve_parser *parser2 = sieve_parser_create(script2, handler.ehandler);
	// Passing a tree that is not NULL makes the run append to it. same is only a second name for
	// ast and holds no reference of its own; the count goes to 2 because parser2 takes one.
	struct sieve_ast *same = ast;
	ASSERT_TRUE(sieve_parser_run(parser2, &same));
	EXPECT_EQ(same, ast);
	EXPECT_EQ(ast->refcount, 2);
	sieve_parser_free(&parser2);

	// A failed parse gives back only its own reference.
	struct sieve_parser *parser3 = sieve_parser_create(script3, handler.ehandler);
	// The count is back at 1 before parser3 is freed, so the failed run itself drops the reference
	// it took, and the later free must not drop one again.
	EXPECT_FALSE(sieve_parser_run(parser3, &same));
	EXPECT_EQ(same, ast);
	EXPECT_EQ(ast->refcount, 1);
	sieve_parser_free(&parser3);

	// What the failed parse read stays in the caller's tree.
	struct sieve_ast_list *commands = sieve_ast_root(ast)->commands;
	ASSERT_EQ(commands->len, 3u);
	EXPECT_STREQ(commands->head->identifier, "keep");
	EXPECT_STREQ(commands->head->next->identifier, "stop");
	EXPECT_STREQ(commands->tail->identifier, "x");
	EXPECT_EQ(sieve_ast_script(ast), script1);

	// This is the last reference. ast is set to NULL, while same and commands still hold old
	// addresses and must not be used from here on.
	sieve_ast_unref(&ast);
	EXPECT_EQ(ast, nullptr);
	sieve_script_unref(&script1);
	sieve_script_unref(&script2);
	sieve_script_unref(&script3);
}

TEST(ParserRun, ParserHoldsTheTreeUntilFreed)
{
	temp_dir dir;
	strbuf_handler handler;
	struct sieve_script *script = script_from(dir, "keep;", handler.ehandler);
	struct sieve_parser *parser = sieve_parser_create(script, handler.ehandler);
	struct sieve_ast *ast = NULL;

	// One reference is the caller's and two come with creating the parser, since the count falls
	// to 1 once the parser is gone. The tree made by the run adds the fourth.
	EXPECT_EQ(script->refcount, 3u);
	ASSERT_TRUE(sieve_parser_run(parser, &ast));
	EXPECT_EQ(ast->refcount, 1);
	EXPECT_EQ(script->refcount, 4u);
	sieve_parser_free(&parser);
	EXPECT_EQ(parser, nullptr);
	// The tree went with the parser's reference.
	EXPECT_EQ(script->refcount, 1u);
	sieve_script_unref(&script);
}

TEST(ParserRun, UnopenableScript)
{
	temp_dir dir;
	strbuf_handler handler;
	struct sieve_script *script = script_from(dir, "keep;", handler.ehandler);

	// Removed after the script object was made but before the parser is created, so the failure
	// comes from sieve_parser_create(). It returns NULL, and there is no parser to free.
	unlink(script->path);
	EXPECT_EQ(sieve_parser_create(script, handler.ehandler), nullptr);
	EXPECT_EQ(handler.text(), "test: error: sieve script does not exist.\n");
	// A failed create has to give back any reference it took, leaving just the caller's.
	EXPECT_EQ(script->refcount, 1u);
	sieve_script_unref(&script);
}

} // namespace
