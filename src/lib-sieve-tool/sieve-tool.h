// Process setup shared by the command-line tools: library, I/O loop, signals and engine
// initialisation; the user name; opening, compiling and dumping a script's binary; the
// envelope taken from the message's headers. Every failure here is fatal (status 89).
#ifndef SIEVE_TOOL_H
#define SIEVE_TOOL_H

struct mail;
struct sieve_binary;

void sieve_tool_init(void);
void sieve_tool_deinit(void);

// The login name of the effective uid, on the data stack.
const char *sieve_tool_get_user(void);

// The saved binary while up to date, else a fresh compile that is saved beside the script.
struct sieve_binary *sieve_tool_script_open(const char *filename);
// Always compiles, never loads.
struct sieve_binary *sieve_tool_script_compile(const char *filename);
// filename NULL: nothing; "-": standard output.
void sieve_tool_dump_binary_to(struct sieve_binary *sbin, const char *filename);

// Fills whichever of *recipient and *sender is still NULL from the message's headers, else
// with a placeholder address.
void sieve_tool_get_envelope_data(struct mail *mail, const char **recipient,
				  const char **sender);

#endif
