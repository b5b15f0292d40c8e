// The dump text of a binary, for the Sieve fuzz targets that compare dumps.
// The dump's own result is not checked; the main program must be active afterwards.
#ifndef FUZZ_SIEVE_DUMP_H
#define FUZZ_SIEVE_DUMP_H

#include "lib.h"
#include "fuzz-common.h"
#include "ostream.h"
#include "sieve-binary.h"
#include "sieve-binary-dumper.h"

#include <sys/mman.h>

#include <string>

static inline std::string fuzz_sieve_dump(struct sieve_binary *sbin, bool *ok_r)
{
	int fd = memfd_create("fuzz-dump", 0);

	check(fd != -1);

	struct ostream *output = o_stream_create_fd(fd, 0, false);
	struct sieve_binary_dumper *dumper = sieve_binary_dumper_create(sbin);

	*ok_r = sieve_binary_dumper_run(dumper, output);
	sieve_binary_dumper_free(&dumper);
	check(o_stream_flush(output) > 0);
	o_stream_destroy(&output);
	check(sbin->active_block == SBIN_SYSBLOCK_MAIN_PROGRAM);

	std::string text;
	char buf[4096];
	ssize_t n;
	off_t pos = 0;

	while ((n = pread(fd, buf, sizeof(buf), pos)) > 0) {
		text.append(buf, (size_t)n);
		pos += n;
	}
	close(fd);
	return text;
}

#endif
