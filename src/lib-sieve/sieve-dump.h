// What a dump function includes: the dump environment and the binary and code dumpers.
#ifndef SIEVE_DUMP_H
#define SIEVE_DUMP_H

#include "sieve-binary-dumper.h"
#include "sieve-code-dumper.h"

#endif
