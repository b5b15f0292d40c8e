// The string-class operands of the variables extension: a variable (scope byte and index), a
// match value (index) and a substituted string (its elements in text order). A variable reads
// as its stored string itself; the others read as data-stack strings cut to 4096 bytes. An
// operand that cannot be read or names no storage gives false (a corrupt binary).
#include "lib.h"
#include "str.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-code-dumper.h"
#include "sieve-interpreter.h"
#include "sieve-extensions.h"
#include "sieve-match-types.h"
#include "ext-variables-common.h"

#include <climits>

/* Variable */

void ext_variables_opr_variable_emit(struct sieve_binary *sbin, const struct sieve_variable *var)
{
	(void)sieve_operand_emit_code(sbin, &variable_operand);
	// A single 0 byte marks the main scope. Real extensions are emitted with offset 1, which keeps
	// their codes clear of that 0; _read_variable has to use the same offset.
	if (var->ext == NULL)
		(void)sieve_binary_emit_byte(sbin, 0);
	else
		(void)sieve_binary_emit_extension(sbin, var->ext, 1);
	(void)sieve_binary_emit_integer(sbin, var->index);
}

// Reads back what ext_variables_opr_variable_emit wrote after the operand code: the scope, then
// the index. *ext_r is NULL for the main scope. The index is still unchecked, so callers that use
// it at run time must test its range.
static bool _read_variable(struct sieve_binary *sbin, sieve_size_t *address,
			   const struct sieve_extension **ext_r, sieve_number_t *index_r)
{
	unsigned int code = 1;

	return sieve_binary_read_extension(sbin, address, &code, ext_r) &&
		sieve_binary_read_integer(sbin, address, index_r);
}

static bool opr_variable_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address,
			      const char *field_name)
{
	const struct sieve_extension *ext;
	sieve_number_t index;

	if (!_read_variable(denv->sbin, address, &ext, &index))
		return false;

	const char *identifier = ext_variables_dump_get_identifier(denv, ext, (unsigned int)index);
	const char *prefix = field_name == NULL ? "" : t_strconcat(field_name, ": ", NULL);

	// A missing name does not stop the dump; the index printed beside it still identifies the
	// variable.
	if (identifier == NULL)
		identifier = "??";
	if (ext == NULL) {
		sieve_code_dumpf(denv, "%sVAR ${%s} (%ld)", prefix, identifier, (long)index);
	} else {
		sieve_code_dumpf(denv, "%sVAR [%s] ${%s} (%ld)", prefix, ext->name, identifier,
				 (long)index);
	}
	return true;
}

// Turns the operand's scope and index into a storage and a slot known to exist. The outputs are
// set only on success, but the address has already moved past whatever was read.
static bool _variable_read(const struct sieve_runtime_env *renv, sieve_size_t *address,
			   struct sieve_variable_storage **storage_r, unsigned int *index_r)
{
	const struct sieve_extension *ext;
	sieve_number_t index;

	if (!_read_variable(renv->sbin, address, &ext, &index))
		return false;

	struct sieve_variable_storage *storage = sieve_ext_variables_get_storage(renv->interp, ext);
	string_t *value;

	// The range test comes before the cast, because 4294967296 would otherwise be narrowed to
	// index 0 and name a different variable. The value fetched here is dropped; the call serves to
	// reject an index beyond the storage.
	if (storage == NULL || index > UINT_MAX ||
	    !sieve_variable_get(storage, (unsigned int)index, &value))
		return false;
	*storage_r = storage;
	*index_r = (unsigned int)index;
	return true;
}

static bool opr_variable_read_value(const struct sieve_runtime_env *renv, sieve_size_t *address,
				    string_t **str_r)
{
	struct sieve_variable_storage *storage;
	unsigned int index;

	if (!_variable_read(renv, address, &storage, &index))
		return false;
	// With a NULL str_r the operand is checked and skipped. Otherwise a slot that was never
	// assigned gets an empty string, so the caller receives no NULL value. The result is the
	// slot's own string, not a copy: changing it changes the variable.
	return str_r == NULL || sieve_variable_get_modifiable(storage, index, str_r);
}

static const struct sieve_opr_string_interface variable_interface = {
	.dump = opr_variable_dump,
	.read = opr_variable_read_value
};

const struct sieve_operand variable_operand = {
	.name = "variable",
	.extension = &variables_extension,
	.code = EXT_VARIABLES_OPERAND_VARIABLE,
	.opr_class = &string_class,
	.interface = &variable_interface
};

// For callers that have already read the operand code, so *address must point at the scope byte.
// Any other operand, NULL included, gives false and leaves the address where it was.
bool sieve_variable_operand_read_data(const struct sieve_runtime_env *renv,
				      const struct sieve_operand *operand, sieve_size_t *address,
				      struct sieve_variable_storage **storage_r,
				      unsigned int *index_r)
{
	return operand == &variable_operand &&
		_variable_read(renv, address, storage_r, index_r);
}

bool sieve_variable_operand_read(const struct sieve_runtime_env *renv, sieve_size_t *address,
				 struct sieve_variable_storage **storage_r, unsigned int *index_r)
{
	const struct sieve_operand *operand = sieve_operand_read(renv->sbin, address);

	return sieve_variable_operand_read_data(renv, operand, address, storage_r, index_r);
}

/* Match value */

void ext_variables_opr_match_value_emit(struct sieve_binary *sbin, unsigned int index)
{
	(void)sieve_operand_emit_code(sbin, &match_value_operand);
	(void)sieve_binary_emit_integer(sbin, index);
}

static bool opr_match_value_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address,
				 const char *field_name)
{
	sieve_number_t index;

	if (!sieve_binary_read_integer(denv->sbin, address, &index))
		return false;
	if (field_name != NULL)
		sieve_code_dumpf(denv, "%s: MATCHVAL %lu", field_name, (unsigned long)index);
	else
		sieve_code_dumpf(denv, "MATCHVAL %lu", (unsigned long)index);
	return true;
}

// Copies the match value to the data stack, so the caller can alter the result without touching
// the stored match values. A value that is not set reads as an empty string and still gives true.
static bool opr_match_value_read(const struct sieve_runtime_env *renv, sieve_size_t *address,
				 string_t **str_r)
{
	sieve_number_t index;

	if (!sieve_binary_read_integer(renv->sbin, address, &index))
		return false;
	// The index has been consumed by now, so a caller that only skips the operand is left at the
	// next one.
	if (str_r == NULL)
		return true;

	string_t *value = NULL;

	// An index above 32 is not looked up and reads as empty; it is not treated as corrupt. The
	// test also keeps a large number from being narrowed by the cast to a valid index.
	if (index <= SIEVE_VARIABLES_MAX_MATCH_INDEX)
		sieve_match_values_get(renv->interp, (unsigned int)index, &value);
	*str_r = t_str_new(value == NULL ? 1 : str_len(value) + 1);
	if (value != NULL) {
		size_t len = str_len(value);

		// Appended by length, so NUL bytes inside the value are kept.
		buffer_append(*str_r, str_data(value),
			      len > SIEVE_VARIABLES_MAX_VARIABLE_SIZE ?
			      SIEVE_VARIABLES_MAX_VARIABLE_SIZE : len);
	}
	return true;
}

static const struct sieve_opr_string_interface match_value_interface = {
	.dump = opr_match_value_dump,
	.read = opr_match_value_read
};

const struct sieve_operand match_value_operand = {
	.name = "match-value",
	.extension = &variables_extension,
	.code = EXT_VARIABLES_OPERAND_MATCH_VALUE,
	.opr_class = &string_class,
	.interface = &match_value_interface
};

/* Variable string */

void ext_variables_opr_variable_string_emit(struct sieve_binary *sbin, unsigned int count)
{
	(void)sieve_operand_emit_code(sbin, &variable_string_operand);
	(void)sieve_binary_emit_integer(sbin, count);
}

static bool opr_variable_string_dump(const struct sieve_dumptime_env *denv,
				     sieve_size_t *address, const char *field_name)
{
	sieve_number_t count;

	if (!sieve_binary_read_integer(denv->sbin, address, &count))
		return false;
	if (field_name != NULL)
		sieve_code_dumpf(denv, "%s: VARSTR [%ld]:", field_name, (long)count);
	else
		sieve_code_dumpf(denv, "VARSTR [%ld]:", (long)count);

	bool result = true;

	sieve_code_descend(denv);
	// The elements follow the count as complete string operands of their own, and each dump moves
	// the address to the next. The first failure ends the loop, and the indentation is restored
	// either way.
	for (sieve_number_t i = 0; result && i < count; i++)
		result = sieve_opr_string_dump(denv, address, NULL);
	sieve_code_ascend(denv);
	return result;
}

// Joins the elements into one new string. Every element has to be read even if its text is not
// needed, since only reading it moves the address to whatever follows this operand.
static bool opr_variable_string_read(const struct sieve_runtime_env *renv,
				     sieve_size_t *address, string_t **str_r)
{
	sieve_number_t count;

	if (!sieve_binary_read_integer(renv->sbin, address, &count))
		return false;

	string_t *result = str_r == NULL ? NULL : t_str_new(128);

	for (sieve_number_t i = 0; i < count; i++) {
		string_t *elem;
		// False once the result is full or when the caller passed no str_r; the element is then
		// read with NULL, which skips it. With elements of 4000, 200 and 10 bytes, the second
		// brings the result to 4200, which is cut to 4096, and the third is only skipped.
		bool wanted = result != NULL && str_len(result) < SIEVE_VARIABLES_MAX_VARIABLE_SIZE;

		if (!sieve_opr_string_read(renv, address, wanted ? &elem : NULL))
			return false;
		if (!wanted)
			continue;
		buffer_append(result, str_data(elem), str_len(elem));
		if (str_len(result) > SIEVE_VARIABLES_MAX_VARIABLE_SIZE)
			str_truncate(result, SIEVE_VARIABLES_MAX_VARIABLE_SIZE);
	}
	// Set only after all elements were read, so a failure leaves the caller's pointer untouched.
	if (str_r != NULL)
		*str_r = result;
	return true;
}

static const struct sieve_opr_string_interface variable_string_interface = {
	.dump = opr_variable_string_dump,
	.read = opr_variable_string_read
};

const struct sieve_operand variable_string_operand = {
	.name = "variable-string",
	.extension = &variables_extension,
	.code = EXT_VARIABLES_OPERAND_VARIABLE_STRING,
	.opr_class = &string_class,
	.interface = &variable_string_interface
};
