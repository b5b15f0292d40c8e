// The callbacks that the command-line driver hands the engine through the script environment:
// outgoing messages are printed to standard output between "START MESSAGE:" and "END MESSAGE"
// lines, and duplicate tracking only logs (nothing counts as seen). None of them fails.
#ifndef SIEVE_TOOL_CALLBACKS_H
#define SIEVE_TOOL_CALLBACKS_H

#include <cstddef>
#include <ctime>

struct ostream;

// *output_r is standard output until sieve_smtp_close; the handle is NULL.
void *sieve_smtp_open(const char *destination, const char *return_path,
		      struct ostream **output_r);
// Ends the message on standard output; true.
bool sieve_smtp_close(void *handle);

// 0: never seen before.
int duplicate_check(const void *id, size_t id_size, const char *user);
void duplicate_mark(const void *id, size_t id_size, const char *user, time_t time);

#endif
