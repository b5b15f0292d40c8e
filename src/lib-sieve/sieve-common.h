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

// The compiler's passes and records.
struct sieve_command;
struct sieve_validator;
struct sieve_generator;
struct sieve_codegen_env;
struct sieve_jumplist;
struct sieve_binary;
struct sieve_operation;
struct sieve_operand;
struct sieve_object;
struct sieve_runtime_env;
struct sieve_dumptime_env;

#endif
