// The code generation pass: walks a validated syntax tree and has every command, test and
// argument emit its code into block 1 of a binary; conditional code is built with jump lists
// whose forward offsets are filled in when the target is reached. A failing command reports
// through the generator's error calls and fails the whole generation.
#ifndef SIEVE_GENERATOR_H
#define SIEVE_GENERATOR_H

#include "sieve-common.h"
#include "sieve-binary.h"
#include "array-decl.h"
#include "macros.h"

struct sieve_generator;
struct sieve_command_context;

// Handed to every generate function.
struct sieve_codegen_env {
	struct sieve_generator *gentr;
	// The tree's script.
	struct sieve_script *script;
	// Referenced.
	struct sieve_ast *ast;
	// The binary being written, referenced while generating.
	struct sieve_binary *sbin;
};

struct sieve_generator {
	pool_t pool;
	struct sieve_error_handler *ehandler;
	struct sieve_codegen_env genenv;
	// Indexed by extension id.
	ARRAY(void *) ext_contexts;
};

// Forward jumps still to be resolved: the addresses of their 4-byte offset fields.
struct sieve_jumplist {
	pool_t pool;
	struct sieve_binary *binary;
	ARRAY(sieve_size_t) jumps;
};

/* The pass */

struct sieve_generator *sieve_generator_create(struct sieve_ast *ast,
					       struct sieve_error_handler *ehandler);
// Releases the tree, any binary still held and the handler; clears the pointer.
void sieve_generator_free(struct sieve_generator **gentr);
// Into *sbin, or into a new binary for the tree's script when *sbin is NULL, handed back
// through it on success (and left NULL on failure).
bool sieve_generator_run(struct sieve_generator *gentr, struct sieve_binary **sbin);

struct sieve_error_handler *sieve_generator_error_handler(struct sieve_generator *gentr);
pool_t sieve_generator_pool(struct sieve_generator *gentr);
struct sieve_script *sieve_generator_script(struct sieve_generator *gentr);
struct sieve_binary *sieve_generator_get_binary(struct sieve_generator *gentr);

// Ignored, or NULL, for an extension without id.
void sieve_generator_extension_set_context(struct sieve_generator *gentr,
					   const struct sieve_extension *ext, void *context);
void *sieve_generator_extension_get_context(struct sieve_generator *gentr,
					    const struct sieve_extension *ext);

void sieve_generator_error(struct sieve_generator *gentr, unsigned int source_line,
			   const char *fmt, ...) ATTR_FORMAT(3, 4);
void sieve_generator_warning(struct sieve_generator *gentr, unsigned int source_line,
			     const char *fmt, ...) ATTR_FORMAT(3, 4);
void sieve_generator_critical(struct sieve_generator *gentr, unsigned int source_line,
			      const char *fmt, ...) ATTR_FORMAT(3, 4);

/* Generating parts of the tree */

bool sieve_generate_block(const struct sieve_codegen_env *cgenv, struct sieve_ast_node *block);
// Emits code that jumps into jlist when the test's outcome equals jump_true.
bool sieve_generate_test(const struct sieve_codegen_env *cgenv, struct sieve_ast_node *tst_node,
			 struct sieve_jumplist *jlist, bool jump_true);
// The optional operands of the tags, then the positional arguments; *last_arg (may be NULL)
// receives the first argument not walked.
bool sieve_generate_arguments(const struct sieve_codegen_env *cgenv,
			      struct sieve_command_context *cmd,
			      struct sieve_ast_argument **last_arg);
bool sieve_generate_argument(const struct sieve_codegen_env *cgenv,
			     struct sieve_ast_argument *arg, struct sieve_command_context *cmd);
bool sieve_generate_argument_parameters(const struct sieve_codegen_env *cgenv,
					struct sieve_command_context *cmd,
					struct sieve_ast_argument *arg);

/* Jump lists */

struct sieve_jumplist *sieve_jumplist_create(pool_t pool, struct sieve_binary *sbin);
// A caller-owned list whose address array lives on the data stack.
void sieve_jumplist_init_temp(struct sieve_jumplist *jlist, struct sieve_binary *sbin);
void sieve_jumplist_add(struct sieve_jumplist *jlist, sieve_size_t jump);
void sieve_jumplist_reset(struct sieve_jumplist *jlist);
// Every offset in the list jumps to the current end of the code.
void sieve_jumplist_resolve(struct sieve_jumplist *jlist);

#endif
