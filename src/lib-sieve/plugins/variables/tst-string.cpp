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
	// The comparator and match-type tags are linked under the option codes that the
	// optional-operand readers of the dump and execute functions look for.
	sieve_comparators_link_tag(validator, cmd_reg, SIEVE_MATCH_OPT_COMPARATOR);
	sieve_match_types_link_tags(validator, cmd_reg, SIEVE_MATCH_OPT_MATCH_TYPE);
	return true;
}

// Checks the source list as argument 1 and then the key list, which is the argument after it, as
// argument 2. The comparator passed here is the default for scripts that give none, and has to
// stay the same as the one tst_string_operation_execute starts with, or keys would be validated
// against a different comparator than the one that matches them.
static bool tst_string_validate(struct sieve_validator *validator,
				struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *arg = cmd->first_positional;

	return sieve_validate_string_list_positional(validator, cmd, arg, "source", 1) &&
		sieve_match_key_list_validate(validator, cmd, arg->next, 2, &i_octet_comparator);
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
	sieve_code_dumpf(denv, "STRING-TEST");
	sieve_code_descend(denv);
	// The operands are read in the order execution uses: optional ones, source, key list. The &&
	// chain stops at the first that cannot be read, since the address is then no longer at a known
	// operand.
	return sieve_match_dump_all_optional_operands(denv, address, NULL) &&
		sieve_opr_stringlist_dump(denv, address, "source") &&
		sieve_opr_stringlist_dump(denv, address, "key list");
}

// An empty source is matched as an absent value, so that :count passes it over.
static int tst_string_match_source(const struct sieve_runtime_env *renv ATTR_UNUSED,
				   struct sieve_match_context *mctx, string_t *source,
				   const void *context ATTR_UNUSED)
{
	if (str_len(source) == 0)
		return sieve_match_value(mctx, NULL, 0);
	// The length goes along with the text, so a NUL byte inside a variable's value need not end
	// it.
	return sieve_match_value(mctx, str_c(source), str_len(source));
}

// Reads the operands in their emitted order, each read leaving the address at the next, and only
// then starts matching. The result is that of the match, or -1 for unreadable code.
static int tst_string_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
					const struct sieve_runtime_env *renv,
					sieve_size_t *address)
{
	// These defaults stay in force unless the optional operands replace them.
	const struct sieve_comparator *cmp = &i_octet_comparator;
	const struct sieve_match_type *mtch = &is_match_type;
	int ret = sieve_match_read_all_optional_operands(renv, address, &cmp, &mtch, NULL, NULL);

	// Zero or less means the optional operands did not read properly, and the code is handed on as
	// it is.
	if (ret <= 0)
		return ret;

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
	// The key list is bound to the match context first; the sources are then passed through
	// tst_string_match_source, which decides how an empty one is presented.
	return sieve_match_test_execute(renv,
					sieve_match_begin(renv->interp, mtch, cmp, NULL, key_list),
					source, tst_string_match_source, NULL,
					"invalid string list item");
}

const struct sieve_operation tst_string_operation = {
	.mnemonic = "STRING",
	.extension = &variables_extension,
	.code = EXT_VARIABLES_OPERATION_STRING,
	.dump = tst_string_operation_dump,
	.execute = tst_string_operation_execute
};
