// The engine's public face: initialisation, compiling a script, opening one for execution (its
// saved binary while up to date, else a fresh compile that is saved beside the script), dumping,
// executing a binary against one message and test runs that print the actions instead.
// Problems are reported to the caller's error handler; execution ends in one of four codes.
#ifndef SIEVE_H
#define SIEVE_H

#include <cstddef>
#include <ctime>

#include "sieve-common.h"

struct ostream;
struct mail;
struct mail_namespace;
struct mail_storage;

// What the caller tells the engine about the message; read-only to the engine.
struct sieve_message_data {
	struct mail *mail;
	// The envelope sender.
	const char *return_path;
	// The envelope recipient.
	const char *to_address;
	const char *auth_user;
	// The Message-ID header value; may be NULL.
	const char *id;
};

// What the caller tells the engine about its environment; read-only to the engine.
struct sieve_script_env {
	// NULL: there is no mail store and every store fails.
	struct mail_namespace *namespaces;
	// Of the implicit keep; NULL means "INBOX".
	const char *default_mailbox;
	bool mailbox_autocreate;
	bool mailbox_autosubscribe;

	const char *username;
	const char *hostname;
	const char *postmaster_address;

	// Hands out the stream that receives the outgoing message; the result is the handle for
	// smtp_close and may be NULL.
	void *(*smtp_open)(const char *destination, const char *return_path,
			   struct ostream **output_r);
	// true when the message was sent.
	bool (*smtp_close)(void *handle);

	// Non-zero when the identifier was marked before.
	int (*duplicate_check)(const void *id, size_t id_size, const char *user);
	void (*duplicate_mark)(const void *id, size_t id_size, const char *user, time_t time);
};

// Filled by the engine for the caller; cleared at the start of every run.
struct sieve_exec_status {
	// A store committed.
	bool message_saved;
	// A message was sent on.
	bool message_forwarded;
	// A store into the default mailbox was attempted.
	bool tried_default_save;
	// Of the latest store attempt, so that the caller can read its error.
	struct mail_storage *last_storage;
};

enum sieve_execution_exitcode {
	// The script and all its actions succeeded.
	SIEVE_EXEC_OK = 1,
	// The script or an action failed and the implicit keep stored the message.
	SIEVE_EXEC_FAILURE = 0,
	// The binary is corrupt; no keep was attempted.
	SIEVE_EXEC_BIN_CORRUPT = -1,
	// Even the keep failed.
	SIEVE_EXEC_KEEP_FAILED = -2
};

// plugins is not used; false when the extensions cannot be registered.
bool sieve_init(const char *plugins);
void sieve_deinit(void);
// The names of the requirable extensions, separated by spaces; on the data stack.
const char *sieve_get_capabilities(void);

// A new syntax tree reference, or NULL after "parse failed".
struct sieve_ast *sieve_parse(struct sieve_script *script, struct sieve_error_handler *ehandler);
// false after "validation failed".
bool sieve_validate(struct sieve_ast *ast, struct sieve_error_handler *ehandler);
// A new binary, not saved; NULL on failure.
struct sieve_binary *sieve_compile_script(struct sieve_script *script,
					  struct sieve_error_handler *ehandler);
// The script at path, without name; NULL on failure.
struct sieve_binary *sieve_compile(const char *script_path,
				   struct sieve_error_handler *ehandler);
// A binary ready to execute, or NULL. script_name and exists_r may be NULL; with exists_r a
// missing script is no error and gives NULL with *exists_r false.
struct sieve_binary *sieve_open(const char *script_path, const char *script_name,
				struct sieve_error_handler *ehandler, bool *exists_r);
bool sieve_save(struct sieve_binary *sbin, const char *path);
// Releases the caller's reference; the pointer is cleared at the last one.
void sieve_close(struct sieve_binary **sbin);

// false when the binary cannot be dumped.
bool sieve_dump(struct sieve_binary *sbin, struct ostream *stream);

// An execution code (enum sieve_execution_exitcode); trace_stream may be NULL.
int sieve_execute(struct sieve_binary *sbin, const struct sieve_message_data *msgdata,
		  const struct sieve_script_env *senv, struct sieve_exec_status *estatus,
		  struct sieve_error_handler *ehandler, struct ostream *trace_stream);
// Runs without executing the result and prints the collected actions to stream instead:
// 1 or 0 as the print went, else the run's code (nothing printed).
int sieve_test(struct sieve_binary *sbin, const struct sieve_message_data *msgdata,
	       const struct sieve_script_env *senv, struct sieve_exec_status *estatus,
	       struct ostream *stream, struct sieve_error_handler *ehandler,
	       struct ostream *trace_stream);

#endif
