// The Sieve parser: a recursive-descent parser that builds the syntax tree from the lexer's tokens.
// Nesting and argument counts are capped and every recovery moves forward, so any input ends.
#include "lib.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-lexer.h"
#include "sieve-ast.h"
#include "sieve-parser.h"

// How far a recovery may skip: never past a token of a higher priority.
enum sieve_grammatical_prio {
	// Lower than the rest, so identifiers, strings, numbers, tags and commas never stop a
	// recovery.
	SGP_OTHER = -1,

	// From here on the values index the two tables in sieve_parser_recover, so they must start at
	// 0 and keep the order of those tables.
	SGP_STRING_LIST = 0,
	SGP_TEST_LIST,
	SGP_COMMAND,
	SGP_BLOCK
};

struct sieve_parser {
	pool_t pool;

	// Cleared by the first error and not set again, so even a fully recovered parse fails in
	// sieve_parser_run.
	bool valid;

	struct sieve_script *script;
	struct sieve_error_handler *ehandler;

	struct sieve_lexer *lexer;
	// The reference held since sieve_parser_run; NULL before a run and after a failed one.
	struct sieve_ast *ast;
};

struct sieve_parser *sieve_parser_create(struct sieve_script *script,
					 struct sieve_error_handler *ehandler)
{
	struct sieve_lexer *lexer = sieve_lexer_create(script, ehandler);

	// The lexer comes before the pool, so a script that cannot be opened leaves nothing to undo.
	if (lexer == NULL)
		return NULL;

	pool_t pool = pool_alloconly_create("sieve_parser", 4096);
	struct sieve_parser *parser = p_new(pool, struct sieve_parser, 1);

	parser->pool = pool;
	parser->valid = true;
	parser->script = script;
	sieve_script_ref(script);
	parser->ehandler = ehandler;
	sieve_error_handler_ref(ehandler);
	parser->lexer = lexer;
	parser->ast = NULL;
	return parser;
}

void sieve_parser_free(struct sieve_parser **_parser)
{
	struct sieve_parser *parser = *_parser;
	// Copied out first because the parser itself lives in this pool.
	pool_t pool = parser->pool;

	if (parser->ast != NULL)
		sieve_ast_unref(&parser->ast);
	sieve_lexer_free(&parser->lexer);
	sieve_script_unref(&parser->script);
	sieve_error_handler_unref(&parser->ehandler);
	pool_unref(&pool);
	*_parser = NULL;
}

static void sieve_parser_error(struct sieve_parser *parser, const char *fmt, ...)
	ATTR_FORMAT(2, 3);

static void sieve_parser_error(struct sieve_parser *parser, const char *fmt, ...)
{
	va_list args;

	// Set before the check below, so a failure reported only by the lexer still makes the parse
	// invalid.
	parser->valid = false;
	// The lexer has reported its own failures.
	if (sieve_lexer_current_token(parser->lexer) == STT_ERROR)
		return;

	va_start(args, fmt);
	T_BEGIN {
		unsigned int line = (unsigned int)sieve_lexer_current_line(parser->lexer);

		sieve_verror(parser->ehandler, sieve_error_script_location(parser->script, line),
			     fmt, args);
	} T_END;
	va_end(args);
}

// The loops ask this before taking another item, so once the error limit is reached they end early
// and leave the current token to their caller.
static inline bool sieve_parser_go_on(struct sieve_parser *parser)
{
	return parser->valid || sieve_errors_more_allowed(parser->ehandler);
}

// Both brackets of a pair share a priority: a recovery can walk over nested pairs of its own kind,
// yet stops at either bracket of a larger one.
static enum sieve_grammatical_prio sieve_token_prio(enum sieve_token_type token)
{
	switch (token) {
	case STT_LSQUARE:
	case STT_RSQUARE:
		return SGP_STRING_LIST;
	case STT_LBRACKET:
	case STT_RBRACKET:
		return SGP_TEST_LIST;
	case STT_SEMICOLON:
		return SGP_COMMAND;
	case STT_LCURLY:
	case STT_RCURLY:
		return SGP_BLOCK;
	default:
		return SGP_OTHER;
	}
}

// Skips to end_token at the same nesting, stopping before any token of a
// higher priority. 1 with end_token as the current token, else 0 (also 1
// for a command that turns out to be followed by a block).
static int sieve_parser_recover(struct sieve_parser *parser, enum sieve_token_type end_token)
{
	// A command has no opening token, hence STT_NONE: its nesting stays at 1 and the first
	// semicolon ends the recovery.
	static constexpr enum sieve_token_type begin_tokens[] = {
		STT_LSQUARE, STT_LBRACKET, STT_NONE, STT_LCURLY
	};
	static constexpr enum sieve_token_type end_tokens[] = {
		STT_RSQUARE, STT_RBRACKET, STT_SEMICOLON, STT_RCURLY
	};
	struct sieve_lexer *lexer = parser->lexer;
	enum sieve_grammatical_prio end_prio = sieve_token_prio(end_token);
	// Counts the construct being left. With [ "b" ] ] still ahead, '[' raises it to 2, the first
	// ']' gives 1 and the second 0, where the recovery stops on the token.
	int nesting = 1;

	// SGP_OTHER would index the tables at -1.
	i_assert(end_prio != SGP_OTHER && end_tokens[end_prio] == end_token);

	// When seeking ']', a '(' or ';' or '{' ends the loop; when seeking '}', only the match or the
	// end of the file does.
	while (!sieve_lexer_eof(lexer) &&
	       sieve_token_prio(sieve_lexer_current_token(lexer)) <= end_prio) {
		enum sieve_token_type token = sieve_lexer_current_token(lexer);

		if (token == begin_tokens[end_prio]) {
			nesting++;
		} else if (token == end_token) {
			if (--nesting == 0)
				return 1;
		}
		(void)sieve_lexer_skip_token(lexer);
	}

	// The '{' outranks ';' and so stopped the loop, but it ends the command's arguments just as
	// well: sieve_parse_commands goes on with the block.
	if (end_token == STT_SEMICOLON &&
	    sieve_lexer_current_token(lexer) == STT_LCURLY)
		return 1;
	return 0;
}

// The closing bracket of a string or test list: skipped, or reported and
// recovered to. The result of that recovery, else the one so far.
static int sieve_parser_close_list(struct sieve_parser *parser, enum sieve_token_type end_token,
				   const char *what, int result)
{
	struct sieve_lexer *lexer = parser->lexer;

	if (sieve_lexer_current_token(lexer) == end_token) {
		(void)sieve_lexer_skip_token(lexer);
		return result;
	}

	sieve_parser_error(parser, "expecting ',' or end of %s, but found %s", what,
			   sieve_lexer_token_string(lexer));
	result = sieve_parser_recover(parser, end_token);
	// The recovery leaves the closing token unread. If it stopped short, the 0 lets the caller
	// recover to a larger token from the same place.
	if (result > 0)
		(void)sieve_lexer_skip_token(lexer);
	return result;
}

// Parses the strings after an already skipped '['; at least one is required. Gives 1 with the list
// closed, 0 when the caller has to recover and -1 when the tree takes no more items.
static int sieve_parse_string_list(struct sieve_parser *parser, struct sieve_ast_argument *arg)
{
	struct sieve_lexer *lexer = parser->lexer;
	int result = 1;

	if (sieve_lexer_current_token(lexer) != STT_STRING) {
		sieve_parser_error(parser, "expecting string after '[' in string list, "
				   "but found %s", sieve_lexer_token_string(lexer));
		result = sieve_parser_recover(parser, STT_RSQUARE);
	} else {
		for (;;) {
			if (!sieve_ast_stringlist_add(arg, sieve_lexer_token_str(lexer),
						      (unsigned int)sieve_lexer_current_line(lexer))) {
				sieve_parser_error(parser, "failed to accept more items in string list");
				return -1;
			}
			(void)sieve_lexer_skip_token(lexer);

			// A missing comma is no error yet: sieve_parser_close_list checks that the list really
			// ends here.
			if (sieve_lexer_current_token(lexer) != STT_COMMA ||
			    !sieve_parser_go_on(parser))
				break;
			(void)sieve_lexer_skip_token(lexer);

			if (sieve_lexer_current_token(lexer) != STT_STRING) {
				sieve_parser_error(parser, "expecting string after ',' in string list, "
						   "but found %s", sieve_lexer_token_string(lexer));
				// For ["a",] the current token is already ']', so this returns 1 at once and the
				// list closes normally, though the parse stays invalid.
				result = sieve_parser_recover(parser, STT_RSQUARE);
				break;
			}
		}
	}
	if (result < 0)
		return result;

	return sieve_parser_close_list(parser, STT_RSQUARE, "string list ']'", result);
}

// Adds the test named by the current identifier to node and moves past it; NULL when the
// tree takes no more tests.
static struct sieve_ast_node *sieve_parser_add_test(struct sieve_parser *parser,
						    struct sieve_ast_node *node)
{
	struct sieve_lexer *lexer = parser->lexer;
	struct sieve_ast_node *test =
		sieve_ast_test_create(node, sieve_lexer_token_ident(lexer),
				      (unsigned int)sieve_lexer_current_line(lexer));

	if (test == NULL) {
		sieve_parser_error(parser, "failed to accept more tests for command '%s'",
				   node->identifier);
		return NULL;
	}
	(void)sieve_lexer_skip_token(lexer);
	return test;
}

static int sieve_parse_arguments(struct sieve_parser *parser, struct sieve_ast_node *node,
				 unsigned int depth);

// Parses the tests after an already skipped '(' and gives each its arguments one level deeper. As
// in sieve_parse_arguments, 1 means done, 0 that the caller has to recover and -1 that parsing
// stops.
static int sieve_parse_test_list(struct sieve_parser *parser, struct sieve_ast_node *node,
				 unsigned int depth)
{
	struct sieve_lexer *lexer = parser->lexer;
	int result;

	// Bounds the recursion through sieve_parse_arguments. At depth 31 a list is still read; at
	// depth 32 it is skipped up to its ')'.
	if (depth + 1 > SIEVE_MAX_TEST_NESTING) {
		sieve_parser_error(parser, "cannot nest tests deeper than %u levels",
				   SIEVE_MAX_TEST_NESTING);
		result = sieve_parser_recover(parser, STT_RBRACKET);
		if (result > 0)
			(void)sieve_lexer_skip_token(lexer);
		return result;
	}

	// Tells a single test in brackets from a bare one, as both are added to the node in the same
	// way.
	node->test_list = true;

	if (sieve_lexer_current_token(lexer) != STT_IDENTIFIER) {
		sieve_parser_error(parser, "expecting test identifier after '(' in test list, "
				   "but found %s", sieve_lexer_token_string(lexer));
		result = sieve_parser_recover(parser, STT_RBRACKET);
		(void)sieve_parser_close_list(parser, STT_RBRACKET, "test list ')'", result);
		sieve_parser_error(parser, "failed to accept more tests for command '%s'",
				   node->identifier);
		return -1;
	}

	for (;;) {
		struct sieve_ast_node *test = sieve_parser_add_test(parser, node);

		if (test == NULL)
			return -1;

		result = sieve_parse_arguments(parser, test, depth + 1);
		if (result < 0)
			return result;
		// The test stopped in the middle of its tokens, so the rest of the list is skipped in
		// search of ')'.
		if (result == 0) {
			result = sieve_parser_recover(parser, STT_RBRACKET);
			break;
		}

		if (sieve_lexer_current_token(lexer) != STT_COMMA || !sieve_parser_go_on(parser))
			break;
		(void)sieve_lexer_skip_token(lexer);

		if (sieve_lexer_current_token(lexer) != STT_IDENTIFIER) {
			sieve_parser_error(parser, "expecting test identifier after ',' in test list, "
					   "but found %s", sieve_lexer_token_string(lexer));
			result = sieve_parser_recover(parser, STT_RBRACKET);
			break;
		}
	}

	return sieve_parser_close_list(parser, STT_RBRACKET, "test list ')'", result);
}

// The arguments of a command or test, then its test or test list.
static int sieve_parse_arguments(struct sieve_parser *parser, struct sieve_ast_node *node,
				 unsigned int depth)
{
	struct sieve_lexer *lexer = parser->lexer;
	int result = 1;

	while (sieve_parser_go_on(parser)) {
		struct sieve_ast_argument *arg;
		// Taken before the argument is read, so a string list spanning several lines is recorded
		// at its '['.
		unsigned int line = (unsigned int)sieve_lexer_current_line(lexer);

		switch (sieve_lexer_current_token(lexer)) {
		case STT_NUMBER:
			// The value must be fetched before the skip, which moves the lexer on to the next
			// token.
			arg = sieve_ast_argument_number_create(node, sieve_lexer_token_int(lexer),
							       line);
			(void)sieve_lexer_skip_token(lexer);
			break;
		case STT_TAG:
			arg = sieve_ast_argument_tag_create(node, sieve_lexer_token_ident(lexer),
							    line);
			(void)sieve_lexer_skip_token(lexer);
			break;
		case STT_STRING:
			arg = sieve_ast_argument_string_create(node, sieve_lexer_token_str(lexer),
							       line);
			(void)sieve_lexer_skip_token(lexer);
			break;
		case STT_LSQUARE:
			arg = sieve_ast_argument_stringlist_create(node, line);
			(void)sieve_lexer_skip_token(lexer);
			result = sieve_parse_string_list(parser, arg);
			break;
		default:
			// not an argument: the arguments are complete
			goto arguments_done;
		}

		// The string creators hand back an argument they could not link.
		if (arg == NULL || arg->list == NULL) {
			sieve_parser_error(parser, "failed to accept more arguments for command '%s'",
					   node->identifier);
			return -1;
		}
		// Counted after linking, so 32 arguments pass and the 33rd is refused; the 0 makes the
		// caller recover.
		if (node->arguments->len > SIEVE_MAX_COMMAND_ARGUMENTS) {
			sieve_parser_error(parser, "too many arguments for command '%s'",
					   node->identifier);
			return 0;
		}
		// Only a string list can have changed result from 1.
		if (result <= 0)
			return result;
	}

arguments_done:
	// An identifier starts a single test and '(' a test list; any other token is left to the
	// caller, which knows what may follow.
	switch (sieve_lexer_current_token(lexer)) {
	case STT_IDENTIFIER: {
		// Each test in a chain such as "not not true" adds a level. Unlike in a test list nothing
		// is skipped here; the 0 leaves that to the caller.
		if (depth + 1 > SIEVE_MAX_TEST_NESTING) {
			sieve_parser_error(parser, "cannot nest tests deeper than %u levels",
					   SIEVE_MAX_TEST_NESTING);
			return 0;
		}

		struct sieve_ast_node *test = sieve_parser_add_test(parser, node);

		if (test == NULL)
			return -1;
		return sieve_parse_arguments(parser, test, depth + 1) == 0 ? 0 : 1;
	}
	case STT_LBRACKET:
		(void)sieve_lexer_skip_token(lexer);
		return sieve_parse_test_list(parser, node, depth);
	default:
		return 1;
	}
}

// Parses commands into block up to a token that starts none, which the caller judges: '}' is
// expected inside a block, the end of the file at the top. The root has depth 1.
static int sieve_parse_commands(struct sieve_parser *parser, struct sieve_ast_node *block,
				unsigned int depth)
{
	struct sieve_lexer *lexer = parser->lexer;
	int result = 1;

	while (sieve_lexer_current_token(lexer) == STT_IDENTIFIER && sieve_parser_go_on(parser)) {
		struct sieve_ast_node *command =
			sieve_ast_command_create(block, sieve_lexer_token_ident(lexer),
						 (unsigned int)sieve_lexer_current_line(lexer));

		if (command == NULL) {
			sieve_parser_error(parser, "failed to accept more commands inside the block "
					   "of command '%s'", block->identifier);
			return -1;
		}
		(void)sieve_lexer_skip_token(lexer);

		// Test nesting starts at 1 for each command, whatever the block depth.
		result = sieve_parse_arguments(parser, command, 1);
		// A positive result only says that the arguments were readable; the token after them must
		// still end the command or open a block.
		if (result > 0 && sieve_lexer_current_token(lexer) != STT_SEMICOLON &&
		    sieve_lexer_current_token(lexer) != STT_LCURLY) {
			sieve_parser_error(parser, "expected end of command ';' or the beginning "
					   "of a compound block '{', but found %s",
					   sieve_lexer_token_string(lexer));
			result = sieve_parser_recover(parser, STT_SEMICOLON);
		} else if (result == 0) {
			result = sieve_parser_recover(parser, STT_SEMICOLON);
		}
		if (result <= 0)
			return result;

		if (sieve_lexer_current_token(lexer) == STT_SEMICOLON) {
			(void)sieve_lexer_skip_token(lexer);
			continue;
		}

		(void)sieve_lexer_skip_token(lexer);
		// The '{' is already skipped, so the recovery starts inside the block and finds its own
		// '}'. Commands at depth 32 are parsed, but a block within them would be level 33 and is
		// skipped.
		if (depth + 1 > SIEVE_MAX_BLOCK_NESTING) {
			sieve_parser_error(parser, "cannot nest command blocks deeper than %u levels",
					   SIEVE_MAX_BLOCK_NESTING);
			result = sieve_parser_recover(parser, STT_RCURLY);
			if (result <= 0)
				return result;
			(void)sieve_lexer_skip_token(lexer);
			continue;
		}

		// Tells an empty block from a plain ';', since neither adds child commands.
		command->block = true;
		result = sieve_parse_commands(parser, command, depth + 1);
		if (result < 0)
			return result;
		if (result > 0) {
			if (sieve_lexer_current_token(lexer) == STT_RCURLY) {
				(void)sieve_lexer_skip_token(lexer);
				continue;
			}
			sieve_parser_error(parser, "expected end of compound block '}', "
					   "but found %s", sieve_lexer_token_string(lexer));
			result = sieve_parser_recover(parser, STT_RCURLY);
			if (result <= 0)
				return result;
		} else {
			result = sieve_parser_recover(parser, STT_RCURLY);
			if (result == 0) {
				// Move on whatever stopped the recovery.
				(void)sieve_lexer_skip_token(lexer);
				return 0;
			}
		}
		// A '}' found by the recovery is left to the enclosing level.
	}
	return result;
}

bool sieve_parser_run(struct sieve_parser *parser, struct sieve_ast **ast)
{
	struct sieve_lexer *lexer = parser->lexer;

	// Either way the parser ends up holding one reference. A caller that wants a new tree to
	// outlive sieve_parser_free must take its own.
	if (*ast == NULL) {
		*ast = sieve_ast_create(parser->script);
	} else {
		sieve_ast_ref(*ast);
	}
	parser->ast = *ast;

	(void)sieve_lexer_skip_token(lexer);
	// valid is tested too, because a recovered error can still end in a positive result.
	if (sieve_parse_commands(parser, sieve_ast_root(*ast), 1) > 0 && parser->valid) {
		// A stray token such as a lone '}' ends the command loop without an error, so the end of
		// the file has to be checked.
		if (sieve_lexer_eof(lexer))
			return true;
		sieve_parser_error(parser, "unexpected %s found at (the presumed) end of file",
				   sieve_lexer_token_string(lexer));
	}

	// Cleared so that sieve_parser_free does not drop the same reference again.
	parser->ast = NULL;
	sieve_ast_unref(ast);
	return false;
}
