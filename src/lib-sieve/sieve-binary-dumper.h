// The readable dump of a compiled binary: its extension list, the blocks extensions dump
// themselves and then the main program through the code dumper.
// Output goes to the caller's stream; a binary that cannot be dumped makes the run false.
#ifndef SIEVE_BINARY_DUMPER_H
#define SIEVE_BINARY_DUMPER_H

#include "sieve-common.h"
#include "mempool.h"
#include "macros.h"

struct ostream;
struct sieve_binary;
struct sieve_binary_dumper;
struct sieve_code_dumper;

// Handed to every dump function.
struct sieve_dumptime_env {
	struct sieve_binary_dumper *dumper;
	// Set while code is being dumped.
	struct sieve_code_dumper *cdumper;
	// Referenced by the binary dumper.
	struct sieve_binary *sbin;
	struct ostream *stream;
};

struct sieve_binary_dumper {
	pool_t pool;
	struct sieve_dumptime_env dumpenv;
};

struct sieve_binary_dumper *sieve_binary_dumper_create(struct sieve_binary *sbin);
// Releases the binary; clears the pointer.
void sieve_binary_dumper_free(struct sieve_binary_dumper **dumper);
pool_t sieve_binary_dumper_pool(struct sieve_binary_dumper *dumper);
// false when an extension's dump or the activation of the main program fails.
bool sieve_binary_dumper_run(struct sieve_binary_dumper *dumper, struct ostream *stream);

// "\n* <title>:\n\n"
void sieve_binary_dump_sectionf(const struct sieve_dumptime_env *denv, const char *fmt, ...)
	ATTR_FORMAT(2, 3);
// The formatted text unchanged.
void sieve_binary_dumpf(const struct sieve_dumptime_env *denv, const char *fmt, ...)
	ATTR_FORMAT(2, 3);

#endif
