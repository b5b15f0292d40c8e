// The Sieve parser: builds the syntax tree of a script from the lexer's tokens, without knowing
// any command. After a syntax error it skips to a safe point and goes on while errors are allowed.
#ifndef SIEVE_PARSER_H
#define SIEVE_PARSER_H

#include "sieve-common.h"

#define SIEVE_MAX_COMMAND_ARGUMENTS 32
#define SIEVE_MAX_BLOCK_NESTING 32
#define SIEVE_MAX_TEST_NESTING 32

// NULL when the script cannot be opened.
struct sieve_parser *sieve_parser_create(struct sieve_script *script,
					 struct sieve_error_handler *ehandler);
void sieve_parser_free(struct sieve_parser **parser);

// Parses the whole script into *ast: a new tree when *ast is NULL, else the
// root of the given one. On success the parser keeps a reference until it is
// freed; on failure it drops it through *ast (a new tree is freed and *ast
// becomes NULL).
bool sieve_parser_run(struct sieve_parser *parser, struct sieve_ast **ast);

#endif
