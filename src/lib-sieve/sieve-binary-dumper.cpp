// The readable dump of a compiled binary: the extensions it uses, the blocks the extensions dump
// themselves, then the main program through a code dumper.
// Nothing is logged; a failing extension dump or a main program that cannot be activated ends
// the run with false after what was written so far.
#include "lib.h"
#include "str.h"
#include "ostream.h"
#include "sieve-extensions.h"
#include "sieve-binary.h"
#include "sieve-code-dumper.h"
#include "sieve-binary-dumper.h"

// The dumper is allocated from its own pool and holds a reference on the binary until it is freed.
// No stream is set yet; sieve_binary_dumper_run supplies it.
struct sieve_binary_dumper *sieve_binary_dumper_create(struct sieve_binary *sbin)
{
	pool_t pool = pool_alloconly_create("sieve_binary_dumper", 4096);
	struct sieve_binary_dumper *dumper = p_new(pool, struct sieve_binary_dumper, 1);

	dumper->pool = pool;
	dumper->dumpenv.dumper = dumper;
	dumper->dumpenv.sbin = sbin;
	sieve_binary_ref(sbin);
	return dumper;
}

void sieve_binary_dumper_free(struct sieve_binary_dumper **_dumper)
{
	struct sieve_binary_dumper *dumper = *_dumper;
	// Copied out because the dumper itself lies in this pool and is gone after the last unref.
	pool_t pool = dumper->pool;

	sieve_binary_unref(&dumper->dumpenv.sbin);
	*_dumper = NULL;
	pool_unref(&pool);
}

pool_t sieve_binary_dumper_pool(struct sieve_binary_dumper *dumper)
{
	return dumper->pool;
}

static void sieve_binary_vdumpf(const struct sieve_dumptime_env *denv, const char *prefix,
				const char *suffix, const char *fmt, va_list args)
	ATTR_FORMAT(4, 0);

static void sieve_binary_vdumpf(const struct sieve_dumptime_env *denv, const char *prefix,
				const char *suffix, const char *fmt, va_list args)
{
	// The formatted text is built on the data stack and released at the end of the block, so a
	// long dump does not pile up memory. The result of sending is discarded, so write errors do
	// not show in the dump's return value.
	T_BEGIN {
		(void)o_stream_send_str(denv->stream,
					t_strconcat(prefix, t_strdup_vprintf(fmt, args), suffix, NULL));
	} T_END;
}

void sieve_binary_dump_sectionf(const struct sieve_dumptime_env *denv, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	// For "Main program" this writes an empty line, "* Main program:" and another empty line.
	sieve_binary_vdumpf(denv, "\n* ", ":\n\n", fmt, args);
	va_end(args);
}

void sieve_binary_dumpf(const struct sieve_dumptime_env *denv, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	sieve_binary_vdumpf(denv, "", "", fmt, args);
	va_end(args);
}

bool sieve_binary_dumper_run(struct sieve_binary_dumper *dumper, struct ostream *stream)
{
	struct sieve_dumptime_env *denv = &dumper->dumpenv;
	struct sieve_binary *sbin = denv->sbin;
	unsigned int count = sieve_binary_extensions_count(sbin);

	// Must be set before the first output, since the print functions and the extensions' dump
	// callbacks write through this environment.
	denv->stream = stream;
	if (count > 0) {
		sieve_binary_dump_sectionf(denv, "Required extensions");
		for (unsigned int i = 0; i < count; i++) {
			const struct sieve_extension *ext =
				sieve_binary_extension_get_by_index(sbin, (int)i);

			// The first number is the position within this binary and the one in parentheses the
			// extension's own id; position 0 with id 5 starts with "  0:" and ends with "(5)".
			sieve_binary_dumpf(denv, "%3d: %s (%d)\n", i, ext->name, *ext->id);
		}
	}
	for (unsigned int i = 0; i < count; i++) {
		const struct sieve_extension *ext = sieve_binary_extension_get_by_index(sbin, (int)i);

		// An extension without a dump callback is passed over; one returning false ends the run
		// before the main program is reached.
		if (ext->binary_dump != NULL && !ext->binary_dump(denv))
			return false;
	}

	sieve_binary_dump_sectionf(denv, "Main program");
	// The heading is already written when activation fails. The main program block has to be
	// active before the code dumper is created and run.
	if (!sieve_binary_block_set_active(sbin, SBIN_SYSBLOCK_MAIN_PROGRAM, NULL))
		return false;

	struct sieve_code_dumper *cdumper = sieve_code_dumper_create(denv);

	sieve_code_dumper_run(cdumper);
	sieve_code_dumper_free(&cdumper);
	sieve_binary_dumpf(denv, "\n");
	return true;
}
