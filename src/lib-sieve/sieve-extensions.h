// The language extensions of the engine, each known by its name and by its id in the registry.
// The registry is process-wide, filled once at start-up in a fixed order; a failing load hook is
// logged and leaves the extension registered without an id.
#ifndef SIEVE_EXTENSIONS_H
#define SIEVE_EXTENSIONS_H

#include "sieve-common.h"
#include "sieve-binary.h"

struct sieve_validator;
struct sieve_codegen_env;
struct sieve_runtime_env;
struct sieve_dumptime_env;

// The operations or the operands of an extension: with count 1, objects is the one definition
// itself; with a larger count, an array of pointers to definitions indexed by their code.
struct sieve_extension_obj_registry {
	const void *objects;
	unsigned int count;
};

#define SIEVE_EXT_DEFINE_NO_OBJECTS { NULL, 0 }
#define SIEVE_EXT_DEFINE_OBJECT(obj) { &(obj), 1 }
#define SIEVE_EXT_DEFINE_OBJECTS(objs) { (objs), N_ELEMENTS(objs) }

struct sieve_extension {
	// The capability name used in require; names that begin with '@' are internal.
	const char *name;
	// The extension's own id variable, set when it is loaded (-1 before);
	// NULL for an extension without hooks.
	int *id;

	// Every hook may be NULL; a definition that leaves the rest out has none of them.
	bool (*load)(int ext_id) = NULL;
	bool (*validator_load)(struct sieve_validator *validator) = NULL;
	bool (*generator_load)(const struct sieve_codegen_env *cgenv) = NULL;
	bool (*interpreter_load)(const struct sieve_runtime_env *renv,
				 sieve_size_t *address) = NULL;
	bool (*binary_load)(struct sieve_binary *sbin) = NULL;
	bool (*binary_dump)(const struct sieve_dumptime_env *denv) = NULL;
	bool (*code_dump)(const struct sieve_dumptime_env *denv, sieve_size_t *address) = NULL;

	struct sieve_extension_obj_registry operations = SIEVE_EXT_DEFINE_NO_OBJECTS;
	struct sieve_extension_obj_registry operands = SIEVE_EXT_DEFINE_NO_OBJECTS;
};

// The built-in extensions in registration order; the first
// sieve_preloaded_extensions_count of them are active in every script.
extern const struct sieve_extension *const sieve_core_extensions[];
extern const unsigned int sieve_core_extensions_count;
extern const unsigned int sieve_preloaded_extensions_count;

// The capabilities that exist only so that a script may require them.
extern const struct sieve_extension comparator_i_octet_extension;
extern const struct sieve_extension comparator_i_ascii_casemap_extension;

// sieve_plugins is not used. Registers the built-in extensions; true.
bool sieve_extensions_init(const char *sieve_plugins);
void sieve_extensions_deinit(void);

// Appends ext (its id is its position) and calls its load hook: the id, or -1 when that fails.
int sieve_extension_register(const struct sieve_extension *ext);
// NULL for an unknown name and for internal '@' names.
const struct sieve_extension *sieve_extension_get_by_name(const char *name);
// NULL when id is out of range.
const struct sieve_extension *sieve_extension_get_by_id(int id);
unsigned int sieve_extensions_get_count(void);
// The names of the requirable extensions with an id, in id order, separated by spaces;
// on the data stack.
const char *sieve_extensions_get_string(void);

#endif
