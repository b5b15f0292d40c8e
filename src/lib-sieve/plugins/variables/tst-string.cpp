// The string test: source strings, usually holding variables, matched against keys with
// "i;octet" and :is by default. Empty sources are matched as absent values, so :count counts
// only the others. Unreadable code gives -1 with a trace line.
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
#include "ext-variables-common.h"

static bool tst_string_registered(struct sieve_validator *validator,
				  struct sieve_command_registration *cmd_reg)
{
	sieve_comparators_link_tag(validator, cmd_reg, SIEVE_MATCH_OPT_COMPARATOR);
	sieve_match_types_link_tags(validator, cmd_reg, SIEVE_MATCH_OPT_MATCH_TYPE);
	return true;
}

static bool tst_string_validate(struct sieve_validator *validator,
				struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *arg = cmd->first_positional;

	if (!sieve_validate_string_list_positional(validator, cmd, arg, "source", 1))
		return false;
	arg = arg->next;
	if (!sieve_validate_string_list_positional(validator, cmd, arg, "key list", 2))
		return false;
	return sieve_match_type_validate(validator, cmd, arg, &is_match_type, &i_octet_comparator);
}

static bool tst_string_generate(const struct sieve_codegen_env *cgenv,
				struct sieve_command_context *cmd)
{
	return sieve_generate_test_operation(cgenv, cmd, &tst_string_operation);
}

const struct sieve_command tst_string = {
	.identifier = "string",
	.type = SCT_TEST,
	.positional_arguments = 2,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.registered = tst_string_registered,
	.validate = tst_string_validate,
	.generate = tst_string_generate
};

static bool tst_string_operation_dump(const struct sieve_operation *op ATTR_UNUSED,
				      const struct sieve_dumptime_env *denv,
				      sieve_size_t *address)
{
	int opt_code = SIEVE_MATCH_OPT_END;

	sieve_code_dumpf(denv, "STRING-TEST");
	sieve_code_descend(denv);
	return sieve_match_dump_optional_operands(denv, address, &opt_code) &&
		opt_code == SIEVE_MATCH_OPT_END &&
		sieve_opr_stringlist_dump(denv, address, "source") &&
		sieve_opr_stringlist_dump(denv, address, "key list");
}

static int tst_string_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
					const struct sieve_runtime_env *renv,
					sieve_size_t *address)
{
	const struct sieve_comparator *cmp = &i_octet_comparator;
	const struct sieve_match_type *mtch = &is_match_type;
	int opt_code = SIEVE_MATCH_OPT_END;
	int ret = sieve_match_read_optional_operands(renv, address, &opt_code, &cmp, &mtch);

	if (ret <= 0)
		return ret;
	if (opt_code != SIEVE_MATCH_OPT_END) {
		sieve_runtime_trace_error(renv, "invalid optional operand");
		return -1;
	}

	struct sieve_coded_stringlist *source = sieve_opr_stringlist_read(renv, address);

	if (source == NULL) {
		sieve_runtime_trace_error(renv, "invalid source operand");
		return -1;
	}

	struct sieve_coded_stringlist *key_list = sieve_opr_stringlist_read(renv, address);

	if (key_list == NULL) {
		sieve_runtime_trace_error(renv, "invalid key-list operand");
		return -1;
	}
	sieve_runtime_trace(renv, "STRING test");

	struct sieve_match_context *mctx =
		sieve_match_begin(renv->interp, mtch, cmp, NULL, key_list);
	bool matched = false, result = true;
	string_t *src_item = NULL;

	while (result && !matched &&
	       (result = sieve_coded_stringlist_next_item(source, &src_item)) &&
	       src_item != NULL) {
		int mret = str_len(src_item) == 0 ?
			sieve_match_value(mctx, NULL, 0) :
			sieve_match_value(mctx, str_c(src_item), str_len(src_item));

		if (mret < 0)
			result = false;
		else if (mret > 0)
			matched = true;
	}

	int end = sieve_match_end(mctx);

	if (!result || end < 0) {
		sieve_runtime_trace_error(renv, "invalid string list item");
		return -1;
	}
	sieve_interpreter_set_test_result(renv->interp, matched || end > 0);
	return 1;
}

const struct sieve_operation tst_string_operation = {
	.mnemonic = "STRING",
	.extension = &variables_extension,
	.code = EXT_VARIABLES_OPERATION_STRING,
	.dump = tst_string_operation_dump,
	.execute = tst_string_operation_execute
};
