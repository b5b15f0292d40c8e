// The setflag, addflag and removeflag commands: one definition, generation and execution serve
// all three, which differ only in their operation and in how each flag-list item is applied to
// the internal list or to a variable (setflag empties it first, then adds every item). Corrupt
// code gives -1 with a trace line.
#include "lib.h"
#include "str.h"
#include "sieve-commands.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-interpreter.h"
#include "ext-imapflags-common.h"

// Gives the three flag-changing commands one table-driven path from script to run time. The table
// cmd_flags_defs ties each command to its operation, to the function that applies one flag-list
// item, and to whether the target is emptied first. At generation the row is found by the
// command's address; at execution it is found by using the operation code as an index, so row
// order and code values must agree. Validation, operand reading and the flag lists themselves come
// from the shared imap4flags functions.
static bool cmd_flags_generate(const struct sieve_codegen_env *cgenv,
			       struct sieve_command_context *cmd);
static int cmd_flags_operation_execute(const struct sieve_operation *op,
				       const struct sieve_runtime_env *renv,
				       sieve_size_t *address);

static constexpr struct sieve_command cmd_flags_command(const char *identifier)
{
	return {
		.identifier = identifier,
		.type = SCT_COMMAND,
		.positional_arguments = -1,
		.subtests = 0,
		.block_allowed = false,
		.block_required = false,
		.validate = ext_imapflags_command_validate,
		.generate = cmd_flags_generate
	};
}

static constexpr struct sieve_operation cmd_flags_operation(const char *mnemonic,
							    enum ext_imapflags_opcode code)
{
	return {
		.mnemonic = mnemonic,
		.extension = &imapflags_extension,
		.code = code,
		.dump = ext_imapflags_command_operation_dump,
		.execute = cmd_flags_operation_execute
	};
}

const struct sieve_command cmd_setflag = cmd_flags_command("setflag");
const struct sieve_command cmd_addflag = cmd_flags_command("addflag");
const struct sieve_command cmd_removeflag = cmd_flags_command("removeflag");

const struct sieve_operation setflag_operation =
	cmd_flags_operation("SETFLAG", EXT_IMAPFLAGS_OPERATION_SETFLAG);
const struct sieve_operation addflag_operation =
	cmd_flags_operation("ADDFLAG", EXT_IMAPFLAGS_OPERATION_ADDFLAG);
const struct sieve_operation removeflag_operation =
	cmd_flags_operation("REMOVEFLAG", EXT_IMAPFLAGS_OPERATION_REMOVEFLAG);

// One row for each command; adding a command means adding a row whose position equals its
// operation code.
struct cmd_flags_def {
	const struct sieve_command *command;
	const struct sieve_operation *operation;
	int (*apply)(const struct sieve_runtime_env *renv,
		     struct sieve_variable_storage *storage, unsigned int var_index,
		     string_t *flags);
	// Needed for setflag because its apply function only adds: items "a" and "b" must end as "a
	// b", not as "b".
	bool clear_first;
	// The trace line of an unreadable item.
	const char *item_error;
};

// In operation-code order.
static constexpr struct cmd_flags_def cmd_flags_defs[] = {
	{ &cmd_setflag, &setflag_operation, ext_imapflags_add_flags, true,
	  "invalid flag-list item operand" },
	{ &cmd_addflag, &addflag_operation, ext_imapflags_add_flags, false,
	  "invalid flag-list item" },
	{ &cmd_removeflag, &removeflag_operation, ext_imapflags_remove_flags, false,
	  "invalid flag-list item" }
};

// Stops the build when a row moves away from its operation code, since execution would then run
// another command's row.
static_assert(cmd_flags_defs[EXT_IMAPFLAGS_OPERATION_SETFLAG].operation == &setflag_operation &&
	      cmd_flags_defs[EXT_IMAPFLAGS_OPERATION_ADDFLAG].operation == &addflag_operation &&
	      cmd_flags_defs[EXT_IMAPFLAGS_OPERATION_REMOVEFLAG].operation ==
	      &removeflag_operation);

static bool cmd_flags_generate(const struct sieve_codegen_env *cgenv,
			       struct sieve_command_context *cmd)
{
	for (const struct cmd_flags_def &def : cmd_flags_defs) {
		if (def.command == cmd->command) {
			(void)sieve_operation_emit_code(cgenv->sbin, def.operation);
			return sieve_generate_arguments(cgenv, cmd, NULL);
		}
	}
	// Reached only by a command without a row, which no script text can cause while just these
	// three use this function.
	i_unreached();
}

// Applies every item of the flag list in order to the command's target.
static int cmd_flags_operation_execute(const struct sieve_operation *op,
				       const struct sieve_runtime_env *renv,
				       sieve_size_t *address)
{
	// The table has three rows, so a code of 3, which is hasflag's, must not get as far as the
	// index below.
	i_assert(op->code < N_ELEMENTS(cmd_flags_defs));

	const struct cmd_flags_def *def = &cmd_flags_defs[op->code];
	struct sieve_coded_stringlist *flag_list;
	struct sieve_variable_storage *storage;
	unsigned int var_index;
	int ret = ext_imapflags_command_operands_read(renv, address, &flag_list, &storage,
						      &var_index);

	if (ret <= 0)
		return ret;
	sieve_runtime_trace(renv, "%s command", op->mnemonic);

	// Emptying comes before the loop, so an empty flag list still leaves setflag's target empty.
	if (def->clear_first) {
		string_t *none = t_str_new(1);

		if (ext_imapflags_set_flags(renv, storage, var_index, none) < 0)
			return -1;
	}

	string_t *item = NULL;

	for (;;) {
		if (!sieve_coded_stringlist_next_item(flag_list, &item)) {
			sieve_runtime_trace_error(renv, "%s", def->item_error);
			return -1;
		}
		// A successful read with a NULL item marks the end of the list, while a failed read means
		// corrupt code.
		if (item == NULL)
			return 1;
		if (def->apply(renv, storage, var_index, item) < 0)
			return -1;
	}
}
