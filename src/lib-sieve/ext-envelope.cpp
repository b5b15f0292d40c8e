// The envelope test: the envelope sender ("from"), recipient ("to") and authenticated user
// ("auth") of the message, matched by comparator, match type and address part against the keys.
// Part names are checked at compile time when written literally; a name built at run time that
// names no part matches nothing. Corrupt code gives -1 with a trace line when tracing.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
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
#include "sieve-address.h"
#include "sieve-address-parts.h"
#include "ext-envelope.h"

// Longer part names are cut in messages.
#define EXT_ENVELOPE_PART_NAME_MAX 64

static int ext_my_id = -1;

extern const struct sieve_operation envelope_operation;

/* Envelope parts */

struct sieve_envelope_part {
	const char *identifier;
	// NULL-terminated, or NULL when the field does not parse.
	const struct sieve_address *const *(*get_addresses)(const struct sieve_runtime_env *renv);
	// NULL-terminated, possibly empty.
	const char *const *(*get_values)(const struct sieve_runtime_env *renv);
};

// The field parsed as an envelope path into a one-element array; NULL when it is absent, does
// not parse, or is a null path where a null path is no address.
static const struct sieve_address *const *
_envelope_path_get_addresses(const char *field, bool null_path_allowed)
{
	if (field == NULL)
		return NULL;

	const struct sieve_address *addr = sieve_address_parse_envelope_path(field);

	if (addr == NULL || (addr->local_part == NULL && !null_path_allowed))
		return NULL;

	const struct sieve_address **addrs = t_new(const struct sieve_address *, 2);

	addrs[0] = addr;
	return addrs;
}

static const char *const *_envelope_field_get_values(const char *field)
{
	const char **values = t_new(const char *, 2);

	values[0] = field;
	return values;
}

static const struct sieve_address *const *
_from_part_get_addresses(const struct sieve_runtime_env *renv)
{
	return _envelope_path_get_addresses(renv->msgdata->return_path, true);
}

static const char *const *_from_part_get_values(const struct sieve_runtime_env *renv)
{
	return _envelope_field_get_values(renv->msgdata->return_path);
}

static const struct sieve_address *const *
_to_part_get_addresses(const struct sieve_runtime_env *renv)
{
	return _envelope_path_get_addresses(renv->msgdata->to_address, false);
}

static const char *const *_to_part_get_values(const struct sieve_runtime_env *renv)
{
	return _envelope_field_get_values(renv->msgdata->to_address);
}

static const char *const *_auth_part_get_values(const struct sieve_runtime_env *renv)
{
	return _envelope_field_get_values(renv->msgdata->auth_user);
}

static const struct sieve_envelope_part _envelope_parts[] = {
	{ "from", _from_part_get_addresses, _from_part_get_values },
	{ "to", _to_part_get_addresses, _to_part_get_values },
	{ "auth", NULL, _auth_part_get_values }
};

static const struct sieve_envelope_part *_envelope_part_find(const char *identifier)
{
	for (const struct sieve_envelope_part &part : _envelope_parts) {
		if (strcasecmp(part.identifier, identifier) == 0)
			return &part;
	}
	return NULL;
}

/* The test */

static bool tst_envelope_registered(struct sieve_validator *validator,
				    struct sieve_command_registration *cmd_reg)
{
	sieve_comparators_link_tag(validator, cmd_reg, SIEVE_AM_OPT_COMPARATOR);
	sieve_address_parts_link_tags(validator, cmd_reg, SIEVE_AM_OPT_ADDRESS_PART);
	sieve_match_types_link_tags(validator, cmd_reg, SIEVE_AM_OPT_MATCH_TYPE);
	return true;
}

// context: the first part found that is no address (a const struct sieve_envelope_part **).
static int _envelope_part_is_supported(void *context, struct sieve_ast_argument *arg)
{
	const struct sieve_envelope_part **not_address =
		(const struct sieve_envelope_part **)context;

	// Names built at run time cannot be checked here.
	if (arg->argument != &string_argument)
		return 1;

	const struct sieve_envelope_part *part = _envelope_part_find(str_c(arg->_value.str));

	if (part == NULL)
		return 0;
	if (part->get_addresses == NULL && *not_address == NULL)
		*not_address = part;
	return 1;
}

static bool tst_envelope_validate(struct sieve_validator *validator,
				  struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *arg = cmd->first_positional;
	struct sieve_ast_argument *item = arg;
	const struct sieve_envelope_part *not_address = NULL;

	if (!sieve_validate_string_list_positional(validator, cmd, arg, "envelope part", 1))
		return false;
	// An empty list maps to 0 without a failing item.
	if (sieve_ast_stringlist_map(&item, &not_address, _envelope_part_is_supported) <= 0 &&
	    item != NULL) {
		sieve_validator_error(validator, item->source_line,
				      "specified envelope part '%s' is not supported by the envelope test",
				      str_sanitize(str_c(item->_value.str),
						   EXT_ENVELOPE_PART_NAME_MAX));
		return false;
	}
	if (not_address != NULL) {
		struct sieve_ast_argument *addrp_arg =
			sieve_command_find_argument(cmd, &address_part_tag);

		if (addrp_arg != NULL) {
			sieve_validator_error(validator, addrp_arg->source_line,
					      "address part ':%s' specified while non-address envelope "
					      "part '%s' is tested with the envelope test",
					      addrp_arg->_value.tag, not_address->identifier);
			return false;
		}
	}
	return sieve_match_key_list_validate(validator, cmd, arg->next, 2,
					     &i_ascii_casemap_comparator);
}

static bool tst_envelope_generate(const struct sieve_codegen_env *cgenv,
				  struct sieve_command_context *cmd)
{
	return sieve_generate_test_operation(cgenv, cmd, &envelope_operation);
}

static const struct sieve_command envelope_test = {
	.identifier = "envelope",
	.type = SCT_TEST,
	.positional_arguments = 2,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.registered = tst_envelope_registered,
	.validate = tst_envelope_validate,
	.generate = tst_envelope_generate
};

/* The operation */

static bool ext_envelope_operation_dump(const struct sieve_operation *op ATTR_UNUSED,
					const struct sieve_dumptime_env *denv,
					sieve_size_t *address)
{
	sieve_code_dumpf(denv, "ENVELOPE");
	sieve_code_descend(denv);
	return sieve_addrmatch_default_dump_optionals(denv, address) &&
		sieve_opr_stringlist_dump(denv, address, "envelope part") &&
		sieve_opr_stringlist_dump(denv, address, "key list");
}

// The part named by the item against the keys, by the address part in context: 1 match, 0 none
// (also for a name that is no part), negative error.
static int _envelope_part_match(const struct sieve_runtime_env *renv,
				struct sieve_match_context *mctx, string_t *name,
				const void *context)
{
	const struct sieve_address_part *addrp = (const struct sieve_address_part *)context;
	const struct sieve_envelope_part *part = _envelope_part_find(str_c(name));

	if (part == NULL)
		return 0;

	const struct sieve_address *const *addrs =
		part->get_addresses == NULL ? NULL : part->get_addresses(renv);

	if (addrs != NULL) {
		for (; *addrs != NULL; addrs++) {
			const char *text = (*addrs)->local_part == NULL ? "" :
				addrp->extract_from == NULL ? NULL : addrp->extract_from(*addrs);

			if (text == NULL)
				continue;

			int ret = sieve_match_value(mctx, text, strlen(text));

			if (ret != 0)
				return ret;
		}
		return 0;
	}
	if (part->get_values == NULL || addrp != &all_address_part)
		return 0;
	for (const char *const *values = part->get_values(renv); *values != NULL; values++) {
		int ret = sieve_match_value(mctx, *values, strlen(*values));

		if (ret != 0)
			return ret;
	}
	return 0;
}

static int ext_envelope_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
					  const struct sieve_runtime_env *renv,
					  sieve_size_t *address)
{
	const struct sieve_comparator *cmp = &i_ascii_casemap_comparator;
	const struct sieve_match_type *mtch = &is_match_type;
	const struct sieve_address_part *addrp = &all_address_part;

	sieve_runtime_trace(renv, "ENVELOPE test");
	if (!sieve_addrmatch_default_get_optionals(renv, address, &addrp, &mtch, &cmp))
		return 0;

	struct sieve_coded_stringlist *env_parts = sieve_opr_stringlist_read(renv, address);

	if (env_parts == NULL) {
		sieve_runtime_trace_error(renv, "invalid envelope-part operand");
		return -1;
	}

	struct sieve_coded_stringlist *key_list = sieve_opr_stringlist_read(renv, address);

	if (key_list == NULL) {
		sieve_runtime_trace_error(renv, "invalid key-list operand");
		return -1;
	}
	return sieve_match_test_execute(renv,
					sieve_match_begin(renv->interp, mtch, cmp, NULL, key_list),
					env_parts, _envelope_part_match, addrp,
					"invalid string-list item");
}

const struct sieve_operation envelope_operation = {
	.mnemonic = "ENVELOPE",
	.extension = &envelope_extension,
	.code = 0,
	.dump = ext_envelope_operation_dump,
	.execute = ext_envelope_operation_execute
};

/* The extension */

static bool ext_envelope_load(int ext_id)
{
	ext_my_id = ext_id;
	return true;
}

static bool ext_envelope_validator_load(struct sieve_validator *validator)
{
	sieve_validator_register_command(validator, &envelope_test);
	return true;
}

const struct sieve_extension envelope_extension = {
	.name = "envelope",
	.id = &ext_my_id,
	.load = ext_envelope_load,
	.validator_load = ext_envelope_validator_load,
	.operations = SIEVE_EXT_DEFINE_OBJECT(envelope_operation)
};
