// Opens arbitrary bytes as a compiled Sieve binary. Opening must end with a binary or NULL, never a
// crash or a read outside the file; a binary that opens and loads must dump, leaving its main
// program active, and must save to a file that opens again with the same dump.
#include "lib.h"
#include "fuzz-common.h"
#include "ostream.h"
#include "str.h"
#include "sieve-extensions.h"
#include "sieve-binary.h"
#include "sieve-binary-dumper.h"
#include "fuzz-sieve-dump.h"

#include <cstdint>
#include <string>

// The binary file is unlinked at once and reached through its descriptor, so that nothing is
// left behind however the fuzzer ends.
static char binary_path[64];
static int binary_fd = -1;
static std::string save_path;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	char tmpl[] = "/tmp/fuzz-sieve-binary.XXXXXX";

	lib_init();
	i_set_error_handler(fuzz_log_discard);
	check(sieve_extensions_init(NULL));
	binary_fd = mkstemp(tmpl);
	check(binary_fd != -1 && unlink(tmpl) == 0);
	snprintf(binary_path, sizeof(binary_path), "/proc/self/fd/%d", binary_fd);
	save_path = fuzz_temp_dir("fuzz-sieve-binary-save") + "/saved.svbin";
	return 0;
}

static std::string dump(struct sieve_binary *sbin)
{
	bool ok;

	return fuzz_sieve_dump(sbin, &ok);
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
				std::string loaded = dump(sbin);

				check(sieve_binary_save(sbin, save_path.c_str()));
				sieve_binary_unref(&sbin);
				sbin = sieve_binary_open(save_path.c_str(), NULL);
				check(sbin != NULL && sieve_binary_load(sbin));
				check(dump(sbin) == loaded);
				check(unlink(save_path.c_str()) == 0);
			}
			sieve_binary_unref(&sbin);
			check(sbin == NULL);
		}
	} T_END;
	return 0;
}
