// The execution pass over the main program of a binary: reads the program header, lets every
// extension the program uses load its run-time state, then runs one operation at a time, each
// in its own data-stack frame. Operations call back here for jumps, test results, optional
// operands, per-extension contexts, run-time messages and the trace.
// Corrupt code ends a run with -1; messages go to the error handler, trace lines only to the
// trace stream.
#ifndef SIEVE_INTERPRETER_H
#define SIEVE_INTERPRETER_H

#include <cstdarg>

#include "sieve-common.h"
#include "sieve-binary.h"
#include "array-decl.h"
#include "macros.h"

struct ostream;
struct sieve_operation;
struct sieve_interpreter;
struct sieve_message_context;
struct sieve_message_data;
struct sieve_script_env;
struct sieve_exec_status;
struct sieve_result;
struct sieve_side_effects_list;

// The work one execution may do, included scripts and all, before it ends as a failure with
// the implicit keep: an operation costs one, starting an interpreter as much as the
// operations it takes to set one up.
#define SIEVE_EXECUTION_MAX_WORK 1000000U
#define SIEVE_WORK_OPERATION 1U
#define SIEVE_WORK_INTERPRETER_START 100U

// Declared by an extension that keeps run-time state in an interpreter.
struct sieve_interpreter_extension {
	const struct sieve_extension *ext;
	// At the start of every execution, before the first operation; may be NULL.
	void (*run)(const struct sieve_runtime_env *renv, void *context);
	// When the interpreter is freed; may be NULL.
	void (*free)(struct sieve_interpreter *interp, void *context);
};

// Never set: both NULL.
struct sieve_interpreter_extension_reg {
	const struct sieve_interpreter_extension *int_ext;
	void *context;
};

// Handed by address to every operation's execute function.
struct sieve_runtime_env {
	struct sieve_interpreter *interp;
	struct sieve_script *script;
	const struct sieve_script_env *scriptenv;
	const struct sieve_message_data *msgdata;
	struct sieve_message_context *msgctx;
	// Referenced by the interpreter.
	struct sieve_binary *sbin;
	struct sieve_result *result;
	struct sieve_exec_status *estatus;
	// NULL: no trace.
	struct ostream *trace_stream;
};

struct sieve_interpreter {
	pool_t pool;
	struct sieve_error_handler *ehandler;

	// Indexed by extension id.
	ARRAY(struct sieve_interpreter_extension_reg) extensions;

	// The first operation, just behind the program header.
	sieve_size_t reset_vector;
	sieve_size_t pc;
	bool interrupted;
	// Of the latest test, read by the conditional jumps.
	bool test_result;

	const struct sieve_operation *current_op;
	sieve_size_t current_op_addr;

	struct sieve_runtime_env runenv;
};

/* Life */

// NULL when the program header cannot be read, names an extension the binary does not hold or
// an extension's load hook fails.
struct sieve_interpreter *sieve_interpreter_create(struct sieve_binary *sbin,
						   struct sieve_error_handler *ehandler,
						   struct ostream *trace_stream);
// Clears the pointer.
void sieve_interpreter_free(struct sieve_interpreter **interp);

pool_t sieve_interpreter_pool(struct sieve_interpreter *interp);
struct sieve_script *sieve_interpreter_script(struct sieve_interpreter *interp);
struct sieve_error_handler *sieve_interpreter_get_error_handler(struct sieve_interpreter *interp);
sieve_size_t sieve_interpreter_program_counter(struct sieve_interpreter *interp);

/* Extension contexts; an extension without id is ignored */

void sieve_interpreter_extension_register(struct sieve_interpreter *interp,
					  const struct sieve_interpreter_extension *int_ext,
					  void *context);
// Replaces any earlier registration of ext, hooks included, with one without hooks.
void sieve_interpreter_extension_set_context(struct sieve_interpreter *interp,
					     const struct sieve_extension *ext, void *context);
// NULL when nothing is stored.
void *sieve_interpreter_extension_get_context(struct sieve_interpreter *interp,
					      const struct sieve_extension *ext);

/* Program flow */

// pc back to the reset vector; flags, message data and result cleared.
void sieve_interpreter_reset(struct sieve_interpreter *interp);
// Ends the loop after the current operation.
void sieve_interpreter_interrupt(struct sieve_interpreter *interp);

void sieve_interpreter_set_test_result(struct sieve_interpreter *interp, bool result);
bool sieve_interpreter_get_test_result(struct sieve_interpreter *interp);

// Reads the jump offset at the pc and jumps when jump is true; 1, or -1 when corrupt.
int sieve_interpreter_program_jump(struct sieve_interpreter *interp, bool jump);

// The optional operands of an action operation at *address; side effects are appended to
// *list, which is created in the result on first use. 1, or -1 when corrupt.
int sieve_interpreter_handle_optional_operands(const struct sieve_runtime_env *renv,
					       sieve_size_t *address,
					       struct sieve_side_effects_list **list);

/* Running */

// Binds an execution and runs it; msgctx NULL makes a fresh message context. interrupted
// (may be NULL) tells whether the run ended by an interruption. As continue.
int sieve_interpreter_start(struct sieve_interpreter *interp,
			    const struct sieve_message_data *msgdata,
			    const struct sieve_script_env *senv,
			    struct sieve_message_context *msgctx, struct sieve_result *result,
			    struct sieve_exec_status *estatus, bool *interrupted);
// From the current pc: 1 ended or interrupted, 0 an operation failed, -1 corrupt code.
int sieve_interpreter_continue(struct sieve_interpreter *interp, bool *interrupted);
// One whole execution: with *result set, a test run that only collects the actions; else a
// new result is handed back through result and executed. An execution code.
int sieve_interpreter_run(struct sieve_interpreter *interp,
			  const struct sieve_message_data *msgdata,
			  const struct sieve_script_env *senv, struct sieve_result **result,
			  struct sieve_exec_status *estatus);

/* Run-time messages, through the interpreter's error handler */

void sieve_runtime_error(const struct sieve_runtime_env *renv, const char *location,
			 const char *fmt, ...) ATTR_FORMAT(3, 4);
void sieve_runtime_warning(const struct sieve_runtime_env *renv, const char *location,
			   const char *fmt, ...) ATTR_FORMAT(3, 4);
void sieve_runtime_log(const struct sieve_runtime_env *renv, const char *location,
		       const char *fmt, ...) ATTR_FORMAT(3, 4);
// "<script name>: #<address>: <mnemonic>" ("#<address>: <mnemonic>" for a script without
// name); on the data stack.
const char *sieve_runtime_location(const struct sieve_runtime_env *renv);

/* Trace: one line each, only when the environment has a trace stream */

void _sieve_runtime_trace(const struct sieve_runtime_env *renv, const char *fmt, ...)
	ATTR_FORMAT(2, 3);
void _sieve_runtime_trace_error(const struct sieve_runtime_env *renv, const char *fmt, ...)
	ATTR_FORMAT(2, 3);

#define sieve_runtime_trace(renv, ...) \
	do { \
		if ((renv)->trace_stream != NULL) \
			_sieve_runtime_trace((renv), __VA_ARGS__); \
	} while (0)
#define sieve_runtime_trace_error(renv, ...) \
	do { \
		if ((renv)->trace_stream != NULL) \
			_sieve_runtime_trace_error((renv), __VA_ARGS__); \
	} while (0)

#endif
