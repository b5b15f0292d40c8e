// Feeds arbitrary bytes to the Sieve lexer and parser as a script file. A parse must end, succeed
// exactly when no error was reported, and leave a consistent tree within the parser's limits.
#include "lib.h"
#include "fuzz-common.h"
#include "str.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-lexer.h"
#include "sieve-ast.h"
#include "sieve-parser.h"

#include <cstdint>

// The script file is unlinked at once and reached through its descriptor,
// so that nothing is left behind however the fuzzer ends.
static char script_path[64];
static int script_fd = -1;

// Checks the links, length and limits of an argument list. With items set, the list is the content
// of a string list and may hold strings only, so the recursion goes one level deep at most.
static void check_arguments(const struct sieve_ast_arg_list *list, bool items)
{
	const struct sieve_ast_argument *prev = NULL;
	unsigned int len = 0;

	for (const struct sieve_ast_argument *arg = list->head; arg != NULL; arg = arg->next) {
		check(arg->list == list && arg->prev == prev);
		check(!items || arg->type == SAAT_STRING);
		if (arg->type == SAAT_STRING)
			check(str_len(arg->_value.str) <= SIEVE_MAX_STRING_LEN);
		if (arg->type == SAAT_TAG)
			check(strlen(arg->_value.tag) <= SIEVE_MAX_IDENTIFIER_LEN);
		if (arg->type == SAAT_STRING_LIST) {
			check(arg->_value.strlist != NULL);
			check_arguments(arg->_value.strlist, true);
		}
		prev = arg;
		len++;
	}
	// After the loop prev is the last argument, or NULL for an empty list, which must then have a
	// NULL tail and length 0.
	check(list->tail == prev && list->len == len);
	// The argument limit applies to a command's or test's own list, not to the items of a string
	// list.
	check(items || len <= SIEVE_MAX_COMMAND_ARGUMENTS);
}

static void check_node(const struct sieve_ast_node *node, unsigned int block_depth,
		       unsigned int test_depth);

// Every node must point back to this list and to the parent it was reached from, and be of the one
// type the list may hold. Calls check_node for each, which comes back here for nested tests and
// commands.
static void check_list(const struct sieve_ast_list *list, const struct sieve_ast_node *parent,
		       enum sieve_ast_type type, unsigned int block_depth, unsigned int test_depth)
{
	const struct sieve_ast_node *prev = NULL;
	unsigned int len = 0;

	for (const struct sieve_ast_node *node = list->head; node != NULL; node = node->next) {
		check(node->list == list && node->prev == prev && node->parent == parent);
		check(node->type == type);
		check(strlen(node->identifier) <= SIEVE_MAX_IDENTIFIER_LEN);
		check_node(node, block_depth, test_depth);
		prev = node;
		len++;
	}
	check(list->tail == prev && list->len == len);
}

// Depths are counted on the way down: tests add one to the test depth, while a block adds one to
// the block depth and resets the test depth to 1. From the root at 0 and 0, a top-level command
// gets 1 and 1, its test 1 and 2, and a command in its block 2 and 1.
static void check_node(const struct sieve_ast_node *node, unsigned int block_depth,
		       unsigned int test_depth)
{
	check(block_depth <= SIEVE_MAX_BLOCK_NESTING && test_depth <= SIEVE_MAX_TEST_NESTING);
	if (node->arguments != NULL)
		check_arguments(node->arguments, false);
	if (node->tests != NULL)
		check_list(node->tests, node, SAT_TEST, block_depth, test_depth + 1);
	if (node->commands != NULL) {
		// Apart from the root, a node may hold commands only if it is marked as having a block.
		check(node->type == SAT_ROOT || node->block);
		check_list(node->commands, node, SAT_COMMAND, block_depth + 1, 1);
	}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	char tmpl[] = "/tmp/fuzz-sieve-parser.XXXXXX";

	lib_init();
	script_fd = mkstemp(tmpl);
	check(script_fd != -1 && unlink(tmpl) == 0);
	// Opening this path reaches the file through the descriptor although its name is gone, so the
	// descriptor must stay open for the whole run.
	snprintf(script_path, sizeof(script_path), "/proc/self/fd/%d", script_fd);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Writing at offset 0 does not shorten the file, so it is emptied first; otherwise the end of
	// a longer earlier input would be parsed too.
	check(ftruncate(script_fd, 0) == 0);
	check(pwrite(script_fd, data, size, 0) == (ssize_t)size);

	string_t *errors = str_new(default_pool, 256);
	struct sieve_error_handler *ehandler = sieve_strbuf_ehandler_create(errors, 0);
	struct sieve_script *script = sieve_script_create(script_path, NULL, ehandler, NULL);
	check(script != NULL);
	struct sieve_parser *parser = sieve_parser_create(script, ehandler);
	check(parser != NULL);
	// Starts as NULL so that the check after the run can tell whether a tree was handed out.
	struct sieve_ast *ast = NULL;

	T_BEGIN {
		bool ok = sieve_parser_run(parser, &ast);

		check(ok == (sieve_get_errors(ehandler) == 0));
		check(ok == (ast != NULL));
		if (ok)
			check_node(sieve_ast_root(ast), 0, 0);
	} T_END;

	// No reference of its own is taken on the tree, so it has to be checked before the parser is
	// freed.
	sieve_parser_free(&parser);
	sieve_script_unref(&script);
	sieve_error_handler_unref(&ehandler);
	str_free(&errors);
	return 0;
}
