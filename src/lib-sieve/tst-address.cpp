// The address test: the addresses in the named address headers, by address part, matched
// against the keys. Only headers that carry addresses may be named literally. Corrupt code
// gives -1 with a trace line when tracing; a header that cannot be fetched counts as absent.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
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

// Longer names are cut in messages.
#define TST_ADDRESS_HEADER_NAME_MAX 64

// The test runs through its callbacks in turn: registration adds the comparator, address-part and
// match-type tags, validation checks both lists, generation emits the operation and its arguments,
// and execution reads these back in the order they were emitted. The walk over headers and keys is
// sieve_match_headers_execute, shared with the header test; handing it an address part makes it
// treat the values as address lists. This table holds the names accepted as literals and is
// compared without regard to case.
static const char *const tst_address_allowed_headers[] = {
	"from", "to", "cc", "bcc", "sender", "resent-from", "resent-to", "reply-to",
	"resent-reply-to", "for-approval", "for-handling", "for-comment", "apparently-to",
	"errors-to", "delivered-to", "return-receipt-to", "x-admin", "read-receipt-to",
	"x-confirm-reading-to", "return-receipt-requested",
	"registered-mail-reply-requested-by", "mail-followup-to", "mail-reply-to",
	"abuse-reports-to", "x-complaints-to", "x-report-abuse-to"
};

static bool tst_address_registered(struct sieve_validator *validator,
				   struct sieve_command_registration *cmd_reg)
{
	// The option codes are the SIEVE_AM_OPT_ ones, not the SIEVE_MATCH_OPT_ ones of the header
	// test, because here an address part can stand among the optional operands too.
	sieve_comparators_link_tag(validator, cmd_reg, SIEVE_AM_OPT_COMPARATOR);
	sieve_address_parts_link_tags(validator, cmd_reg, SIEVE_AM_OPT_ADDRESS_PART);
	sieve_match_types_link_tags(validator, cmd_reg, SIEVE_AM_OPT_MATCH_TYPE);
	return true;
}

static bool tst_address_header_is_allowed(const char *name)
{
	for (const char *allowed : tst_address_allowed_headers) {
		if (strcasecmp(name, allowed) == 0)
			return true;
	}
	return false;
}

// Called for the items of the header list: 1 accepts an item, 0 rejects it after an error at the
// item's own source line.
static int tst_address_header_check(void *context, struct sieve_ast_argument *item)
{
	struct sieve_validator *validator = (struct sieve_validator *)context;

	// Names built at run time cannot be checked here.
	if (item->argument != &string_argument)
		return 1;

	const char *name = str_c(item->_value.str);

	if (tst_address_header_is_allowed(name))
		return 1;
	sieve_validator_error(validator, item->source_line,
			      "specified header '%s' is not allowed for the address test",
			      str_sanitize(name, TST_ADDRESS_HEADER_NAME_MAX));
	return 0;
}

static bool tst_address_validate(struct sieve_validator *validator,
				 struct sieve_command_context *cmd)
{
	// The map below gets item by address and may change it, so arg keeps hold of the header list,
	// whose next argument is the key list.
	struct sieve_ast_argument *arg = cmd->first_positional;
	struct sieve_ast_argument *item = arg;

	// Type check and activation come first; the name check that follows relies on having a string
	// list and looks at the argument type of its items.
	if (!sieve_validate_string_list_positional(validator, cmd, arg, "header list", 1))
		return false;
	// An empty list maps to 0 without a failing item.
	if (sieve_ast_stringlist_map(&item, validator, tst_address_header_check) <= 0 &&
	    item != NULL)
		return false;
	// The comparator given here is the default for a test without a comparator tag and has to stay
	// the same as the one execution starts with.
	return sieve_match_key_list_validate(validator, cmd, arg->next, 2,
					     &i_ascii_casemap_comparator);
}

static bool tst_address_generate(const struct sieve_codegen_env *cgenv,
				 struct sieve_command_context *cmd)
{
	return sieve_generate_test_operation(cgenv, cmd, &tst_address_operation);
}

const struct sieve_command tst_address = {
	.identifier = "address",
	.type = SCT_TEST,
	.positional_arguments = 2,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.registered = tst_address_registered,
	.validate = tst_address_validate,
	.generate = tst_address_generate
};

/* Execution */

static int tst_address_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
					 const struct sieve_runtime_env *renv,
					 sieve_size_t *address)
{
	// Defaults for the tags that the script left out; an optional operand in the code replaces the
	// matching one.
	const struct sieve_comparator *cmp = &i_ascii_casemap_comparator;
	const struct sieve_match_type *mtch = &is_match_type;
	const struct sieve_address_part *addrp = &all_address_part;

	// The optional operands precede the two lists in the code, so they must be read before
	// sieve_match_headers_execute reads the lists.
	if (!sieve_addrmatch_default_get_optionals(renv, address, &addrp, &mtch, &cmp))
		return -1;
	return sieve_match_headers_execute(renv, address, mtch, cmp, addrp);
}

static bool tst_address_operation_dump(const struct sieve_operation *op ATTR_UNUSED,
				       const struct sieve_dumptime_env *denv,
				       sieve_size_t *address)
{
	sieve_code_dumpf(denv, "ADDRESS");
	sieve_code_descend(denv);
	// Operands are dumped in the order execution reads them, and the chain stops at the first one
	// that cannot be decoded.
	return sieve_addrmatch_default_dump_optionals(denv, address) &&
		sieve_opr_stringlist_dump(denv, address, "header list") &&
		sieve_opr_stringlist_dump(denv, address, "key list");
}

const struct sieve_operation tst_address_operation = {
	.mnemonic = "ADDRESS",
	.extension = NULL,
	.code = SIEVE_OPERATION_ADDRESS,
	.dump = tst_address_operation_dump,
	.execute = tst_address_operation_execute
};
