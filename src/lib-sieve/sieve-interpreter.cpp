// The execution pass: program header and extension loading, the operation loop with one
// data-stack frame per operation, jumps, optional operands, run-time messages and the trace.
// Corrupt code gives -1 and a trace line; an operation that fails gives 0; nothing is fatal.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "ostream.h"
#include "sieve-extensions.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-message.h"
#include "sieve-actions.h"
#include "sieve-result.h"
#include "sieve.h"
#include "sieve-interpreter.h"

/* Life */

struct sieve_interpreter *sieve_interpreter_create(struct sieve_binary *sbin,
						   struct sieve_error_handler *ehandler,
						   struct ostream *trace_stream)
{
	pool_t pool = pool_alloconly_create("sieve_interpreter", 4096);
	struct sieve_interpreter *interp = p_new(pool, struct sieve_interpreter, 1);

	interp->pool = pool;
	interp->ehandler = ehandler;
	sieve_error_handler_ref(ehandler);
	interp->runenv.interp = interp;
	interp->runenv.sbin = sbin;
	interp->runenv.script = sieve_binary_script(sbin);
	interp->runenv.trace_stream = trace_stream;
	sieve_binary_ref(sbin);
	interp->pc = 0;
	// Starts empty, with room for the whole registry; slots appear as extensions store their
	// contexts by id.
	array_create(&interp->extensions, pool, sieve_extensions_get_count());

	// The first core extensions are set up for every program, ahead of those that its header
	// names.
	for (unsigned int i = 0; i < sieve_preloaded_extensions_count; i++) {
		const struct sieve_extension *ext = sieve_core_extensions[i];

		if (ext->interpreter_load != NULL)
			(void)ext->interpreter_load(&interp->runenv, &interp->pc);
	}

	sieve_number_t count;
	bool success = sieve_binary_read_integer(sbin, &interp->pc, &count);

	// Counterpart of sieve_generate_program_header: an extension reference, then the data its hook
	// reads, which moves the pc on. Testing success first keeps count from being used when reading
	// it failed.
	for (sieve_number_t i = 0; success && i < count; i++) {
		const struct sieve_extension *ext;
		unsigned int code = 0;

		if (!sieve_binary_read_extension(sbin, &interp->pc, &code, &ext) ||
		    (ext->interpreter_load != NULL &&
		     !ext->interpreter_load(&interp->runenv, &interp->pc)))
			success = false;
	}
	if (!success) {
		// Also cleans up after a partial load: extensions that registered before the failure still
		// get their free hook.
		sieve_interpreter_free(&interp);
		return NULL;
	}
	// The pc now stands on the first operation. sieve_interpreter_reset returns to this address,
	// so the header is read only once.
	interp->reset_vector = interp->pc;
	return interp;
}

void sieve_interpreter_free(struct sieve_interpreter **_interp)
{
	struct sieve_interpreter *interp = *_interp;

	sieve_binary_unref(&interp->runenv.sbin);
	if (interp->runenv.msgctx != NULL)
		sieve_message_context_unref(&interp->runenv.msgctx);
	sieve_error_handler_unref(&interp->ehandler);

	unsigned int count;
	const struct sieve_interpreter_extension_reg *regs = array_get(&interp->extensions, &count);

	// Slots without hooks belong to ids that never registered or that stored a plain context. The
	// free hooks run while the pool is alive, so contexts allocated from it are still valid.
	for (unsigned int i = 0; i < count; i++) {
		if (regs[i].int_ext != NULL && regs[i].int_ext->free != NULL)
			regs[i].int_ext->free(interp, regs[i].context);
	}

	// Copied out first, because the interpreter lies inside the pool that is about to be released.
	pool_t pool = interp->pool;

	*_interp = NULL;
	pool_unref(&pool);
}

pool_t sieve_interpreter_pool(struct sieve_interpreter *interp)
{
	return interp->pool;
}

struct sieve_script *sieve_interpreter_script(struct sieve_interpreter *interp)
{
	return interp->runenv.script;
}

struct sieve_error_handler *sieve_interpreter_get_error_handler(struct sieve_interpreter *interp)
{
	return interp->ehandler;
}

sieve_size_t sieve_interpreter_program_counter(struct sieve_interpreter *interp)
{
	return interp->pc;
}

/* Extension contexts */

static void sieve_interpreter_extension_store(struct sieve_interpreter *interp,
					      const struct sieve_extension *ext,
					      const struct sieve_interpreter_extension *int_ext,
					      void *context)
{
	if (ext->id == NULL || *ext->id < 0)
		return;

	struct sieve_interpreter_extension_reg reg = { int_ext, context };

	// Replaces the whole slot, hooks and context together. Storing at a high id leaves the skipped
	// slots zeroed, which is why the loops over this array test int_ext for NULL.
	array_idx_set(&interp->extensions, (unsigned int)*ext->id, &reg);
}

void sieve_interpreter_extension_register(struct sieve_interpreter *interp,
					  const struct sieve_interpreter_extension *int_ext,
					  void *context)
{
	sieve_interpreter_extension_store(interp, int_ext->ext, int_ext, context);
}

void sieve_interpreter_extension_set_context(struct sieve_interpreter *interp,
					     const struct sieve_extension *ext, void *context)
{
	// Stores no hooks, so run and free skip this slot. For an extension that has registered hooks,
	// this call replaces them.
	sieve_interpreter_extension_store(interp, ext, NULL, context);
}

void *sieve_interpreter_extension_get_context(struct sieve_interpreter *interp,
					      const struct sieve_extension *ext)
{
	// Covers an extension without an id and an id above any stored so far; a skipped slot below
	// that gives NULL through its zeroed context.
	if (ext->id == NULL || *ext->id < 0 ||
	    (unsigned int)*ext->id >= array_count(&interp->extensions))
		return NULL;
	return array_idx(&interp->extensions, (unsigned int)*ext->id)->context;
}

/* Program flow */

void sieve_interpreter_reset(struct sieve_interpreter *interp)
{
	// Rewinds the program but keeps the extension contexts and the message context. The work
	// already spent is kept in the result, so it is not cleared here.
	interp->pc = interp->reset_vector;
	interp->interrupted = false;
	interp->test_result = false;
	interp->runenv.msgdata = NULL;
	interp->runenv.result = NULL;
}

void sieve_interpreter_interrupt(struct sieve_interpreter *interp)
{
	// Only sets a flag. The current operation still finishes, and the loop in
	// sieve_interpreter_continue stops before the next one.
	interp->interrupted = true;
}

void sieve_interpreter_set_test_result(struct sieve_interpreter *interp, bool result)
{
	// There is one flag and no stack, so an outcome has to be used before the next test overwrites
	// it.
	interp->test_result = result;
}

bool sieve_interpreter_get_test_result(struct sieve_interpreter *interp)
{
	return interp->test_result;
}

int sieve_interpreter_program_jump(struct sieve_interpreter *interp, bool jump)
{
	const struct sieve_runtime_env *renv = &interp->runenv;
	// Offsets count from the address of their own field, so it is saved before the read moves the
	// pc. With the field at 100 and an offset of 20, the pc becomes 104 and the target 120. An
	// offset of 4 leads to the next operation, and 2 is rejected because 102 lies inside the
	// field.
	sieve_size_t offset_address = interp->pc;
	int offset;

	if (!sieve_binary_read_offset(renv->sbin, &interp->pc, &offset)) {
		sieve_runtime_trace_error(renv, "invalid jump offset");
		return -1;
	}

	sieve_size_t target = offset_address + (sieve_size_t)offset;

	// Sieve has no loops: a target that does not lie after the jump is corrupt code.
	if (target < interp->pc || target > sieve_binary_get_code_size(renv->sbin)) {
		sieve_runtime_trace_error(renv, "jump offset out of range");
		return -1;
	}
	// The range was checked even for a jump that is not taken, so corrupt code shows up whatever
	// the test's outcome. Without the jump, the pc already stands behind the field. A target equal
	// to the code size ends the program.
	if (jump)
		interp->pc = target;
	return 1;
}

int sieve_interpreter_handle_optional_operands(const struct sieve_runtime_env *renv,
					       sieve_size_t *address,
					       struct sieve_side_effects_list **list)
{
	int id_code;

	// Having no optional operands is normal, and *list then stays as the caller set it.
	if (!sieve_operand_optional_present(renv->sbin, address))
		return 1;
	for (;;) {
		if (!sieve_operand_optional_read(renv->sbin, address, &id_code)) {
			sieve_runtime_trace_error(renv, "invalid optional operand");
			return -1;
		}
		if (id_code == 0)
			return 1;
		if (id_code != SIEVE_OPT_SIDE_EFFECT)
			continue;

		// Created at the first side effect, so *list must come in as NULL or as a list to be
		// extended.
		if (*list == NULL)
			*list = sieve_side_effects_list_create(renv->result);

		const struct sieve_side_effect *seffect = (const struct sieve_side_effect *)
			sieve_opr_object_read(renv, &sieve_side_effect_operand_class, address);
		void *context = NULL;

		if (seffect == NULL) {
			sieve_runtime_trace_error(renv, "invalid side effect operand");
			return -1;
		}
		// The effect's own data follows its operand directly, so it must be read before the next
		// id code. An effect without read_context is added with a NULL context.
		if (seffect->read_context != NULL &&
		    !seffect->read_context(seffect, renv, address, &context)) {
			sieve_runtime_trace_error(renv, "invalid side effect context");
			return -1;
		}
		sieve_side_effects_list_add(*list, seffect, context);
	}
}

/* Running */

// Charges work to the execution; false (with the run-time error) once it is over budget.
static bool sieve_interpreter_spend_work(struct sieve_interpreter *interp, unsigned int work)
{
	const struct sieve_runtime_env *renv = &interp->runenv;
	struct sieve_result *result = renv->result;

	// The counter lives in the result, so all interpreters that work on one result share the
	// budget. Spending exactly the limit is allowed. Without a result nothing is charged.
	if (result == NULL || result->work_spent + work <= SIEVE_EXECUTION_MAX_WORK) {
		if (result != NULL)
			result->work_spent += work;
		return true;
	}
	// Moving the counter to one above the limit makes every later charge fail and also marks the
	// error as reported, so interpreters further out only add a trace line.
	if (result->work_spent <= SIEVE_EXECUTION_MAX_WORK) {
		// Reported once, by the interpreter that ran out.
		result->work_spent = SIEVE_EXECUTION_MAX_WORK + 1;
		sieve_runtime_error(renv, interp->current_op == NULL ? NULL :
				    sieve_runtime_location(renv), "execution exceeds its limit of %u operations "
				    "(included scripts run too often)", SIEVE_EXECUTION_MAX_WORK);
	}
	sieve_runtime_trace_error(renv, "execution over budget");
	return false;
}

int sieve_interpreter_start(struct sieve_interpreter *interp,
			    const struct sieve_message_data *msgdata,
			    const struct sieve_script_env *senv,
			    struct sieve_message_context *msgctx, struct sieve_result *result,
			    struct sieve_exec_status *estatus, bool *interrupted)
{
	struct sieve_runtime_env *renv = &interp->runenv;

	// The pc is not touched here: the program starts wherever it stands, so a second execution
	// needs sieve_interpreter_reset first, as sieve_interpreter_run does.
	renv->msgdata = msgdata;
	renv->result = result;
	renv->scriptenv = senv;
	renv->estatus = estatus;

	if (renv->msgctx != NULL)
		sieve_message_context_unref(&renv->msgctx);
	// A context handed in is shared and gets a reference of its own; otherwise this execution has
	// a new one. Either way sieve_interpreter_free drops it.
	if (msgctx != NULL) {
		sieve_message_context_ref(msgctx);
		renv->msgctx = msgctx;
	} else {
		renv->msgctx = sieve_message_context_create();
	}

	unsigned int count;
	const struct sieve_interpreter_extension_reg *regs = array_get(&interp->extensions, &count);

	// The run hooks come after the environment has been filled in, so they can use the message,
	// the result and the message context.
	for (unsigned int i = 0; i < count; i++) {
		if (regs[i].int_ext != NULL && regs[i].int_ext->run != NULL)
			regs[i].int_ext->run(renv, regs[i].context);
	}
	// Starting costs work by itself, so even a program without operations uses up part of the
	// budget.
	if (!sieve_interpreter_spend_work(interp, SIEVE_WORK_INTERPRETER_START)) {
		if (interrupted != NULL)
			*interrupted = false;
		return 0;
	}
	return sieve_interpreter_continue(interp, interrupted);
}

// One operation at the pc: 1 go on, 0 failed, -1 corrupt.
static int sieve_interpreter_operation_execute(struct sieve_interpreter *interp)
{
	const struct sieve_runtime_env *renv = &interp->runenv;
	const struct sieve_operation *op;

	// Saved before reading the operation moves the pc, so locations and trace lines name the start
	// of the operation.
	interp->current_op_addr = interp->pc;
	op = sieve_operation_read(renv->sbin, &interp->pc);
	interp->current_op = op;
	// Charged after current_op is set, so that the budget error can name this operation, and
	// before it executes, so that an operation over the limit has no effect.
	if (!sieve_interpreter_spend_work(interp, SIEVE_WORK_OPERATION))
		return 0;
	if (op == NULL) {
		sieve_runtime_trace(renv, "Encountered invalid operation");
		return -1;
	}
	if (op->execute == NULL) {
		sieve_runtime_trace(renv, "OP: %s (NOOP)", op->mnemonic);
		return 1;
	}

	int ret;

	// The frame frees what the operation allocated on the data stack, so anything that must
	// outlast it needs another pool. The return value is carried out in ret, as a return inside
	// would skip T_END.
	T_BEGIN {
		ret = op->execute(op, renv, &interp->pc);
	} T_END;
	return ret;
}

int sieve_interpreter_continue(struct sieve_interpreter *interp, bool *interrupted)
{
	const struct sieve_runtime_env *renv = &interp->runenv;
	struct sieve_result *result = renv->result;
	int ret = 1;

	// Keeps the result alive for the whole loop, whatever the operations do with their references.
	if (result != NULL)
		sieve_result_ref(result);
	// Clearing the flag lets a later call resume an interrupted program at the current pc.
	interp->interrupted = false;
	if (interrupted != NULL)
		*interrupted = false;

	// Reaching the end of the code is success, and so is an interruption: both return 1, and only
	// *interrupted tells them apart.
	while (ret == 1 && !interp->interrupted &&
	       interp->pc < sieve_binary_get_code_size(renv->sbin)) {
		ret = sieve_interpreter_operation_execute(interp);
		if (ret != 1)
			sieve_runtime_trace(renv, "[[EXECUTION ABORTED]]");
	}

	if (interrupted != NULL)
		*interrupted = interp->interrupted;
	if (result != NULL)
		sieve_result_unref(&result);
	return ret;
}

int sieve_interpreter_run(struct sieve_interpreter *interp,
			  const struct sieve_message_data *msgdata,
			  const struct sieve_script_env *senv, struct sieve_result **result,
			  struct sieve_exec_status *estatus)
{
	// A result passed in by the caller only collects actions; they are executed here only for a
	// result that this call creates.
	bool is_test = *result != NULL;
	struct sieve_result *run_result;

	sieve_interpreter_reset(interp);
	*estatus = {};

	if (is_test) {
		run_result = *result;
		sieve_result_ref(run_result);
	} else {
		run_result = sieve_result_create(interp->ehandler);
		*result = run_result;
		// One reference goes to the caller through *result, and this one belongs to the call and
		// is dropped at its end.
		sieve_result_ref(run_result);
	}

	int ret = sieve_interpreter_start(interp, msgdata, senv, NULL, run_result, estatus, NULL);

	// Corrupt code, with a negative ret, is returned as it is: no action is executed and no
	// implicit keep is made here.
	if (ret >= 0 && !is_test) {
		if (ret > 0) {
			ret = sieve_result_execute(run_result, msgdata, senv, estatus);
		} else {
			// The script failed, so the message is kept instead of executing the collected
			// actions. The return value tells whether that keep worked.
			ret = sieve_result_implicit_keep(run_result, msgdata, senv, estatus) ?
				SIEVE_EXEC_FAILURE : SIEVE_EXEC_KEEP_FAILED;
		}
	}
	sieve_result_unref(&run_result);
	return ret;
}

/* Run-time messages */

void sieve_runtime_error(const struct sieve_runtime_env *renv, const char *location,
			 const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	T_BEGIN {
		sieve_verror(renv->interp->ehandler, location, fmt, args);
	} T_END;
	va_end(args);
}

void sieve_runtime_warning(const struct sieve_runtime_env *renv, const char *location,
			   const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	T_BEGIN {
		sieve_vwarning(renv->interp->ehandler, location, fmt, args);
	} T_END;
	va_end(args);
}

void sieve_runtime_log(const struct sieve_runtime_env *renv, const char *location,
		       const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	T_BEGIN {
		sieve_vinfo(renv->interp->ehandler, location, fmt, args);
	} T_END;
	va_end(args);
}

const char *sieve_runtime_location(const struct sieve_runtime_env *renv)
{
	const struct sieve_interpreter *interp = renv->interp;
	const char *name = renv->script == NULL ? NULL : sieve_script_name(renv->script);
	// An error can be raised before the first operation has been read, when there is no mnemonic
	// to show.
	const char *op = interp->current_op == NULL ? "<<NOOP>>" : interp->current_op->mnemonic;
	unsigned long long address = interp->current_op_addr;

	// For address 42 this gives "#0000002a: " and the mnemonic, with the script name in front when
	// there is one. The string is on the data stack, so it lasts only as long as the caller's
	// frame.
	if (name == NULL || *name == '\0')
		return t_strdup_printf("#%08llx: %s", address, op);
	return t_strdup_printf("%s: #%08llx: %s", name, address, op);
}

/* Trace */

void _sieve_runtime_trace(const struct sieve_runtime_env *renv, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	// The line is built whole and sent in a single call, and the frame then frees it. The address
	// shown is where the current operation starts.
	T_BEGIN {
		string_t *line = t_str_new(128);

		str_printfa(line, "%08llx: ", (unsigned long long)renv->interp->current_op_addr);
		str_vprintfa(line, fmt, args);
		str_append_c(line, '\n');
		(void)o_stream_send(renv->trace_stream, str_data(line), str_len(line));
	} T_END;
	va_end(args);
}

void _sieve_runtime_trace_error(const struct sieve_runtime_env *renv, const char *fmt, ...)
{
	const struct sieve_interpreter *interp = renv->interp;
	va_list args;

	va_start(args, fmt);
	// Shows the pc instead of the operation's start, which tells how far reading had come. For an
	// operation at 0x20 whose operands were read up to 0x27, the line begins with 00000027.
	T_BEGIN {
		string_t *line = t_str_new(128);

		str_printfa(line, "%08llx: [[ERROR: %s: ", (unsigned long long)interp->pc,
			    interp->current_op == NULL ? "<<NOOP>>" :
			    interp->current_op->mnemonic);
		str_vprintfa(line, fmt, args);
		str_append(line, "]]\n");
		(void)o_stream_send(renv->trace_stream, str_data(line), str_len(line));
	} T_END;
	va_end(args);
}
