// Validation of the relation that follows :value or :count, which replaces the tag's match type
// by the concrete one; the concrete match types and their operand. Bad relations are reported
// through the validator.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
#include "sieve-ast.h"
#include "sieve-code.h"
#include "sieve-validator.h"
#include "ext-relational.h"
#include "ext-relational-common.h"

#include <cstring>

// Turns a tag such as :value "gt" into one of twelve concrete match types. The two types defined
// first carry only a validate hook; it reads the relation string and swaps the context's match
// type for an entry of the table. From then on the object code alone carries both the kind of
// match and the relation, and the matchers recover the relation from it and apply it to a
// comparator's result. The codes, the table order and the order of the relation names must
// therefore stay in step.
const struct sieve_match_type value_match_type = {
	.object = { "value", &rel_match_type_operand, 0 },
	.is_iterative = true,
	.allow_key_extract = true,
	.validate = mcht_relational_validate
};

const struct sieve_match_type count_match_type = {
	.object = { "count", &rel_match_type_operand, 1 },
	.is_iterative = false,
	.allow_key_extract = false,
	.validate = mcht_relational_validate
};

#define REL_VALUE_MATCH_TYPE(name, code) { \
	.object = { "value-" name, &rel_match_type_operand, (code) }, \
	.is_iterative = true, \
	.allow_key_extract = true, \
	.match = mcht_value_match \
}

// The offset puts these codes after the six :value ones, so "ge" with code 1 becomes 7. Unlike the
// :value types these need init and deinit hooks, because the comparison can only happen once all
// values are counted.
#define REL_COUNT_MATCH_TYPE(name, code) { \
	.object = { "count-" name, &rel_match_type_operand, REL_MATCH_COUNT + (code) }, \
	.is_iterative = false, \
	.allow_key_extract = false, \
	.match_init = mcht_count_match_init, \
	.match = mcht_count_match, \
	.match_deinit = mcht_count_match_deinit \
}

static const struct sieve_match_type rel_match_value_gt = REL_VALUE_MATCH_TYPE("gt", 0);
static const struct sieve_match_type rel_match_value_ge = REL_VALUE_MATCH_TYPE("ge", 1);
static const struct sieve_match_type rel_match_value_lt = REL_VALUE_MATCH_TYPE("lt", 2);
static const struct sieve_match_type rel_match_value_le = REL_VALUE_MATCH_TYPE("le", 3);
static const struct sieve_match_type rel_match_value_eq = REL_VALUE_MATCH_TYPE("eq", 4);
static const struct sieve_match_type rel_match_value_ne = REL_VALUE_MATCH_TYPE("ne", 5);
static const struct sieve_match_type rel_match_count_gt = REL_COUNT_MATCH_TYPE("gt", 0);
static const struct sieve_match_type rel_match_count_ge = REL_COUNT_MATCH_TYPE("ge", 1);
static const struct sieve_match_type rel_match_count_lt = REL_COUNT_MATCH_TYPE("lt", 2);
static const struct sieve_match_type rel_match_count_le = REL_COUNT_MATCH_TYPE("le", 3);
static const struct sieve_match_type rel_match_count_eq = REL_COUNT_MATCH_TYPE("eq", 4);
static const struct sieve_match_type rel_match_count_ne = REL_COUNT_MATCH_TYPE("ne", 5);

// Each entry must sit at the index equal to its object code: count-lt has code 6 + 2 = 8 and is
// the ninth entry.
const struct sieve_match_type *const rel_match_types[2 * REL_MATCH_COUNT] = {
	&rel_match_value_gt, &rel_match_value_ge, &rel_match_value_lt,
	&rel_match_value_le, &rel_match_value_eq, &rel_match_value_ne,
	&rel_match_count_gt, &rel_match_count_ge, &rel_match_count_lt,
	&rel_match_count_le, &rel_match_count_eq, &rel_match_count_ne
};

static const struct sieve_extension_obj_registry ext_match_types =
	SIEVE_EXT_DEFINE_OBJECTS(rel_match_types);

const struct sieve_operand rel_match_type_operand = {
	.name = "relational match",
	.extension = &relational_extension,
	.code = 0,
	.opr_class = &sieve_match_type_operand_class,
	.interface = &ext_match_types
};

// In code order.
static const char *const relation_names[REL_MATCH_COUNT] = {
	"gt", "ge", "lt", "le", "eq", "ne"
};

// On failure an error is reported and both *arg and ctx stay unchanged; on success the relation
// argument is taken out of the list and *arg moves on to what follows it.
bool mcht_relational_validate(struct sieve_validator *validator, struct sieve_ast_argument **arg,
			      struct sieve_match_type_context *ctx)
{
	struct sieve_ast_argument *rel_arg = *arg;
	const char *mt_name = ctx->match_type->object.identifier;

	// With no argument left after the tag there is no line to report but that of the tag itself.
	if (rel_arg == NULL || rel_arg->type != SAAT_STRING) {
		sieve_validator_error(validator, rel_arg == NULL ?
				      ctx->match_type_arg->source_line : rel_arg->source_line,
				      "the :%s match-type requires a constant string argument being "
				      "one of \"gt\", \"ge\", \"lt\", \"le\", \"eq\" or \"ne\", "
				      "but %s was found", mt_name,
				      sieve_ast_argument_type_name(rel_arg == NULL ? SAAT_NONE :
								   rel_arg->type));
		return false;
	}

	string_t *text = rel_arg->_value.str;
	unsigned int rel = REL_MATCH_COUNT;

	// The length test keeps memcmp within the text and rejects longer strings that merely begin
	// with a relation, such as "gte". When nothing matches, rel keeps its starting value, which
	// marks failure.
	for (unsigned int i = 0; i < REL_MATCH_COUNT && str_len(text) == 2; i++) {
		if (memcmp(str_data(text), relation_names[i], 2) == 0)
			rel = i;
	}
	if (rel == REL_MATCH_COUNT) {
		sieve_validator_error(validator, rel_arg->source_line,
				      "the :%s match-type requires a constant string argument being "
				      "one of \"gt\", \"ge\", \"lt\", \"le\", \"eq\" or \"ne\", "
				      "but \"%s\" was found", mt_name, str_sanitize(str_c(text), 32));
		return false;
	}

	*arg = sieve_ast_arguments_detach(rel_arg, 1);
	ctx->ctx_data = (void *)(uintptr_t)rel;
	// The generic type's code, 0 for :value and 1 for :count, picks the half of the table: :count
	// "ge" gives 1 * 6 + 1 = 7, the count-ge type. The old match type is read here before it is
	// overwritten.
	ctx->match_type = rel_match_types[ctx->match_type->object.code * REL_MATCH_COUNT + rel];
	return true;
}

bool mcht_relational_holds(enum relational_match rel, int cmp_result)
{
	switch (rel) {
	case REL_MATCH_GREATER:
		return cmp_result > 0;
	case REL_MATCH_GREATER_EQUAL:
		return cmp_result >= 0;
	case REL_MATCH_LESS:
		return cmp_result < 0;
	case REL_MATCH_LESS_EQUAL:
		return cmp_result <= 0;
	case REL_MATCH_EQUAL:
		return cmp_result == 0;
	case REL_MATCH_NOT_EQUAL:
		return cmp_result != 0;
	// This is the number of relations and not a relation itself, so it ends in i_unreached; the
	// modulo in mcht_relational_of cannot produce it.
	case REL_MATCH_COUNT:
		break;
	}
	i_unreached();
}

enum relational_match mcht_relational_of(const struct sieve_match_type *mt)
{
	// Both halves of the table reduce to the same relation: 1 (value-ge) and 7 (count-ge) both
	// give 1.
	return (enum relational_match)(mt->object.code % REL_MATCH_COUNT);
}
