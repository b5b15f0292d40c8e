// Dumping the byte code of the active block: the program header, then one operation at a time,
// each printed by its own dump function through the line functions here.
// A program that cannot be read ends the dump with a line saying so; nothing is logged.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "ostream.h"
#include "sieve-extensions.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-binary-dumper.h"
#include "sieve-code-dumper.h"
#include "sieve-actions.h"

// The dumper is allocated from its own pool, so one unref frees it together with what its users
// allocated there. p_new zeroes it: pc, mark_address and indent start at 0. Setting denv->cdumper
// is what lets the line functions find their address and indent.
struct sieve_code_dumper *sieve_code_dumper_create(struct sieve_dumptime_env *denv)
{
	pool_t pool = pool_alloconly_create("sieve_code_dumper", 4096);
	struct sieve_code_dumper *dumper = p_new(pool, struct sieve_code_dumper, 1);

	dumper->pool = pool;
	dumper->dumpenv = denv;
	// The count is only a size hint; the array starts out empty and grows as extensions store
	// entries.
	array_create(&dumper->extensions, pool, sieve_extensions_get_count());
	denv->cdumper = dumper;
	return dumper;
}

// The hooks run before the pool goes, because the entries, and contexts allocated from the
// dumper's pool, are still needed by them.
void sieve_code_dumper_free(struct sieve_code_dumper **_dumper)
{
	struct sieve_code_dumper *dumper = *_dumper;
	unsigned int count;
	const struct sieve_code_dumper_extension_reg *regs = array_get(&dumper->extensions, &count);

	for (unsigned int i = 0; i < count; i++) {
		// val_ext is NULL for slots filled by sieve_dump_extension_set_context and for ids nobody
		// registered.
		if (regs[i].val_ext != NULL && regs[i].val_ext->free != NULL)
			regs[i].val_ext->free(dumper, regs[i].context);
	}
	// The environment may already point to a newer dumper, which must stay.
	if (dumper->dumpenv->cdumper == dumper)
		dumper->dumpenv->cdumper = NULL;

	// The pool pointer is copied out first: dumper lives inside that pool and may not be touched
	// once it is released.
	pool_t pool = dumper->pool;

	*_dumper = NULL;
	pool_unref(&pool);
}

pool_t sieve_code_dumper_pool(struct sieve_code_dumper *dumper)
{
	return dumper->pool;
}

/* Extension contexts */

static struct sieve_code_dumper_extension_reg *
sieve_dump_extension_reg(struct sieve_code_dumper *dumper, const struct sieve_extension *ext)
{
	// The id is reached through a pointer; without one, or with a negative one, the extension has
	// no slot.
	if (ext->id == NULL || *ext->id < 0)
		return NULL;
	return array_idx_modifiable(&dumper->extensions, (unsigned int)*ext->id);
}

void sieve_dump_extension_register(struct sieve_code_dumper *dumper,
				   const struct sieve_code_dumper_extension *dump_ext,
				   void *context)
{
	struct sieve_code_dumper_extension_reg *reg = sieve_dump_extension_reg(dumper, dump_ext->ext);

	if (reg != NULL) {
		// This overwrites the slot, so the free hook of a replaced registration is not called.
		reg->val_ext = dump_ext;
		reg->context = context;
	}
}

void sieve_dump_extension_set_context(struct sieve_code_dumper *dumper,
				      const struct sieve_extension *ext, void *context)
{
	struct sieve_code_dumper_extension_reg *reg = sieve_dump_extension_reg(dumper, ext);

	if (reg != NULL) {
		// With no val_ext the loop in sieve_code_dumper_free skips the slot, and the context stays
		// its owner's concern.
		reg->val_ext = NULL;
		reg->context = context;
	}
}

void *sieve_dump_extension_get_context(struct sieve_code_dumper *dumper,
				       const struct sieve_extension *ext)
{
	// The count is checked because ids past the last stored one have no element yet.
	if (ext->id == NULL || *ext->id < 0 ||
	    (unsigned int)*ext->id >= array_count(&dumper->extensions))
		return NULL;
	return array_idx(&dumper->extensions, (unsigned int)*ext->id)->context;
}

/* Lines */

void sieve_code_dumpf(const struct sieve_dumptime_env *denv, const char *fmt, ...)
{
	struct sieve_code_dumper *dumper = denv->cdumper;
	va_list args;

	va_start(args, fmt);
	// The line is built on the data stack and released here. With mark 18 and indent 1, "KEEP"
	// prints as "00000012:   KEEP". The mark is left alone, so several lines may share one
	// address.
	T_BEGIN {
		string_t *line = t_str_new(128);

		str_printfa(line, "%08llx: ", (unsigned long long)dumper->mark_address);
		for (unsigned int i = 0; i < dumper->indent; i++)
			str_append(line, "  ");
		str_vprintfa(line, fmt, args);
		str_append_c(line, '\n');
		(void)o_stream_send(denv->stream, str_data(line), str_len(line));
	} T_END;
	va_end(args);
}

void sieve_code_mark(const struct sieve_dumptime_env *denv)
{
	denv->cdumper->mark_address = denv->cdumper->pc;
}

void sieve_code_mark_specific(const struct sieve_dumptime_env *denv, sieve_size_t location)
{
	denv->cdumper->mark_address = location;
}

void sieve_code_descend(const struct sieve_dumptime_env *denv)
{
	denv->cdumper->indent++;
}

void sieve_code_ascend(const struct sieve_dumptime_env *denv)
{
	// indent is unsigned, so decrementing it at 0 would wrap to a huge depth.
	if (denv->cdumper->indent > 0)
		denv->cdumper->indent--;
}

/* Operands */

bool sieve_code_dumper_print_optional_operands(const struct sieve_dumptime_env *denv,
					       sieve_size_t *address)
{
	int id_code;

	// A missing marker is not an error: nothing is consumed and the action simply has no optional
	// operands.
	if (!sieve_operand_optional_present(denv->sbin, address))
		return true;
	for (;;) {
		if (!sieve_operand_optional_read(denv->sbin, address, &id_code))
			return false;
		if (id_code == 0)
			return true;
		// Only a side effect has data dumped here; after another nonzero code the next byte is
		// taken as the next code.
		if (id_code == SIEVE_OPT_SIDE_EFFECT && !sieve_opr_side_effect_dump(denv, address))
			return false;
	}
}

/* Code */

// The program header: the extensions the program uses, each with its own header data.
static bool sieve_code_dumper_print_header(struct sieve_code_dumper *dumper)
{
	const struct sieve_dumptime_env *denv = dumper->dumpenv;
	sieve_number_t count;

	if (!sieve_binary_read_integer(denv->sbin, &dumper->pc, &count))
		return false;

	sieve_code_dumpf(denv, "EXTENSIONS [%d]:", (int)count);
	sieve_code_descend(denv);
	for (sieve_number_t i = 0; i < count; i++) {
		const struct sieve_extension *ext;
		// With base 0 no byte can lie below the base, so a successful read does not give the NULL
		// extension of a core code, and ext can be dereferenced below.
		unsigned int code = 0;

		sieve_code_mark(denv);
		if (!sieve_binary_read_extension(denv->sbin, &dumper->pc, &code, &ext))
			return false;
		sieve_code_dumpf(denv, "%s", ext->name);
		if (ext->code_dump != NULL) {
			sieve_code_descend(denv);
			// The hook must move pc past exactly its own header data, since the next extension
			// index is read from there.
			if (!ext->code_dump(denv, &dumper->pc))
				return false;
			sieve_code_ascend(denv);
		}
	}
	sieve_code_ascend(denv);
	return true;
}

// false when the operation cannot be read or dumped.
static bool sieve_code_dumper_print_operation(struct sieve_code_dumper *dumper)
{
	const struct sieve_dumptime_env *denv = dumper->dumpenv;
	const struct sieve_operation *op;

	// Resetting the depth here keeps an operation that descended without ascending from shifting
	// the ones after it.
	dumper->indent = 0;
	// The mark is set before the read so that the line shows the address of the operation code,
	// not of its operands.
	sieve_code_mark(denv);
	op = sieve_operation_read(denv->sbin, &dumper->pc);
	dumper->operation = op;
	if (op == NULL) {
		sieve_code_dumpf(denv, "Failed to read opcode.");
		return false;
	}
	// The operation reads its operands through pc itself, and must leave it at the start of the
	// next operation.
	if (op->dump != NULL)
		return op->dump(op, denv, &dumper->pc);
	// Without a dump function nothing moves pc past operands, so this path suits operations that
	// consist of their code alone.
	if (op->mnemonic == NULL)
		return false;
	sieve_code_dumpf(denv, "%s", op->mnemonic);
	return true;
}

// Expects the program block to be active already. The header has to be read first, as only its end
// tells where the first operation starts.
void sieve_code_dumper_run(struct sieve_code_dumper *dumper)
{
	const struct sieve_dumptime_env *denv = dumper->dumpenv;

	dumper->pc = 0;
	sieve_code_mark(denv);
	if (!sieve_code_dumper_print_header(dumper)) {
		sieve_code_dumpf(denv, "Binary code header is corrupt.");
		return;
	}
	while (dumper->pc < sieve_binary_get_code_size(denv->sbin)) {
		if (!sieve_code_dumper_print_operation(dumper)) {
			sieve_code_dumpf(denv, "Binary is corrupt.");
			return;
		}
	}
	dumper->indent = 0;
	sieve_code_mark_specific(denv, sieve_binary_get_code_size(denv->sbin));
	sieve_code_dumpf(denv, "[End of code]");
}
