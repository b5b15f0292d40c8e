// The language extensions of the engine, each known by its name and by its id in the registry.
// Only the part of the record that the syntax tree reads is declared so far.
#ifndef SIEVE_EXTENSIONS_H
#define SIEVE_EXTENSIONS_H

#include "sieve-common.h"

struct sieve_extension {
	// The capability name used in require; names that begin with '@' are internal.
	const char *name;
	// The extension's own id variable, set when it is loaded (-1 before);
	// NULL for an extension without hooks.
	int *id;
};

#endif
