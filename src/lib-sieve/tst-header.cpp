// The header test: any value of the named headers, decoded to UTF-8 and without trailing
// blanks, matched against the keys. Also the walk over a header list that the address test
// shares. Corrupt code gives -1 with a trace line when tracing; a header that cannot be
// fetched counts as absent.
#include "lib.h"
#include "str.h"
#include "mail-storage.h"
#include "sieve.h"
#include "sieve-ast.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-interpreter.h"
#include "sieve-commands.h"
#include "sieve-comparators.h"
#include "sieve-match-types.h"
#include "sieve-match.h"
#include "sieve-address-parts.h"

// Validation, generation and execution of the header test are built on three helpers that other
// tests use as well: one checks a string list argument, one emits an operation with its arguments,
// and one reads a header list and a key list and matches them. The last takes an optional address
// part, which it hands through the generic match loop to the callback that fetches the values of
// one header. Without an address part the callback matches whole values, with one it matches the
// addresses in them.
static bool tst_header_registered(struct sieve_validator *validator,
				  struct sieve_command_registration *cmd_reg)
{
	sieve_comparators_link_tag(validator, cmd_reg, SIEVE_MATCH_OPT_COMPARATOR);
	sieve_match_types_link_tags(validator, cmd_reg, SIEVE_MATCH_OPT_MATCH_TYPE);
	return true;
}

// Activation runs only after the type check has passed, so an argument of the wrong type is never
// activated. arg_pos is the position used for the argument, counted from 1.
bool sieve_validate_string_list_positional(struct sieve_validator *validator,
					   struct sieve_command_context *cmd,
					   struct sieve_ast_argument *arg, const char *arg_name,
					   unsigned int arg_pos)
{
	return sieve_validate_positional_argument(validator, cmd, arg, arg_name, arg_pos,
						  SAAT_STRING_LIST) &&
		sieve_validator_argument_activate(validator, cmd, arg, false);
}

static bool tst_header_validate(struct sieve_validator *validator,
				struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *arg = cmd->first_positional;

	return sieve_validate_string_list_positional(validator, cmd, arg, "header names", 1) &&
		sieve_match_key_list_validate(validator, cmd, arg->next, 2,
					      &i_ascii_casemap_comparator);
}

// The operation code has to come first, with the arguments directly behind it, since execution and
// dump read the operands from there on.
bool sieve_generate_test_operation(const struct sieve_codegen_env *cgenv,
				   struct sieve_command_context *cmd,
				   const struct sieve_operation *op)
{
	(void)sieve_operation_emit_code(cgenv->sbin, op);
	return sieve_generate_arguments(cgenv, cmd, NULL);
}

static bool tst_header_generate(const struct sieve_codegen_env *cgenv,
				struct sieve_command_context *cmd)
{
	return sieve_generate_test_operation(cgenv, cmd, &tst_header_operation);
}

const struct sieve_command tst_header = {
	.identifier = "header",
	.type = SCT_TEST,
	.positional_arguments = 2,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.registered = tst_header_registered,
	.validate = tst_header_validate,
	.generate = tst_header_generate
};

/* Execution */

// The values of one header, as address lists by the address part in context, or with trailing
// blanks removed when there is none. A header that cannot be fetched has no values.
static int tst_header_match_name(const struct sieve_runtime_env *renv,
				 struct sieve_match_context *mctx, string_t *name,
				 const void *context)
{
	// NULL for the header test; the address test passes its address part through the untyped
	// context.
	const struct sieve_address_part *addrp = (const struct sieve_address_part *)context;
	const char *const *values;
	int ret = 0;

	if (mail_get_headers_utf8(renv->msgdata->mail, str_c(name), &values) < 0)
		return 0;
	// The loop ends at the first value that gives something other than 0, so a match or an error
	// is returned at once and later values are not examined.
	for (; *values != NULL && ret == 0; values++) {
		if (addrp != NULL) {
			ret = sieve_address_match(addrp, mctx, *values);
			continue;
		}

		size_t len = strlen(*values);

		// Only trailing spaces and tabs are dropped: a value of "Hi" followed by a space and a tab
		// goes from length 4 to 2. A value of nothing but blanks reaches length 0 and is still
		// matched, as an empty string.
		while (len > 0 && ((*values)[len - 1] == ' ' || (*values)[len - 1] == '\t'))
			len--;
		ret = sieve_match_value(mctx, *values, len);
	}
	return ret;
}

int sieve_match_headers_execute(const struct sieve_runtime_env *renv, sieve_size_t *address,
				const struct sieve_match_type *mtch,
				const struct sieve_comparator *cmp,
				const struct sieve_address_part *addrp)
{
	// The header list must be read before the key list, as both are taken from the same moving
	// address.
	struct sieve_coded_stringlist *hdr_list = sieve_opr_stringlist_read(renv, address);

	if (hdr_list == NULL) {
		sieve_runtime_trace_error(renv, "invalid header-list operand");
		return -1;
	}

	struct sieve_coded_stringlist *key_list = sieve_opr_stringlist_read(renv, address);

	if (key_list == NULL) {
		sieve_runtime_trace_error(renv, "invalid key-list operand");
		return -1;
	}
	sieve_runtime_trace(renv, "%s test", addrp != NULL ? "ADDRESS" : "HEADER");
	// The match context is begun with the keys, then the loop calls tst_header_match_name for the
	// names in hdr_list. addrp travels along as the callback's context, where NULL selects
	// matching of whole values.
	return sieve_match_test_execute(renv,
					sieve_match_begin(renv->interp, mtch, cmp, NULL, key_list),
					hdr_list, tst_header_match_name, addrp,
					"invalid string-list item");
}

static int tst_header_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
					const struct sieve_runtime_env *renv,
					sieve_size_t *address)
{
	const struct sieve_comparator *cmp = &i_ascii_casemap_comparator;
	const struct sieve_match_type *mtch = &is_match_type;
	// Comparator and match type keep the defaults above unless the code carries them. A result of
	// 0 or less is passed on unchanged, before either list is read.
	int ret = sieve_match_read_all_optional_operands(renv, address, &cmp, &mtch, NULL, NULL);

	if (ret <= 0)
		return ret;
	return sieve_match_headers_execute(renv, address, mtch, cmp, NULL);
}

static bool tst_header_operation_dump(const struct sieve_operation *op ATTR_UNUSED,
				      const struct sieve_dumptime_env *denv,
				      sieve_size_t *address)
{
	sieve_code_dumpf(denv, "HEADER");
	sieve_code_descend(denv);
	// The same operand order as in execution; a failed step ends the dump.
	return sieve_match_dump_all_optional_operands(denv, address, NULL) &&
		sieve_opr_stringlist_dump(denv, address, "header names") &&
		sieve_opr_stringlist_dump(denv, address, "key list");
}

const struct sieve_operation tst_header_operation = {
	.mnemonic = "HEADER",
	.extension = NULL,
	.code = SIEVE_OPERATION_HEADER,
	.dump = tst_header_operation_dump,
	.execute = tst_header_operation_execute
};
