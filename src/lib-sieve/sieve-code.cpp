// The byte-code vocabulary: core tables, codes of operations and operands, the number, string and
// string-list operands, optional operands, source lines and the jump operations. Readers and
// dumpers return false or NULL for code that is missing or names nothing; they never log.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "str-sanitize.h"
#include "sieve-extensions.h"
#include "sieve-binary.h"
#include "sieve-dump.h"
#include "sieve-interpreter.h"
#include "sieve-code.h"
#include "sieve-comparators.h"
#include "sieve-match-types.h"
#include "sieve-address-parts.h"

// Longer strings are cut in dumps and shown without the closing quote.
#define SIEVE_DUMP_STRING_MAX 80

/* Operand classes and the basic operands */

const struct sieve_operand_class number_class = { "number" };
// Classes are compared by address, not by name, so an operand belongs to a class only by pointing
// to this very object.
const struct sieve_operand_class string_class = { "string" };
const struct sieve_operand_class stringlist_class = { "string-list" };

// Like the other basic dump and read functions, this starts at the value: the caller has already
// read the operand code.
static bool opr_number_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address,
			    const char *field_name)
{
	sieve_number_t number = 0;

	if (!sieve_binary_read_integer(denv->sbin, address, &number))
		return false;
	if (field_name != NULL)
		sieve_code_dumpf(denv, "%s: NUM %llu", field_name, (unsigned long long)number);
	else
		sieve_code_dumpf(denv, "NUM %llu", (unsigned long long)number);
	return true;
}

static bool opr_string_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address,
			    const char *field_name)
{
	string_t *str;

	if (!sieve_binary_read_string(denv->sbin, address, &str))
		return false;

	// The string is a view over the binary's bytes, so the copy is bounded by its length and gets
	// the terminator that str_sanitize needs. The length printed is the full one, even when the
	// text is cut.
	size_t len = str_len(str);
	const char *text = str_sanitize(t_strndup(str_data(str), len), SIEVE_DUMP_STRING_MAX);
	// 80 bytes still get the closing quote, 81 do not.
	const char *end_quote = len > SIEVE_DUMP_STRING_MAX ? "" : "\"";

	if (field_name != NULL)
		sieve_code_dumpf(denv, "%s: STR[%ld] \"%s%s", field_name, (long)len, text, end_quote);
	else
		sieve_code_dumpf(denv, "STR[%ld] \"%s%s", (long)len, text, end_quote);
	return true;
}

static bool opr_stringlist_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address,
				const char *field_name)
{
	// The end offset counts from the offset field itself, so its address is kept before the read
	// moves on. A field at 0x20 holding 0x1a puts the end of the list at 0x3a.
	sieve_size_t offset_address = *address;
	int end_offset;
	sieve_number_t length;

	// A negative offset would put the end before the list. The checks run in stored order: the
	// length follows the offset field.
	if (!sieve_binary_read_offset(denv->sbin, address, &end_offset) || end_offset < 0 ||
	    !sieve_binary_read_integer(denv->sbin, address, &length))
		return false;

	// Added in 64 bits, because a 32-bit sum could wrap to a small address and pass the
	// comparisons below.
	uint64_t end = (uint64_t)offset_address + (unsigned int)end_offset;

	if (field_name != NULL)
		sieve_code_dumpf(denv, "%s: STRLIST [%u] (end: %08llx)", field_name, length,
				 (unsigned long long)end);
	else
		sieve_code_dumpf(denv, "STRLIST [%u] (end: %08llx)", length,
				 (unsigned long long)end);

	bool result = true;

	sieve_code_descend(denv);
	for (sieve_number_t i = 0; i < length && result; i++) {
		// Each item has to start before the end and finish no later than it, so a wrong length
		// cannot carry the dump into the code behind the list.
		result = *address < end && sieve_opr_string_dump(denv, address, NULL) &&
			*address <= end;
	}
	// The loop stops through result instead of returning, so the depth is restored after a bad
	// item too.
	sieve_code_ascend(denv);
	// Items that stop short of the end are also corrupt: the interpreter would skip to the end
	// address, and the dump must agree with it.
	return result && *address == end;
}

static bool opr_number_read(const struct sieve_runtime_env *renv, sieve_size_t *address,
			    sieve_number_t *number_r)
{
	return sieve_binary_read_integer(renv->sbin, address, number_r);
}

static bool opr_string_read(const struct sieve_runtime_env *renv, sieve_size_t *address,
			    string_t **str_r)
{
	return sieve_binary_read_string(renv->sbin, address, str_r);
}

// The items are skipped here and read later through the reader.
static struct sieve_coded_stringlist *opr_stringlist_read(const struct sieve_runtime_env *renv,
							  sieve_size_t *address)
{
	// Kept because the end offset is relative to this field, as in opr_stringlist_dump.
	sieve_size_t offset_address = *address;
	int end_offset;
	sieve_number_t length;

	if (!sieve_binary_read_offset(renv->sbin, address, &end_offset) || end_offset < 0 ||
	    !sieve_binary_read_integer(renv->sbin, address, &length))
		return NULL;

	uint64_t end = (uint64_t)offset_address + (unsigned int)end_offset;

	// The end may not lie past the code, nor inside the offset and length fields just read. An end
	// equal to *address is accepted, as for an empty list.
	if (end > sieve_binary_get_code_size(renv->sbin) || end < *address)
		return NULL;

	// Allocated on the data stack, so the list is valid only until the caller's data-stack frame
	// ends.
	struct sieve_coded_stringlist *strlist = t_new(struct sieve_coded_stringlist, 1);

	strlist->runenv = renv;
	// Points to the operand code of the first item, which is where
	// sieve_coded_stringlist_next_item begins reading.
	strlist->start_address = *address;
	strlist->current_offset = *address;
	strlist->end_address = (sieve_size_t)end;
	// The length is stored as read, not checked against the items; next_item holds every item to
	// end_address.
	strlist->length = length;
	strlist->index = 0;
	*address = (sieve_size_t)end;
	return strlist;
}

static const struct sieve_opr_number_interface number_interface = {
	.dump = opr_number_dump,
	.read = opr_number_read
};

static const struct sieve_opr_string_interface string_interface = {
	.dump = opr_string_dump,
	.read = opr_string_read
};

static const struct sieve_opr_stringlist_interface stringlist_interface = {
	.dump = opr_stringlist_dump,
	.read = opr_stringlist_read
};

// A NULL extension marks a core operand, whose code is emitted as one byte and is its index in
// sieve_operands.
const struct sieve_operand number_operand = {
	.name = "@number",
	.extension = NULL,
	.code = SIEVE_OPERAND_NUMBER,
	.opr_class = &number_class,
	.interface = &number_interface
};

const struct sieve_operand string_operand = {
	.name = "@string",
	.extension = NULL,
	.code = SIEVE_OPERAND_STRING,
	.opr_class = &string_class,
	.interface = &string_interface
};

const struct sieve_operand stringlist_operand = {
	.name = "@string-list",
	.extension = NULL,
	.code = SIEVE_OPERAND_STRING_LIST,
	.opr_class = &stringlist_class,
	.interface = &stringlist_interface
};

// Indexed by operand code, so the order must match the codes. Slot 0 is empty, which makes byte 0
// read as no operand.
const struct sieve_operand *const sieve_operands[] = {
	NULL, &number_operand, &string_operand, &stringlist_operand, &comparator_operand,
	&match_type_operand, &address_part_operand
};
const unsigned int sieve_operand_count = N_ELEMENTS(sieve_operands);
// Extension operands are coded from SIEVE_OPERAND_CUSTOM upwards. The table must end exactly
// there: a longer one would have core codes read as extensions, a shorter one would leave codes
// without a slot.
static_assert(N_ELEMENTS(sieve_operands) == SIEVE_OPERAND_CUSTOM);

/* Jumps */

static bool opc_jmp_dump(const struct sieve_operation *op, const struct sieve_dumptime_env *denv,
			 sieve_size_t *address)
{
	// A jump is relative to its own offset field, not to the operation code before it.
	sieve_size_t offset_address = *address;
	int offset;

	if (!sieve_binary_read_offset(denv->sbin, address, &offset))
		return false;
	// The cast makes a negative offset wrap around in 32 bits, which subtracts it: a field at 0x40
	// with offset -16 shows 00000030.
	sieve_code_dumpf(denv, "%s %d [%08x]", op->mnemonic, offset,
			 (unsigned int)(offset_address + (sieve_size_t)offset));
	return true;
}

// The address is unused: the offset behind the operation code is not read here but left to the
// interpreter, which is told only that the jump is to be taken.
static int opc_jmp_execute(const struct sieve_operation *op ATTR_UNUSED,
			   const struct sieve_runtime_env *renv,
			   sieve_size_t *address ATTR_UNUSED)
{
	sieve_runtime_trace(renv, "JMP");
	return sieve_interpreter_program_jump(renv->interp, true);
}

// Jumps when the latest test result equals the sense.
static int opc_jmpcond_execute(const struct sieve_operation *op,
			       const struct sieve_runtime_env *renv, bool sense)
{
	bool result = sieve_interpreter_get_test_result(renv->interp);

	sieve_runtime_trace(renv, "%s (%s)", op->mnemonic, result ? "true" : "false");
	// The interpreter is called for a jump that is not taken as well. JMPFALSE after a true test
	// passes false, after a false test it passes true.
	return sieve_interpreter_program_jump(renv->interp, result == sense);
}

static int opc_jmptrue_execute(const struct sieve_operation *op,
			       const struct sieve_runtime_env *renv,
			       sieve_size_t *address ATTR_UNUSED)
{
	return opc_jmpcond_execute(op, renv, true);
}

static int opc_jmpfalse_execute(const struct sieve_operation *op,
				const struct sieve_runtime_env *renv,
				sieve_size_t *address ATTR_UNUSED)
{
	return opc_jmpcond_execute(op, renv, false);
}

const struct sieve_operation sieve_jmp_operation = {
	.mnemonic = "JMP",
	.extension = NULL,
	.code = SIEVE_OPERATION_JMP,
	.dump = opc_jmp_dump,
	.execute = opc_jmp_execute
};

const struct sieve_operation sieve_jmptrue_operation = {
	.mnemonic = "JMPTRUE",
	.extension = NULL,
	.code = SIEVE_OPERATION_JMPTRUE,
	.dump = opc_jmp_dump,
	.execute = opc_jmptrue_execute
};

const struct sieve_operation sieve_jmpfalse_operation = {
	.mnemonic = "JMPFALSE",
	.extension = NULL,
	.code = SIEVE_OPERATION_JMPFALSE,
	.dump = opc_jmp_dump,
	.execute = opc_jmpfalse_execute
};

// Indexed by operation code, as sieve_operands is by operand code. A new core operation needs its
// code, its slot here and a higher SIEVE_OPERATION_CUSTOM together.
const struct sieve_operation *const sieve_operations[] = {
	NULL,
	&sieve_jmp_operation,
	&sieve_jmptrue_operation,
	&sieve_jmpfalse_operation,
	&cmd_stop_operation,
	&cmd_keep_operation,
	&cmd_discard_operation,
	&cmd_redirect_operation,
	&tst_address_operation,
	&tst_header_operation,
	&tst_exists_operation,
	&tst_size_over_operation,
	&tst_size_under_operation
};
const unsigned int sieve_operation_count = N_ELEMENTS(sieve_operations);
// The 13 entries fix the base for extension operations at 13; binaries store these bytes, so
// moving the base changes what existing code means.
static_assert(N_ELEMENTS(sieve_operations) == SIEVE_OPERATION_CUSTOM);

/* Codes */

static sieve_size_t sieve_code_emit(struct sieve_binary *sbin, const struct sieve_extension *ext,
				    const struct sieve_extension_obj_registry *reg,
				    unsigned int base, unsigned int code)
{
	// A core code is a single byte; reg and base play no part, and the callers pass a NULL
	// registry.
	if (ext == NULL)
		return sieve_binary_emit_byte(sbin, (unsigned char)code);

	// An extension takes the base plus its index in this binary, then its object code if its
	// registry holds more than one. With index 2 the first byte is 13 + 2 = 15 for an operation
	// and 7 + 2 = 9 for an operand.
	sieve_size_t address = sieve_binary_emit_extension(sbin, ext, base);

	sieve_binary_emit_extension_object(sbin, reg, code);
	return address;
}

// The registry's address is taken only when there is an extension, since core operations have none
// to take it from.
sieve_size_t sieve_operation_emit_code(struct sieve_binary *sbin,
				       const struct sieve_operation *op)
{
	return sieve_code_emit(sbin, op->extension,
			       op->extension == NULL ? NULL : &op->extension->operations,
			       SIEVE_OPERATION_CUSTOM, op->code);
}

sieve_size_t sieve_operand_emit_code(struct sieve_binary *sbin, const struct sieve_operand *opr)
{
	return sieve_code_emit(sbin, opr->extension,
			       opr->extension == NULL ? NULL : &opr->extension->operands,
			       SIEVE_OPERAND_CUSTOM, opr->code);
}

// The core definition, or that of the extension the byte names; NULL when there is none.
static const void *sieve_code_read(struct sieve_binary *sbin, sieve_size_t *address,
				   unsigned int base, const void *const *core,
				   unsigned int core_count, bool operations)
{
	// Holds the base going in and the byte read coming out, as sieve_binary_read_extension
	// expects.
	unsigned int code = base;
	const struct sieve_extension *ext;

	if (!sieve_binary_read_extension(sbin, address, &code, &ext))
		return NULL;
	// The byte was below the base, so it indexes the core table directly; an empty slot gives NULL
	// like an unknown code.
	if (ext == NULL)
		return code < core_count ? core[code] : NULL;
	// The registry has to be the one the code was emitted with: operations and operands of one
	// extension are numbered separately.
	return sieve_binary_read_extension_object(sbin, address, operations ? &ext->operations :
						  &ext->operands);
}

// On NULL, *address may already have moved past the byte that was read, so it cannot be used to
// tell where the bad code began.
const struct sieve_operation *sieve_operation_read(struct sieve_binary *sbin,
						   sieve_size_t *address)
{
	return (const struct sieve_operation *)
		sieve_code_read(sbin, address, SIEVE_OPERATION_CUSTOM,
				(const void *const *)sieve_operations, sieve_operation_count, true);
}

const struct sieve_operand *sieve_operand_read(struct sieve_binary *sbin, sieve_size_t *address)
{
	return (const struct sieve_operand *)
		sieve_code_read(sbin, address, SIEVE_OPERAND_CUSTOM,
				(const void *const *)sieve_operands, sieve_operand_count, false);
}

bool sieve_operand_optional_present(struct sieve_binary *sbin, sieve_size_t *address)
{
	// Reads through a copy: without the marker, this byte belongs to whatever follows the action,
	// and *address has to stay on it. Running out of code also counts as no marker.
	sieve_size_t next = *address;
	unsigned int byte;

	if (!sieve_binary_read_byte(sbin, &next, &byte) || byte != SIEVE_OPERAND_OPTIONAL)
		return false;
	*address = next;
	return true;
}

// Code 0 ends the optional operands. It is stored on failure too, so a loop that tests only the
// code still stops, but only the return value tells a proper end from missing data.
bool sieve_operand_optional_read(struct sieve_binary *sbin, sieve_size_t *address,
				 int *id_code)
{
	if (sieve_binary_read_code(sbin, address, id_code))
		return true;
	*id_code = 0;
	return false;
}

/* Emitting operands */

sieve_size_t sieve_opr_number_emit(struct sieve_binary *sbin, sieve_number_t number)
{
	// The address returned is that of the operand code, not of the value behind it, so
	// sieve_opr_number_read can start from it.
	sieve_size_t address = sieve_operand_emit_code(sbin, &number_operand);

	(void)sieve_binary_emit_integer(sbin, number);
	return address;
}

sieve_size_t sieve_opr_string_emit(struct sieve_binary *sbin, const string_t *str)
{
	sieve_size_t address = sieve_operand_emit_code(sbin, &string_operand);

	(void)sieve_binary_emit_string(sbin, str);
	return address;
}

// The line number is a bare integer without an operand code, so nothing in the code identifies it;
// it must be read or dumped at the very position where it was emitted.
sieve_size_t sieve_code_source_line_emit(struct sieve_binary *sbin, unsigned int source_line)
{
	return sieve_binary_emit_integer(sbin, source_line);
}

// Writes operand code, end offset, length and then the items. The offset is 0 until
// sieve_opr_stringlist_emit_end fills it in. listlen must equal the number of items emitted
// afterwards, as nothing here counts them.
void sieve_opr_stringlist_emit_start(struct sieve_binary *sbin, unsigned int listlen,
				     void **context)
{
	// The context is only the address of the offset field. It is on the data stack, so start and
	// end have to be called within the same data-stack frame.
	sieve_size_t *end_offset = t_new(sieve_size_t, 1);

	(void)sieve_operand_emit_code(sbin, &stringlist_operand);
	*end_offset = sieve_binary_emit_offset(sbin, 0);
	(void)sieve_binary_emit_integer(sbin, listlen);
	*context = end_offset;
}

// Every item is a complete string operand including its code, which is why the readers can go
// through a list with sieve_opr_string_read.
void sieve_opr_stringlist_emit_item(struct sieve_binary *sbin, void *context ATTR_UNUSED,
				    const string_t *item)
{
	(void)sieve_opr_string_emit(sbin, item);
}

void sieve_opr_stringlist_emit_end(struct sieve_binary *sbin, void *context)
{
	// The distance is measured to the current end of the block, so this must come directly after
	// the last item, with the same block active. A field at 0x21 and a block end of 0x3b store
	// 0x1a.
	sieve_binary_resolve_offset(sbin, *(sieve_size_t *)context);
}

/* Dumping operands */

// The operand's interface when it is of the class and has the slot asked for.
template <typename I, typename F>
static const I *sieve_operand_interface(const struct sieve_operand *operand,
					const struct sieve_operand_class *opr_class,
					F I::*slot)
{
	// NULL is accepted so that callers can pass on the result of sieve_operand_read unchecked; an
	// unreadable code then fails like one of the wrong class.
	if (operand == NULL || operand->opr_class != opr_class)
		return NULL;

	// The operand does not record the type of its interface. The cast relies on the class: an
	// operand of number_class, for example, must point to a sieve_opr_number_interface.
	const I *intf = (const I *)operand->interface;

	// The slot is the function the caller is about to call, so an interface that can be read but
	// not dumped is refused only for dumping.
	return intf == NULL || intf->*slot == NULL ? NULL : intf;
}

// The _data variants start behind the operand code and take the operand already read, for callers
// that had to look at the code first.
bool sieve_opr_number_dump_data(const struct sieve_dumptime_env *denv,
				const struct sieve_operand *operand, sieve_size_t *address,
				const char *field_name)
{
	const struct sieve_opr_number_interface *intf =
		sieve_operand_interface(operand, &number_class,
					&sieve_opr_number_interface::dump);

	return intf != NULL && intf->dump(denv, address, field_name);
}

bool sieve_opr_string_dump_data(const struct sieve_dumptime_env *denv,
				const struct sieve_operand *operand, sieve_size_t *address,
				const char *field_name)
{
	const struct sieve_opr_string_interface *intf =
		sieve_operand_interface(operand, &string_class,
					&sieve_opr_string_interface::dump);

	return intf != NULL && intf->dump(denv, address, field_name);
}

bool sieve_opr_stringlist_dump_data(const struct sieve_dumptime_env *denv,
				    const struct sieve_operand *operand, sieve_size_t *address,
				    const char *field_name)
{
	const struct sieve_opr_stringlist_interface *intf =
		sieve_operand_interface(operand, &stringlist_class,
					&sieve_opr_stringlist_interface::dump);

	// A string-list operand that fails to dump is final; the string fallback is tried only for
	// another kind of operand, when nothing has been read beyond the code.
	if (intf != NULL)
		return intf->dump(denv, address, field_name);
	// A single string stands for a list of one.
	return sieve_opr_string_dump_data(denv, operand, address, field_name);
}

// Marks the operand's address and reads its code.
static const struct sieve_operand *sieve_opr_dump_start(const struct sieve_dumptime_env *denv,
							sieve_size_t *address)
{
	// Marked before the code is read, as reading moves *address on.
	sieve_code_mark_specific(denv, *address);
	return sieve_operand_read(denv->sbin, address);
}

bool sieve_opr_number_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address,
			   const char *field_name)
{
	const struct sieve_operand *operand = sieve_opr_dump_start(denv, address);

	return sieve_opr_number_dump_data(denv, operand, address, field_name);
}

// literal_r tells the core string operand from others of the same class, which an extension may
// supply. It is set even when the dump then fails.
bool sieve_opr_string_dump_ex(const struct sieve_dumptime_env *denv, sieve_size_t *address,
			      const char *field_name, bool *literal_r)
{
	const struct sieve_operand *operand = sieve_opr_dump_start(denv, address);

	*literal_r = operand == &string_operand;
	return sieve_opr_string_dump_data(denv, operand, address, field_name);
}

bool sieve_opr_string_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address,
			   const char *field_name)
{
	bool literal;

	return sieve_opr_string_dump_ex(denv, address, field_name, &literal);
}

bool sieve_opr_stringlist_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address,
			       const char *field_name)
{
	const struct sieve_operand *operand = sieve_opr_dump_start(denv, address);

	return sieve_opr_stringlist_dump_data(denv, operand, address, field_name);
}

bool sieve_code_source_line_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address)
{
	sieve_number_t line;

	sieve_code_mark_specific(denv, *address);
	// No operand code is expected here, matching sieve_code_source_line_emit.
	if (!sieve_binary_read_integer(denv->sbin, address, &line))
		return false;
	sieve_code_dumpf(denv, "(source line: %lu)", (unsigned long)line);
	return true;
}

/* Reading operands */

bool sieve_opr_number_read_data(const struct sieve_runtime_env *renv,
				const struct sieve_operand *operand, sieve_size_t *address,
				sieve_number_t *number_r)
{
	const struct sieve_opr_number_interface *intf =
		sieve_operand_interface(operand, &number_class,
					&sieve_opr_number_interface::read);

	return intf != NULL && intf->read(renv, address, number_r);
}

// The basic string operand accepts a NULL str_r and then only skips the string, which the
// string-list fallback uses; another operand of this class has to accept it too.
bool sieve_opr_string_read_data(const struct sieve_runtime_env *renv,
				const struct sieve_operand *operand, sieve_size_t *address,
				string_t **str_r)
{
	const struct sieve_opr_string_interface *intf =
		sieve_operand_interface(operand, &string_class,
					&sieve_opr_string_interface::read);

	return intf != NULL && intf->read(renv, address, str_r);
}

// op_address is the address of the operand code, which the caller has already read past. It
// matters only for a single string; a real list finds its start itself.
struct sieve_coded_stringlist *
sieve_opr_stringlist_read_data(const struct sieve_runtime_env *renv,
			       const struct sieve_operand *operand, sieve_size_t op_address,
			       sieve_size_t *address)
{
	const struct sieve_opr_stringlist_interface *intf =
		sieve_operand_interface(operand, &stringlist_class,
					&sieve_opr_stringlist_interface::read);

	if (intf != NULL)
		return intf->read(renv, address);

	// A single string stands for a list of one that starts at its own operand code.
	if (!sieve_opr_string_read_data(renv, operand, address, NULL))
		return NULL;

	struct sieve_coded_stringlist *strlist = t_new(struct sieve_coded_stringlist, 1);

	strlist->runenv = renv;
	// next_item reads an operand code before each string, so the list must start at the code and
	// not at the value. A string operand from 0x30 up to 0x3a becomes a list with start 0x30, end
	// 0x3a and length 1.
	strlist->start_address = op_address;
	strlist->current_offset = op_address;
	// The skipping read above has left *address just behind the string, which is exactly where
	// this list ends.
	strlist->end_address = *address;
	strlist->length = 1;
	strlist->index = 0;
	return strlist;
}

bool sieve_opr_number_read(const struct sieve_runtime_env *renv, sieve_size_t *address,
			   sieve_number_t *number_r)
{
	const struct sieve_operand *operand = sieve_operand_read(renv->sbin, address);

	return sieve_opr_number_read_data(renv, operand, address, number_r);
}

// The reading counterpart of sieve_opr_string_dump_ex: the operand is compared by address, and
// literal_r is set whether or not the read succeeds.
bool sieve_opr_string_read_ex(const struct sieve_runtime_env *renv, sieve_size_t *address,
			      string_t **str_r, bool *literal_r)
{
	const struct sieve_operand *operand = sieve_operand_read(renv->sbin, address);

	*literal_r = operand == &string_operand;
	return sieve_opr_string_read_data(renv, operand, address, str_r);
}

bool sieve_opr_string_read(const struct sieve_runtime_env *renv, sieve_size_t *address,
			   string_t **str_r)
{
	bool literal;

	return sieve_opr_string_read_ex(renv, address, str_r, &literal);
}

struct sieve_coded_stringlist *sieve_opr_stringlist_read(const struct sieve_runtime_env *renv,
							 sieve_size_t *address)
{
	// Saved before the operand code is read, since a single string has to be read again from here.
	sieve_size_t op_address = *address;
	const struct sieve_operand *operand = sieve_operand_read(renv->sbin, address);

	return sieve_opr_stringlist_read_data(renv, operand, op_address, address);
}

bool sieve_code_source_line_read(const struct sieve_runtime_env *renv, sieve_size_t *address,
				 unsigned int *source_line_r)
{
	sieve_number_t line;

	// On failure source_line_r is left as it was.
	if (!sieve_binary_read_integer(renv->sbin, address, &line))
		return false;
	*source_line_r = line;
	return true;
}

/* Coded string lists */

bool sieve_coded_stringlist_next_item(struct sieve_coded_stringlist *strlist, string_t **str_r)
{
	*str_r = NULL;
	// The end of the list is true with a NULL item, corrupt code is false with a NULL item;
	// callers have to look at both.
	if (strlist->index >= strlist->length)
		return true;

	// Works on a copy, so a failed read leaves the list on the bad item instead of somewhere
	// inside it.
	sieve_size_t address = strlist->current_offset;

	// An item must lie within the list.
	if (address >= strlist->end_address ||
	    !sieve_opr_string_read(strlist->runenv, &address, str_r) ||
	    address > strlist->end_address) {
		*str_r = NULL;
		return false;
	}
	strlist->current_offset = address;
	strlist->index++;
	return true;
}

// Only the position goes back, so a list can be walked any number of times without decoding its
// header again.
void sieve_coded_stringlist_reset(struct sieve_coded_stringlist *strlist)
{
	strlist->current_offset = strlist->start_address;
	strlist->index = 0;
}

bool sieve_coded_stringlist_read_all(struct sieve_coded_stringlist *strlist, pool_t pool,
				     const char *const **list_r)
{
	ARRAY(const char *) items;
	string_t *item;
	bool result;

	// Starts at the first item wherever the list stood before, and leaves the position after the
	// last item read.
	sieve_coded_stringlist_reset(strlist);
	// One more than the length, for the NULL that closes the list.
	array_create(&items, pool, strlist->length + 1);
	// Ends on corrupt code through result, and on the end of the list through the NULL item.
	while ((result = sieve_coded_stringlist_next_item(strlist, &item)) && item != NULL) {
		// The item is a data-stack string over the binary's bytes, so a list that outlives both
		// needs its own copy in the pool.
		const char *copy = p_strndup(pool, str_data(item), str_len(item));

		array_append(&items, &copy, 1);
	}
	(void)array_append_space(&items);
	*list_r = array_idx(&items, 0);
	// list_r is set on failure too, holding the items before the bad one and the closing NULL; an
	// empty list gives just the NULL.
	return result;
}

// The length stated in the code, not a count of items that were actually read.
unsigned int sieve_coded_stringlist_get_length(struct sieve_coded_stringlist *strlist)
{
	return strlist->length;
}

// The address just behind the list, where reading goes on whether or not the items were visited.
sieve_size_t sieve_coded_stringlist_get_end_address(struct sieve_coded_stringlist *strlist)
{
	return strlist->end_address;
}

// The address of the next item's operand code. It moves only when sieve_coded_stringlist_next_item
// succeeds, and returns to the start on a reset.
sieve_size_t sieve_coded_stringlist_get_current_offset(struct sieve_coded_stringlist *strlist)
{
	return strlist->current_offset;
}
