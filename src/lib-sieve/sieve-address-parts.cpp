// The address-part family: its preloaded extension and per-compilation registry, the
// ADDRESS-PART tags, the address-part operand, the optional operands of tests on addresses,
// the core parts and the matching of a header value as an address list. Validation problems go
// to the validator; corrupt code gives false with a trace line when tracing.
#include "lib.h"
#include "str.h"
#include "message-address.h"
#include "sieve-extensions.h"
#include "sieve-ast.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-commands.h"
#include "sieve-dump.h"
#include "sieve-interpreter.h"
#include "sieve-address.h"
#include "sieve-comparators.h"
#include "sieve-match-types.h"
#include "sieve-match.h"
#include "sieve-address-parts.h"

// At most this many addresses of one header value are matched.
#define SIEVE_ADDRESS_MATCH_MAX_ADDRESSES 256

/* The family extension */

static int ext_address_parts_id = -1;

// The extension definition below holds a pointer to ext_address_parts_id, so this assignment is
// what makes the loader's id visible through it; until then it reads -1.
static bool ext_address_parts_load(int ext_id)
{
	ext_address_parts_id = ext_id;
	return true;
}

// Sets up a registry for this validator under the family extension and enters the three core
// parts. Registration and lookup below fetch that same registry, so this hook has to run before
// either of them is used with the validator.
static bool ext_address_parts_validator_load(struct sieve_validator *validator)
{
	struct sieve_validator_object_registry *regs =
		sieve_validator_object_registry_init(validator, &address_part_extension);

	sieve_validator_object_registry_add(regs, &all_address_part.object);
	sieve_validator_object_registry_add(regs, &local_address_part.object);
	sieve_validator_object_registry_add(regs, &domain_address_part.object);
	return true;
}

const struct sieve_extension address_part_extension = {
	.name = "@address-parts",
	.id = &ext_address_parts_id,
	.load = ext_address_parts_load,
	.validator_load = ext_address_parts_validator_load
};

void sieve_address_part_register(struct sieve_validator *validator,
				 const struct sieve_address_part *addrp)
{
	sieve_validator_object_registry_add(
		sieve_validator_object_registry_get(validator, &address_part_extension),
		&addrp->object);
}

const struct sieve_address_part *sieve_address_part_find(struct sieve_validator *validator,
							 const char *identifier)
{
	// The cast back from the object works because object is the first member of struct
	// sieve_address_part. A member placed in front of it would break this and the operand reader
	// below. NULL passes through unchanged.
	return (const struct sieve_address_part *)sieve_validator_object_registry_find(
		sieve_validator_object_registry_get(validator, &address_part_extension),
		identifier);
}

/* The operand */

const struct sieve_operand_class sieve_address_part_operand_class = { "address part" };

// The positions agree with the codes in the objects at the end of the file: all is 0, localpart 1,
// domain 2. A further core part goes last, with code 3, so that both stay in step.
static const struct sieve_address_part *const core_address_parts[] = {
	&all_address_part, &local_address_part, &domain_address_part
};

static const struct sieve_extension_obj_registry core_address_part_registry =
	SIEVE_EXT_DEFINE_OBJECTS(core_address_parts);

// The core parts point back to this operand, and it points to their registry. The reader and the
// dumper below pass the same operand class.
const struct sieve_operand address_part_operand = {
	.name = "address-part",
	.extension = NULL,
	.code = SIEVE_OPERAND_ADDRESS_PART,
	.opr_class = &sieve_address_part_operand_class,
	.interface = &core_address_part_registry
};

const struct sieve_address_part *
sieve_opr_address_part_read(const struct sieve_runtime_env *renv, sieve_size_t *address)
{
	return (const struct sieve_address_part *)sieve_opr_object_read(
		renv, &sieve_address_part_operand_class, address);
}

bool sieve_opr_address_part_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address)
{
	return sieve_opr_object_dump(denv, &sieve_address_part_operand_class, address, NULL);
}

/* The ADDRESS-PART tags */

static bool tag_address_part_is_instance_of(struct sieve_validator *validator,
					    struct sieve_command_context *cmd,
					    struct sieve_ast_argument *arg)
{
	// The tag's own text is the lookup key, so this one tag definition covers the registered
	// parts: the text localpart finds local_address_part.
	const struct sieve_address_part *addrp =
		sieve_address_part_find(validator, arg->_value.tag);

	if (addrp == NULL)
		return false;

	// The context comes from the tree's pool because tag_address_part_generate reads it later
	// through arg->context, after this call has returned.
	struct sieve_address_part_context *ctx =
		p_new(sieve_ast_pool(arg->ast), struct sieve_address_part_context, 1);

	ctx->command_ctx = cmd;
	ctx->address_part = addrp;
	arg->context = ctx;
	return true;
}

static bool tag_address_part_generate(const struct sieve_codegen_env *cgenv,
				      struct sieve_ast_argument *arg,
				      struct sieve_command_context *cmd ATTR_UNUSED)
{
	const struct sieve_address_part_context *ctx =
		(const struct sieve_address_part_context *)arg->context;

	// Without a context no address part was recognised for the argument, so there is no object to
	// emit.
	if (ctx == NULL)
		return false;
	sieve_opr_object_emit(cgenv->sbin, &ctx->address_part->object);
	return true;
}

// Address parts have no parameters: the validator moves on by itself.
const struct sieve_argument address_part_tag = {
	.identifier = "ADDRESS-PART",
	.is_instance_of = tag_address_part_is_instance_of,
	.generate = tag_address_part_generate
};

void sieve_address_parts_link_tags(struct sieve_validator *validator,
				   struct sieve_command_registration *cmd_reg, int id_code)
{
	sieve_validator_register_tag(validator, cmd_reg, &address_part_tag, id_code);
}

/* Optional operands of tests on addresses */

bool sieve_addrmatch_default_get_optionals(const struct sieve_runtime_env *renv,
					   sieve_size_t *address,
					   const struct sieve_address_part **addrp,
					   const struct sieve_match_type **mtch,
					   const struct sieve_comparator **cmp)
{
	// Code without optional operands is valid: the caller's defaults stay as they are.
	if (!sieve_operand_optional_present(renv->sbin, address))
		return true;

	// Reads code and operand pairs up to the end code. The codes 2 and 0, for example, set only
	// *addrp and leave the other two defaults alone. If a code occurs twice, the later operand
	// wins.
	for (;;) {
		int opt_code;

		if (!sieve_operand_optional_read(renv->sbin, address, &opt_code)) {
			sieve_runtime_trace_error(renv, "invalid optional operand");
			return false;
		}
		switch (opt_code) {
		case SIEVE_AM_OPT_END:
			return true;
		case SIEVE_AM_OPT_COMPARATOR:
			*cmp = sieve_opr_comparator_read(renv, address);
			// The caller's pointer has already been overwritten here, so after a false return its
			// default may be NULL and must not be used. The same holds for the two cases below.
			if (*cmp == NULL) {
				sieve_runtime_trace_error(renv, "invalid comparator operand");
				return false;
			}
			break;
		case SIEVE_AM_OPT_ADDRESS_PART:
			*addrp = sieve_opr_address_part_read(renv, address);
			if (*addrp == NULL) {
				sieve_runtime_trace_error(renv, "invalid address part operand");
				return false;
			}
			break;
		case SIEVE_AM_OPT_MATCH_TYPE:
			*mtch = sieve_opr_match_type_read(renv, address);
			if (*mtch == NULL) {
				sieve_runtime_trace_error(renv, "invalid match type operand");
				return false;
			}
			break;
		default:
			// Nothing here knows how to step over the operand of another code, so reading cannot
			// go on.
			sieve_runtime_trace_error(renv, "invalid optional operand");
			return false;
		}
	}
}

// Has to accept the same codes as the reader above, since both walk the same operands and each
// step moves *address to the next one.
bool sieve_addrmatch_default_dump_optionals(const struct sieve_dumptime_env *denv,
					    sieve_size_t *address)
{
	if (!sieve_operand_optional_present(denv->sbin, address))
		return true;

	for (;;) {
		int opt_code;
		bool ok;

		if (!sieve_operand_optional_read(denv->sbin, address, &opt_code))
			return false;
		switch (opt_code) {
		case SIEVE_AM_OPT_END:
			return true;
		case SIEVE_AM_OPT_COMPARATOR:
			ok = sieve_opr_comparator_dump(denv, address);
			break;
		case SIEVE_AM_OPT_ADDRESS_PART:
			ok = sieve_opr_address_part_dump(denv, address);
			break;
		case SIEVE_AM_OPT_MATCH_TYPE:
			ok = sieve_opr_match_type_dump(denv, address);
			break;
		default:
			ok = false;
			break;
		}
		if (!ok)
			return false;
	}
}

/* Matching a header value */

int sieve_address_match(const struct sieve_address_part *addrp,
			struct sieve_match_context *mctx, const char *data)
{
	// Declared outside the data stack frame, because the parsed list and the extracted strings are
	// gone after T_END and only this number is kept.
	int result = 0;

	// The list is judged as a whole before anything is matched: one address with bad syntax keeps
	// the good ones from being matched singly. A value that yields no address at all takes the
	// same path, so only the "all" part can match it.
	T_BEGIN {
		struct message_address *addrs =
			message_address_parse(pool_datastack_create(), (const unsigned char *)data,
					      strlen(data), SIEVE_ADDRESS_MATCH_MAX_ADDRESSES,
					      false);
		bool valid = addrs != NULL;

		for (struct message_address *aitem = addrs; aitem != NULL && valid;
		     aitem = aitem->next)
			valid = !aitem->invalid_syntax;

		if (valid) {
			// Stops at the first result other than 0, so neither a match nor a negative error is
			// overwritten by a later address.
			for (struct message_address *aitem = addrs; aitem != NULL && result == 0;
			     aitem = aitem->next) {
				struct sieve_address address = { aitem->mailbox, aitem->domain };
				const char *part = addrp->extract_from == NULL ? NULL :
					addrp->extract_from(&address);

				// NULL skips the address, whereas an empty string is still handed to the matcher.
				if (part != NULL)
					result = sieve_match_value(mctx, part, strlen(part));
			}
		} else if (addrp == &all_address_part) {
			// A malformed list is matched as raw text, and only as a whole.
			result = sieve_match_value(mctx, data, strlen(data));
		}
	} T_END;
	return result;
}

/* The core address parts */

static const char *addrp_all_extract_from(const struct sieve_address *address)
{
	// An empty string rather than NULL, so an entry without a local part is still matched here,
	// while "localpart" skips it.
	if (address->local_part == NULL)
		return "";
	// The @ stays when the domain is missing, so a lone local part john is matched as "john@".
	if (address->domain == NULL)
		return t_strconcat(address->local_part, "@", NULL);
	return t_strconcat(address->local_part, "@", address->domain, NULL);
}

// Returns the address's own pointer without a copy; a missing local part is NULL, which makes the
// matching loop skip the address.
static const char *addrp_localpart_extract_from(const struct sieve_address *address)
{
	return address->local_part;
}

static const char *addrp_domain_extract_from(const struct sieve_address *address)
{
	return address->domain;
}

const struct sieve_address_part all_address_part = {
	.object = { "all", &address_part_operand, 0 },
	.extract_from = addrp_all_extract_from
};

const struct sieve_address_part local_address_part = {
	.object = { "localpart", &address_part_operand, 1 },
	.extract_from = addrp_localpart_extract_from
};

const struct sieve_address_part domain_address_part = {
	.object = { "domain", &address_part_operand, 2 },
	.extract_from = addrp_domain_extract_from
};
