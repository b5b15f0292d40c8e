// Dumping the byte code of the active block one operation at a time, each line prefixed with
// its code address and indented by nesting depth; every operation's dump function writes here.
// A corrupt program ends the dump with a line saying so; nothing is logged.
#ifndef SIEVE_CODE_DUMPER_H
#define SIEVE_CODE_DUMPER_H

#include "sieve-common.h"
#include "sieve-binary.h"
#include "sieve-binary-dumper.h"
#include "array-decl.h"
#include "macros.h"

struct sieve_operation;
struct sieve_code_dumper;

// Declared by an extension that keeps state in a code dumper.
struct sieve_code_dumper_extension {
	const struct sieve_extension *ext;
	// Called with the context when the dumper is freed; may be NULL.
	void (*free)(struct sieve_code_dumper *dumper, void *context);
};

struct sieve_code_dumper_extension_reg {
	const struct sieve_code_dumper_extension *val_ext;
	void *context;
};

struct sieve_code_dumper {
	pool_t pool;

	// The read position in the active block.
	sieve_size_t pc;
	const struct sieve_operation *operation;
	// Printed at the start of the next line.
	sieve_size_t mark_address;
	unsigned int indent;

	struct sieve_dumptime_env *dumpenv;

	// Indexed by extension id.
	ARRAY(struct sieve_code_dumper_extension_reg) extensions;
};

struct sieve_code_dumper *sieve_code_dumper_create(struct sieve_dumptime_env *denv);
// Calls the extensions' free hooks; clears the pointer.
void sieve_code_dumper_free(struct sieve_code_dumper **dumper);
pool_t sieve_code_dumper_pool(struct sieve_code_dumper *dumper);
// Dumps the active block from address 0.
void sieve_code_dumper_run(struct sieve_code_dumper *dumper);

// One line: "%08llx: " with the mark address, two blanks per indent level, the text, "\n".
void sieve_code_dumpf(const struct sieve_dumptime_env *denv, const char *fmt, ...)
	ATTR_FORMAT(2, 3);

// The mark becomes the current pc.
void sieve_code_mark(const struct sieve_dumptime_env *denv);
void sieve_code_mark_specific(const struct sieve_dumptime_env *denv, sieve_size_t location);
void sieve_code_descend(const struct sieve_dumptime_env *denv);
// Never below 0.
void sieve_code_ascend(const struct sieve_dumptime_env *denv);

// An action's optional operands; false when corrupt.
bool sieve_code_dumper_print_optional_operands(const struct sieve_dumptime_env *denv,
					       sieve_size_t *address);

// Extensions without an id are ignored.
void sieve_dump_extension_register(struct sieve_code_dumper *dumper,
				   const struct sieve_code_dumper_extension *dump_ext,
				   void *context);
// Stores the context with no hooks, replacing an earlier registration.
void sieve_dump_extension_set_context(struct sieve_code_dumper *dumper,
				      const struct sieve_extension *ext, void *context);
// NULL when nothing is stored.
void *sieve_dump_extension_get_context(struct sieve_code_dumper *dumper,
				       const struct sieve_extension *ext);

#endif
