// Names shared by every module of the Sieve engine, so that headers can refer to each other's records.
// Declarations only: each record is defined by its own module.
#ifndef SIEVE_COMMON_H
#define SIEVE_COMMON_H

struct sieve_script;
struct sieve_error_handler;
struct sieve_lexer;
struct sieve_parser;
struct sieve_ast;
struct sieve_ast_node;
struct sieve_ast_argument;
struct sieve_extension;

// Defined by the validator, which hangs them on the syntax tree.
struct sieve_command_context;
struct sieve_argument;

#endif
