// The modifiers of the set command: an open registry per validator holding the six core
// modifiers, and the operand that writes a modifier into the code. Every core modifier builds
// its result on the data stack and cannot fail.
#include "lib.h"
#include "str.h"
#include "sieve-validator.h"
#include "sieve-code.h"
#include "sieve-extensions.h"
#include "ext-variables-common.h"

// Maps ASCII letters only, whatever the locale. Bytes above 127 pass unchanged, so UTF-8 sequences
// stay intact.
static int _ascii_tolower(int c)
{
	return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

static int _ascii_toupper(int c)
{
	return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// A copy of in with every byte, or only the first, mapped by map; NUL bytes included.
static void _modify_bytes(const string_t *in, string_t **result, int (*map)(int),
			  bool first_only)
{
	size_t len = str_len(in);

	*result = t_str_new(len + 1);
	buffer_append(*result, str_data(in), len);

	// Works on the copy, so the variable or string the input came from is not altered. The result
	// lies on the data stack and must be copied if it is to outlive the current frame.
	unsigned char *data = (unsigned char *)buffer_get_modifiable_data(*result, NULL);

	// With first_only the loop ends after index 0, and empty input skips it altogether. Mapping
	// "hELLO" to upper case this way gives "HELLO", because the rest is not lowered.
	for (size_t i = 0; i < len && (i == 0 || !first_only); i++)
		data[i] = (unsigned char)map(data[i]);
}

static bool mod_lower_modify(const string_t *in, string_t **result)
{
	_modify_bytes(in, result, _ascii_tolower, false);
	return true;
}

static bool mod_upper_modify(const string_t *in, string_t **result)
{
	_modify_bytes(in, result, _ascii_toupper, false);
	return true;
}

static bool mod_lowerfirst_modify(const string_t *in, string_t **result)
{
	_modify_bytes(in, result, _ascii_tolower, true);
	return true;
}

static bool mod_upperfirst_modify(const string_t *in, string_t **result)
{
	_modify_bytes(in, result, _ascii_toupper, true);
	return true;
}

static bool mod_quotewildcard_modify(const string_t *in, string_t **result)
{
	const unsigned char *data = str_data(in);
	size_t len = str_len(in);

	*result = t_str_new(len * 2 + 1);
	for (size_t i = 0; i < len; i++) {
		if (data[i] == '*' || data[i] == '?' || data[i] == '\\')
			str_append_c(*result, '\\');
		str_append_c(*result, data[i]);
	}
	return true;
}

static bool mod_length_modify(const string_t *in, string_t **result)
{
	*result = t_str_new(32);
	// The longest 64-bit number has 20 digits, which fits the initial 32 bytes; an empty string
	// gives "0".
	str_printfa(*result, "%llu", (unsigned long long)str_len(in));
	return true;
}

// The inner braces fill the embedded object with name, operand and code; precedence and function
// follow.
#define CORE_MODIFIER(name, code, prec, fn) \
	{ { name, &modifier_operand, code }, prec, fn }

// The codes 0 to 5 equal the positions in ext_variables_core_modifiers, so both must change
// together. Modifiers of the same kind share a precedence. With the larger number applied first,
// as in the Sieve variables standard, lower (40) before upperfirst (30) turns "jOHN" into "John";
// the other order would end in "john".
static const struct sieve_variables_modifier lower_modifier =
	CORE_MODIFIER("lower", 0, 40, mod_lower_modify);
static const struct sieve_variables_modifier upper_modifier =
	CORE_MODIFIER("upper", 1, 40, mod_upper_modify);
static const struct sieve_variables_modifier lowerfirst_modifier =
	CORE_MODIFIER("lowerfirst", 2, 30, mod_lowerfirst_modify);
static const struct sieve_variables_modifier upperfirst_modifier =
	CORE_MODIFIER("upperfirst", 3, 30, mod_upperfirst_modify);
static const struct sieve_variables_modifier quotewildcard_modifier =
	CORE_MODIFIER("quotewildcard", 4, 20, mod_quotewildcard_modify);
static const struct sieve_variables_modifier length_modifier =
	CORE_MODIFIER("length", 5, 10, mod_length_modify);

static const struct sieve_variables_modifier *const ext_variables_core_modifiers[] = {
	&lower_modifier, &upper_modifier, &lowerfirst_modifier, &upperfirst_modifier,
	&quotewildcard_modifier, &length_modifier
};

static const struct sieve_extension_obj_registry core_modifiers =
	SIEVE_EXT_DEFINE_OBJECTS(ext_variables_core_modifiers);

const struct sieve_operand_class ext_variables_modifier_operand_class = { "modifier" };

// Every core modifier refers to this operand, and its interface leads back to the table of core
// modifiers, which connects the written code with the modifier.
const struct sieve_operand modifier_operand = {
	.name = "modifier",
	.extension = &variables_extension,
	.code = EXT_VARIABLES_OPERAND_MODIFIER,
	.opr_class = &ext_variables_modifier_operand_class,
	.interface = &core_modifiers
};

void ext_variables_register_core_modifiers(struct ext_variables_validator_context *ctx)
{
	// The registry gets the address of the embedded object, not of the modifier;
	// ext_variables_modifier_find() casts it back.
	for (const struct sieve_variables_modifier *modf : ext_variables_core_modifiers)
		sieve_validator_object_registry_add(ctx->modifiers, &modf->object);
}

void sieve_variables_modifier_register(struct sieve_validator *validator,
				       const struct sieve_variables_modifier *modifier)
{
	struct ext_variables_validator_context *ctx = ext_variables_validator_context_get(validator);

	// A validator in which the variables extension is not loaded has no registry, and the call
	// then does nothing.
	if (ctx != NULL)
		sieve_validator_object_registry_add(ctx->modifiers, &modifier->object);
}

const struct sieve_variables_modifier *ext_variables_modifier_find(struct sieve_validator *validator,
								   const char *identifier)
{
	struct ext_variables_validator_context *ctx = ext_variables_validator_context_get(validator);

	// Without the extension there are no modifiers to find, so the caller sees NULL.
	if (ctx == NULL)
		return NULL;
	// The object is the modifier's first member.
	return (const struct sieve_variables_modifier *)
		sieve_validator_object_registry_find(ctx->modifiers, identifier);
}
