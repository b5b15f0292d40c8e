// Opens arbitrary bytes as a compiled Sieve binary. Opening must end with a binary or NULL, never a
// crash or a read outside the file; a binary that opens and loads must dump completely, leaving
// its main program active.
#include "lib.h"
#include "fuzz-common.h"
#include "ostream.h"
#include "sieve-extensions.h"
#include "sieve-binary.h"
#include "sieve-binary-dumper.h"

#include <cstdint>

// The binary file is unlinked at once and reached through its descriptor, so that nothing is
// left behind however the fuzzer ends.
static char binary_path[64];
static int binary_fd = -1;
static struct ostream *dump_output;

static void discard_log(enum log_type, const char *, va_list)
{
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	char tmpl[] = "/tmp/fuzz-sieve-binary.XXXXXX";

	lib_init();
	i_set_error_handler(discard_log);
	check(sieve_extensions_init(NULL));
	binary_fd = mkstemp(tmpl);
	check(binary_fd != -1 && unlink(tmpl) == 0);
	snprintf(binary_path, sizeof(binary_path), "/proc/self/fd/%d", binary_fd);

	int null_fd = open("/dev/null", O_WRONLY);

	check(null_fd != -1);
	dump_output = o_stream_create_fd(null_fd, 0, true);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	check(ftruncate(binary_fd, 0) == 0);
	check(pwrite(binary_fd, data, size, 0) == (ssize_t)size);

	T_BEGIN {
		struct sieve_binary *sbin = sieve_binary_open(binary_path, NULL);

		if (sbin != NULL) {
			check(sbin->active_block == SBIN_SYSBLOCK_MAIN_PROGRAM);
			if (sieve_binary_load(sbin)) {
				struct sieve_binary_dumper *dumper = sieve_binary_dumper_create(sbin);

				(void)sieve_binary_dumper_run(dumper, dump_output);
				sieve_binary_dumper_free(&dumper);
				check(sbin->active_block == SBIN_SYSBLOCK_MAIN_PROGRAM);
			}
			sieve_binary_unref(&sbin);
			check(sbin == NULL);
		}
	} T_END;
	return 0;
}
