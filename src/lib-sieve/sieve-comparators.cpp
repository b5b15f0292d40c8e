// The comparator family: its preloaded extension and per-compilation registry, the :comparator
// tag, the comparator operand, and the byte steps the core comparators share. Validation
// problems go to the validator; nothing else is reported.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
#include "sieve-extensions.h"
#include "sieve-ast.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-commands.h"
#include "sieve-comparators.h"

// Longer names are cut in messages.
#define SIEVE_COMPARATOR_NAME_MAX 80

/* The family extension */

static int ext_comparators_id = -1;

static bool ext_comparators_load(int ext_id)
{
	// comparator_extension.id points at this variable, so the id given here is what that record
	// shows from now on; until then it reads -1.
	ext_comparators_id = ext_id;
	return true;
}

// Runs for each validator and must come before sieve_comparator_register() and
// sieve_comparator_find(), since both fetch the registry created here by the same key,
// comparator_extension.
static bool ext_comparators_validator_load(struct sieve_validator *validator)
{
	struct sieve_validator_object_registry *regs =
		sieve_validator_object_registry_init(validator, &comparator_extension);

	sieve_validator_object_registry_add(regs, &i_octet_comparator.object);
	sieve_validator_object_registry_add(regs, &i_ascii_casemap_comparator.object);
	return true;
}

const struct sieve_extension comparator_extension = {
	.name = "@comparators",
	.id = &ext_comparators_id,
	.load = ext_comparators_load,
	.validator_load = ext_comparators_validator_load
};

void sieve_comparator_register(struct sieve_validator *validator,
			       const struct sieve_comparator *cmp)
{
	sieve_validator_object_registry_add(
		sieve_validator_object_registry_get(validator, &comparator_extension), &cmp->object);
}

const struct sieve_comparator *sieve_comparator_find(struct sieve_validator *validator,
						     const char *identifier)
{
	// The registry deals in plain objects. The cast works because object is the first member of
	// struct sieve_comparator, so both share one address and NULL stays NULL.
	return (const struct sieve_comparator *)sieve_validator_object_registry_find(
		sieve_validator_object_registry_get(validator, &comparator_extension), identifier);
}

/* The operand */

const struct sieve_operand_class sieve_comparator_operand_class = { "comparator" };

// The same two comparators that ext_comparators_validator_load() adds by name. This table serves
// the operand instead, so a new core comparator belongs in both places.
static const struct sieve_comparator *const core_comparators[] = {
	&i_octet_comparator, &i_ascii_casemap_comparator
};

static const struct sieve_extension_obj_registry core_comparator_registry =
	SIEVE_EXT_DEFINE_OBJECTS(core_comparators);

const struct sieve_operand comparator_operand = {
	.name = "comparator",
	.extension = NULL,
	.code = SIEVE_OPERAND_COMPARATOR,
	.opr_class = &sieve_comparator_operand_class,
	.interface = &core_comparator_registry
};

const struct sieve_comparator *sieve_opr_comparator_read(const struct sieve_runtime_env *renv,
							 sieve_size_t *address)
{
	return (const struct sieve_comparator *)sieve_opr_object_read(
		renv, &sieve_comparator_operand_class, address);
}

bool sieve_opr_comparator_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address)
{
	return sieve_opr_object_dump(denv, &sieve_comparator_operand_class, address, NULL);
}

/* The :comparator tag */

static bool tag_comparator_validate(struct sieve_validator *validator,
				    struct sieve_ast_argument **arg,
				    struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *tag = *arg;
	// The tag and its parameter are neighbours in the argument list: for :comparator "x", *arg is
	// the tag and tag->next the string.
	struct sieve_ast_argument *param = tag->next;

	// A missing parameter has no line of its own, so the error then uses the line of the tag and
	// SAAT_NONE as the type found.
	if (param == NULL || param->type != SAAT_STRING) {
		sieve_validator_error(validator, param == NULL ? tag->source_line :
				      param->source_line,
				      ":comparator tag requires one string argument, but %s was found",
				      sieve_ast_argument_type_name(param == NULL ? SAAT_NONE :
								   param->type));
		return false;
	}
	// Activation has to come first, because the next check reads which implementation the string
	// is bound to.
	if (!sieve_validator_argument_activate(validator, cmd, param, false))
		return false;
	// The name is looked up during validation, so its text must already be final here.
	if (param->argument != &string_argument) {
		sieve_validator_error(validator, param->source_line,
				      "this Sieve implementation currently only supports "
				      "a literal string argument for the :comparator tag");
		return false;
	}

	const char *name = str_c(param->_value.str);
	const struct sieve_comparator *cmp = sieve_comparator_find(validator, name);

	if (cmp == NULL) {
		sieve_validator_error(validator, param->source_line, "unknown comparator '%s'",
				      str_sanitize(name, SIEVE_COMPARATOR_NAME_MAX));
		return false;
	}

	// The tree's pool keeps the context alive as long as the tag that points at it, which carries
	// it from validation to code generation.
	struct sieve_comparator_context *ctx =
		p_new(sieve_ast_pool(tag->ast), struct sieve_comparator_context, 1);

	ctx->command_ctx = cmd;
	ctx->comparator = cmp;
	// Set only after every check has passed, so a non-NULL context marks a validated tag. The
	// parameter then leaves the argument list, as its meaning now lies in the context, while the
	// tag itself stays.
	tag->context = ctx;
	*arg = sieve_ast_arguments_detach(param, 1);
	return true;
}

static bool tag_comparator_generate(const struct sieve_codegen_env *cgenv,
				    struct sieve_ast_argument *arg,
				    struct sieve_command_context *cmd ATTR_UNUSED)
{
	const struct sieve_comparator_context *ctx =
		(const struct sieve_comparator_context *)arg->context;

	if (ctx == NULL)
		return false;
	// Only the comparator object is emitted, not its name; sieve_opr_comparator_read() is the
	// reading side.
	sieve_opr_object_emit(cgenv->sbin, &ctx->comparator->object);
	return true;
}

const struct sieve_argument comparator_tag = {
	.identifier = "comparator",
	.validate = tag_comparator_validate,
	.generate = tag_comparator_generate
};

void sieve_comparators_link_tag(struct sieve_validator *validator,
				struct sieve_command_registration *cmd_reg, int id_code)
{
	sieve_validator_register_tag(validator, cmd_reg, &comparator_tag, id_code);
}

const struct sieve_comparator *sieve_comparator_tag_get(struct sieve_ast_argument *tag)
{
	// The context is untyped, so the test on tag->argument must precede the cast below: only tags
	// bound to comparator_tag carry a sieve_comparator_context.
	if (tag == NULL || tag->type != SAAT_TAG || tag->argument != &comparator_tag ||
	    tag->context == NULL)
		return NULL;
	return ((const struct sieve_comparator_context *)tag->context)->comparator;
}

bool sieve_comparator_tag_is(struct sieve_ast_argument *tag, const struct sieve_comparator *cmp)
{
	const struct sieve_comparator *tag_cmp = sieve_comparator_tag_get(tag);

	// Comparators are compared by address, not by name. A NULL cmp gives false even for a tag
	// without a comparator.
	return tag_cmp != NULL && tag_cmp == cmp;
}

/* Shared steps */

static inline unsigned char ascii_lower(unsigned char c)
{
	// Independent of the locale: 'Q' (81) becomes 81 - 65 + 97 = 113, 'q', while bytes from 128 up
	// pass unchanged.
	return c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : c;
}

bool sieve_comparator_octet_skip(const struct sieve_comparator *cmp ATTR_UNUSED,
				 const char **val, const char *val_end)
{
	if (*val >= val_end)
		return false;
	(*val)++;
	return true;
}

bool sieve_comparator_bytes_match(const char **val, const char *val_end, const char **key,
				  const char *key_end, bool fold)
{
	// The walk uses copies so that a failed match leaves the caller's pointers alone. With fold,
	// key "foo" against "Foobar" succeeds and leaves *val at "bar"; an empty key succeeds without
	// consuming anything.
	const char *vp = *val, *kp = *key;

	while (vp < val_end && kp < key_end) {
		unsigned char v = (unsigned char)*vp, k = (unsigned char)*kp;

		if (fold ? ascii_lower(v) != ascii_lower(k) : v != k)
			break;
		vp++;
		kp++;
	}
	// Key bytes left over mean either a mismatch or a value that ran out, as with key "foo"
	// against "fo".
	if (kp < key_end)
		return false;
	*val = vp;
	*key = kp;
	return true;
}

int sieve_comparator_bytes_compare(const char *val1, size_t val1_size, const char *val2,
				   size_t val2_size, bool fold)
{
	size_t common = I_MIN(val1_size, val2_size);

	for (size_t i = 0; i < common; i++) {
		// Unsigned bytes keep the order the same on every platform; with a signed char, byte 0xC3
		// would sort before 'a'.
		unsigned char c1 = (unsigned char)val1[i], c2 = (unsigned char)val2[i];

		// Folding also affects order: "A" against "_" gives 1, as 'a' (97) is above 95, but -1
		// without fold, as 65 is below it.
		if (fold) {
			// Case-folded comparison ends at a NUL byte, as strncasecmp does.
			c1 = ascii_lower(c1);
			c2 = ascii_lower(c2);
			if (c1 != c2)
				return c1 < c2 ? -1 : 1;
			// Both bytes are NUL here, so later bytes no longer count and the sizes decide: "a\0b"
			// and "a\0c" compare equal with fold.
			if (c1 == '\0')
				break;
		} else if (c1 != c2) {
			return c1 < c2 ? -1 : 1;
		}
	}
	// Without a difference in the common part the shorter value sorts first: "ab" before "abc".
	if (val1_size == val2_size)
		return 0;
	return val1_size < val2_size ? -1 : 1;
}
