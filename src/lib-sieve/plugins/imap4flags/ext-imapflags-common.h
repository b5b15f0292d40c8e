// The shared parts of the imap4flags extension: flag lists (texts of space-separated flags held
// in the result's internal list or in variables), the validation all its commands share, the
// reading and dumping of their operands, the :flags tag and the flags side effect of stores.
// Validation reports through the validator; run-time failures are -1 (corrupt binary) with a
// trace line.
#ifndef EXT_IMAPFLAGS_COMMON_H
#define EXT_IMAPFLAGS_COMMON_H

#include "lib.h"
#include "str.h"
#include "sieve-common.h"
#include "sieve-commands.h"
#include "sieve-code.h"
#include "sieve-actions.h"
#include "ext-imapflags.h"

struct sieve_variable_storage;
struct sieve_interpreter_extension;

extern int ext_imapflags_my_id;

enum ext_imapflags_opcode {
	EXT_IMAPFLAGS_OPERATION_SETFLAG,
	EXT_IMAPFLAGS_OPERATION_ADDFLAG,
	EXT_IMAPFLAGS_OPERATION_REMOVEFLAG,
	EXT_IMAPFLAGS_OPERATION_HASFLAG
};

// The id of hasflag's list of variables in its optional operands.
#define EXT_IMAPFLAGS_HASFLAG_OPT_VARIABLES 3

extern const struct sieve_command cmd_setflag;
extern const struct sieve_command cmd_addflag;
extern const struct sieve_command cmd_removeflag;
extern const struct sieve_command tst_hasflag;

extern const struct sieve_operation setflag_operation;
extern const struct sieve_operation addflag_operation;
extern const struct sieve_operation removeflag_operation;
extern const struct sieve_operation hasflag_operation;

extern const struct sieve_argument tag_flags;
extern const struct sieve_side_effect flags_side_effect;
extern const struct sieve_operand flags_side_effect_operand;
extern const struct sieve_interpreter_extension imapflags_interpreter_extension;

/* Flag lists */

struct ext_imapflags_iter {
	string_t *flags_list;
	// Where the next search starts.
	unsigned int offset;
	// Where the flag returned last starts.
	unsigned int last;
};

void ext_imapflags_iter_init(struct ext_imapflags_iter *iter, string_t *flags_list);
// The next flag as a data-stack text; NULL at the end.
const char *ext_imapflags_iter_get_flag(struct ext_imapflags_iter *iter);

bool flag_is_valid(const char *flag);
void flags_list_add_flags(string_t *flags_list, string_t *flags);
void flags_list_set_flags(string_t *flags_list, string_t *flags);

// On the variable var_index of storage, or on the internal list when storage is NULL:
// 1, or -1 for an invalid variable.
int ext_imapflags_set_flags(const struct sieve_runtime_env *renv,
			    struct sieve_variable_storage *storage, unsigned int var_index,
			    string_t *flags);
int ext_imapflags_add_flags(const struct sieve_runtime_env *renv,
			    struct sieve_variable_storage *storage, unsigned int var_index,
			    string_t *flags);
int ext_imapflags_remove_flags(const struct sieve_runtime_env *renv,
			       struct sieve_variable_storage *storage, unsigned int var_index,
			       string_t *flags);
// "" when there is no list; 1, or -1 for an invalid variable.
int ext_imapflags_get_flags_string(const struct sieve_runtime_env *renv,
				   struct sieve_variable_storage *storage, unsigned int var_index,
				   const char **flags_r);

// Over a normalised copy of flags_list (valid flags, each once), or over the internal list when
// flags_list is NULL.
void ext_imapflags_get_flags_init(struct ext_imapflags_iter *iter,
				  const struct sieve_runtime_env *renv, string_t *flags_list);
void ext_imapflags_get_implicit_flags_init(struct ext_imapflags_iter *iter,
					   struct sieve_result *result);

/* Commands */

void ext_imapflags_attach_flags_tag(struct sieve_validator *validator, const char *command);
bool ext_imapflags_command_validate(struct sieve_validator *validator,
				    struct sieve_command_context *cmd);

// 1 with the operands read, -1 when corrupt; *storage_r NULL for the internal list.
int ext_imapflags_command_operands_read(const struct sieve_runtime_env *renv,
					sieve_size_t *address,
					struct sieve_coded_stringlist **flag_list_r,
					struct sieve_variable_storage **storage_r,
					unsigned int *var_index_r);
bool ext_imapflags_command_operands_dump(const struct sieve_dumptime_env *denv,
					 sieve_size_t *address);
bool ext_imapflags_command_operation_dump(const struct sieve_operation *op,
					  const struct sieve_dumptime_env *denv,
					  sieve_size_t *address);

// setflag, addflag and removeflag differ only in their operation and in how each item of the
// flag list is applied (setflag empties the target first, then adds every item).
typedef bool ext_imapflags_generate_t(const struct sieve_codegen_env *cgenv,
				      struct sieve_command_context *cmd);
typedef int ext_imapflags_execute_t(const struct sieve_operation *op,
				    const struct sieve_runtime_env *renv, sieve_size_t *address);
typedef int ext_imapflags_apply_t(const struct sieve_runtime_env *renv,
				  struct sieve_variable_storage *storage, unsigned int var_index,
				  string_t *flags);

constexpr struct sieve_command ext_imapflags_command(const char *identifier,
						     ext_imapflags_generate_t *generate)
{
	return {
		.identifier = identifier,
		.type = SCT_COMMAND,
		.positional_arguments = -1,
		.subtests = 0,
		.block_allowed = false,
		.block_required = false,
		.validate = ext_imapflags_command_validate,
		.generate = generate
	};
}

constexpr struct sieve_operation ext_imapflags_operation(const char *mnemonic,
							 enum ext_imapflags_opcode code,
							 ext_imapflags_execute_t *execute)
{
	return {
		.mnemonic = mnemonic,
		.extension = &imapflags_extension,
		.code = code,
		.dump = ext_imapflags_command_operation_dump,
		.execute = execute
	};
}

bool ext_imapflags_command_generate(const struct sieve_codegen_env *cgenv,
				    struct sieve_command_context *cmd,
				    const struct sieve_operation *op);
// Applies every item of the flag list in order; item_error is the trace line of an
// unreadable item.
int ext_imapflags_command_execute(const struct sieve_operation *op,
				  const struct sieve_runtime_env *renv, sieve_size_t *address,
				  ext_imapflags_apply_t *apply, bool clear_first,
				  const char *item_error);

#endif
