// The vacation extension: the command that answers the sender automatically, at most once per
// period and sender, and the action that decides at commit whether to answer and sends the reply.
#ifndef EXT_VACATION_H
#define EXT_VACATION_H

#include "sieve-common.h"
#include "sieve-extensions.h"
#include "sieve-code.h"

struct sieve_command;
struct sieve_action;

// Optional-operand ids of the VACATION operation.
enum ext_vacation_opt_operand {
	OPT_END = 0,
	OPT_DAYS,
	OPT_SUBJECT,
	OPT_FROM,
	OPT_ADDRESSES,
	OPT_MIME
};

// Without :days, a sender is answered once a week.
#define EXT_VACATION_DEFAULT_DAYS 7

extern const struct sieve_extension vacation_extension;
extern const struct sieve_command vacation_command;
extern const struct sieve_operation vacation_operation;
extern const struct sieve_action act_vacation;

// The data of one vacation action, in the result's pool.
struct act_vacation_context {
	const char *reason;
	sieve_number_t days;
	// NULL when not given.
	const char *subject;
	const char *handle;
	bool mime;
	// NULL when not given; otherwise normalized.
	const char *from;
	// NULL-terminated, or NULL.
	const char *const *addresses;
};

#endif
