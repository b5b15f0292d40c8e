// The hasflag test: the flags of the internal list, or of the listed variables, matched against
// keys that may each hold several space-separated flags; :is and "i;ascii-casemap" by default.
// Corrupt code gives -1 with a trace line.
#include "lib.h"
#include "str.h"
#include "sieve-ast.h"
#include "sieve-commands.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-code-dumper.h"
#include "sieve-interpreter.h"
#include "sieve-comparators.h"
#include "sieve-match-types.h"
#include "sieve-match.h"
#include "ext-imapflags-common.h"

/* Key extraction: every flag of a key is a key of its own */

static int _flag_key_extract_init(void **context, string_t *key)
{
	// The iterator has to outlive this call, because each later extract call reads on from it
	// through context, so it cannot be a local variable. t_new takes it from the data stack, so
	// there is no matching free.
	struct ext_imapflags_iter *iter = t_new(struct ext_imapflags_iter, 1);

	ext_imapflags_iter_init(iter, key);
	*context = iter;
	return 1;
}

// Gives one flag per call and 0 once the iterator has run out. A key of "a b" yields "a" and then
// "b", so under :is a value equal to either one matches. The size leaves out the terminating NUL,
// as does the strlen of the value it is compared with.
static int _flag_key_extract(void *context, const void **key, size_t *size)
{
	const char *flag =
		ext_imapflags_iter_get_flag((struct ext_imapflags_iter *)context);

	if (flag == NULL)
		return 0;
	*key = flag;
	*size = strlen(flag);
	return 1;
}

static const struct sieve_match_key_extractor _flag_extractor = {
	.init = _flag_key_extract_init,
	.extract_key = _flag_key_extract
};

/* The test */

static bool tst_hasflag_registered(struct sieve_validator *validator,
				   struct sieve_command_registration *cmd_reg)
{
	sieve_comparators_link_tag(validator, cmd_reg, SIEVE_MATCH_OPT_COMPARATOR);
	sieve_match_types_link_tags(validator, cmd_reg, SIEVE_MATCH_OPT_MATCH_TYPE);
	return true;
}

// One positional argument is the key list; with two, the first lists variables and the second the
// keys. For hasflag "a" there is no next argument, so keys falls back to the first one; for
// hasflag "v" "a" the keys are "a" and "v" is marked as the variables list.
static bool tst_hasflag_validate(struct sieve_validator *validator,
				 struct sieve_command_context *cmd)
{
	if (!ext_imapflags_command_validate(validator, cmd))
		return false;

	struct sieve_ast_argument *vars = cmd->first_positional;
	struct sieve_ast_argument *keys = vars->next;

	// The id turns the variables list into an optional operand with this code, which the dump and
	// the execution recognise it by. Without it the list would be taken for the flag list that
	// follows the optional operands.
	if (keys != NULL)
		vars->arg_id_code = EXT_IMAPFLAGS_HASFLAG_OPT_VARIABLES;
	else
		keys = vars;
	// The match type has to check the list that holds the keys, which is not the first argument
	// when variables are given. The defaults passed here must agree with those at execution.
	return sieve_match_type_validate(validator, cmd, keys, &is_match_type,
					 &i_ascii_casemap_comparator);
}

static bool tst_hasflag_generate(const struct sieve_codegen_env *cgenv,
				 struct sieve_command_context *cmd)
{
	return sieve_generate_test_operation(cgenv, cmd, &hasflag_operation);
}

const struct sieve_command tst_hasflag = {
	.identifier = "hasflag",
	.type = SCT_TEST,
	.positional_arguments = -1,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.registered = tst_hasflag_registered,
	.validate = tst_hasflag_validate,
	.generate = tst_hasflag_generate
};

// Any other option code ends the dump as a failure, just as execution rejects it.
static bool tst_hasflag_dump_variables(const struct sieve_dumptime_env *denv,
				       sieve_size_t *address, int opt_code)
{
	return opt_code == EXT_IMAPFLAGS_HASFLAG_OPT_VARIABLES &&
		sieve_opr_stringlist_dump(denv, address, "variables");
}

static bool tst_hasflag_operation_dump(const struct sieve_operation *op ATTR_UNUSED,
				       const struct sieve_dumptime_env *denv,
				       sieve_size_t *address)
{
	sieve_code_dumpf(denv, "HASFLAG");
	sieve_code_descend(denv);
	// The operands are read in the order execution reads them: the optional ones first, then the
	// flag list.
	return sieve_match_dump_all_optional_operands(denv, address, tst_hasflag_dump_variables) &&
		sieve_opr_stringlist_dump(denv, address, "list of flags");
}

// context: where the list of variables goes (a struct sieve_coded_stringlist **).
static int tst_hasflag_read_variables(const struct sieve_runtime_env *renv,
				      sieve_size_t *address, int opt_code, void *context)
{
	struct sieve_coded_stringlist **variables_list = (struct sieve_coded_stringlist **)context;

	// An unknown code has an operand of unknown layout, so reading cannot go on behind it.
	if (opt_code != EXT_IMAPFLAGS_HASFLAG_OPT_VARIABLES) {
		sieve_runtime_trace_error(renv, "invalid optional operand");
		return -1;
	}
	*variables_list = sieve_opr_stringlist_read(renv, address);
	if (*variables_list == NULL) {
		sieve_runtime_trace_error(renv, "invalid variables-list operand");
		return -1;
	}
	return 1;
}

// The flags of one variable's value, or of the internal list when value is NULL.
static int tst_hasflag_match_flags(const struct sieve_runtime_env *renv,
				   struct sieve_match_context *mctx, string_t *value,
				   const void *context ATTR_UNUSED)
{
	struct ext_imapflags_iter iter;
	const char *flag;

	ext_imapflags_get_flags_init(&iter, renv, value);
	// Stops at the first flag that gives a nonzero result, be it a match or an error, and hands
	// that result on. For the flags "a b" and the key "b", "a" gives 0 and the loop goes on to
	// "b", which matches.
	while ((flag = ext_imapflags_iter_get_flag(&iter)) != NULL) {
		int ret = sieve_match_value(mctx, flag, strlen(flag));

		if (ret != 0)
			return ret;
	}
	return 0;
}

static int tst_hasflag_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
					 const struct sieve_runtime_env *renv,
					 sieve_size_t *address)
{
	// These defaults hold when the code carries no comparator or match type; the reader below
	// replaces them through the pointers. A variables_list still NULL afterwards means that the
	// internal list is tested.
	const struct sieve_comparator *cmp = &i_ascii_casemap_comparator;
	const struct sieve_match_type *mtch = &is_match_type;
	struct sieve_coded_stringlist *variables_list = NULL;
	int ret = sieve_match_read_all_optional_operands(renv, address, &cmp, &mtch,
							 tst_hasflag_read_variables,
							 &variables_list);

	if (ret <= 0)
		return ret;

	struct sieve_coded_stringlist *flag_list = sieve_opr_stringlist_read(renv, address);

	if (flag_list == NULL) {
		sieve_runtime_trace_error(renv, "invalid flag-list operand");
		return -1;
	}
	sieve_runtime_trace(renv, "HASFLAG test");
	return sieve_match_test_execute(renv,
					sieve_match_begin(renv->interp, mtch, cmp,
							  &_flag_extractor, flag_list),
					variables_list, tst_hasflag_match_flags, NULL,
					"invalid string list item");
}

const struct sieve_operation hasflag_operation = {
	.mnemonic = "HASFLAG",
	.extension = &imapflags_extension,
	.code = EXT_IMAPFLAGS_OPERATION_HASFLAG,
	.dump = tst_hasflag_operation_dump,
	.execute = tst_hasflag_operation_execute
};
