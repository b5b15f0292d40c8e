// The result of a run: the actions that commands add, checked against those already present
// (duplicates merged, conflicts refused, policy limits enforced), with their side effects;
// executed after the run in phases (start, execute, commit or roll back every action), followed
// by the implicit keep when no action cancelled it or when something failed. Test runs print it.
// Problems of actions are reported through the result's error handler ("msgid=..." located).
#ifndef SIEVE_RESULT_H
#define SIEVE_RESULT_H

#include "sieve-common.h"
#include "sieve-actions.h"
#include "array-decl.h"
#include "macros.h"

struct ostream;
struct hash_table;

struct sieve_result_side_effect {
	const struct sieve_side_effect *seffect;
	void *context;
	struct sieve_result_side_effect *prev, *next;
};

// In the result's pool.
struct sieve_side_effects_list {
	struct sieve_result *result;
	struct sieve_result_side_effect *first_effect;
	struct sieve_result_side_effect *last_effect;
};

// One action in the result.
struct sieve_result_action {
	struct sieve_result *result;
	const struct sieve_action *action;
	// The action's data, in the result's pool.
	void *context;
	// Set by start.
	void *tr_context;
	// The outcome of its last start or execute.
	bool success;
	// The script location of the command.
	const char *location;
	// NULL when the action has none.
	struct sieve_side_effects_list *seffects;
	struct sieve_result_action *prev, *next;
};

// The implicit side effects of one action kind.
struct sieve_result_action_context {
	const struct sieve_action *action;
	struct sieve_side_effects_list *seffects;
};

struct sieve_result {
	pool_t pool;
	int refcount;

	// Indexed by extension id.
	ARRAY(void *) ext_contexts;

	struct sieve_error_handler *ehandler;

	// Set when the result is executed.
	struct sieve_action_exec_env action_env;

	unsigned int action_count;
	// Charged by every interpreter that runs for this result (Included scripts included).
	unsigned int work_spent;
	struct sieve_result_action *first_action;
	struct sieve_result_action *last_action;

	// Action kind to its sieve_result_action_context; created on first use.
	struct hash_table *action_contexts;
};

struct sieve_result_print_env {
	struct sieve_result *result;
	struct ostream *stream;
};

struct sieve_result_iterate_context {
	struct sieve_result *result;
	// The next one.
	struct sieve_result_action *action;
};

/* Life */

struct sieve_result *sieve_result_create(struct sieve_error_handler *ehandler);
void sieve_result_ref(struct sieve_result *result);
// Clears the pointer at the last reference only.
void sieve_result_unref(struct sieve_result **result);
pool_t sieve_result_pool(struct sieve_result *result);

// NULL for an extension without id or with nothing stored; set ignores such an extension.
void sieve_result_extension_set_context(struct sieve_result *result,
					const struct sieve_extension *ext, void *context);
void *sieve_result_extension_get_context(struct sieve_result *result,
					 const struct sieve_extension *ext);

/* Side effects */

struct sieve_side_effects_list *sieve_side_effects_list_create(struct sieve_result *result);
// Appends.
void sieve_side_effects_list_add(struct sieve_side_effects_list *list,
				 const struct sieve_side_effect *seffect, void *context);

// Every action of kind to_action added afterwards, and the implicit keep outside rollback,
// receives this side effect unless it already carries it.
void sieve_result_add_implicit_side_effect(struct sieve_result *result,
					   const struct sieve_action *to_action,
					   const struct sieve_side_effect *seffect,
					   void *context);

/* Actions */

// 0 added, 1 merged into a duplicate, negative refused with an error, or the non-zero value of
// a conflict check.
int sieve_result_add_action(const struct sieve_runtime_env *renv,
			    const struct sieve_action *action,
			    struct sieve_side_effects_list *seffects, unsigned int source_line,
			    void *context, unsigned int instance_limit);

/* Execution */

// 1 success, 0 failure after a successful implicit keep, -2 when even that failed.
int sieve_result_execute(struct sieve_result *result, const struct sieve_message_data *msgdata,
			 const struct sieve_script_env *senv, struct sieve_exec_status *estatus);
// Only the implicit keep, in rollback mode (without implicit side effects).
bool sieve_result_implicit_keep(struct sieve_result *result,
				const struct sieve_message_data *msgdata,
				const struct sieve_script_env *senv,
				struct sieve_exec_status *estatus);

/* Messages about executed actions, located "msgid=<id>" */

void sieve_result_log(const struct sieve_action_exec_env *aenv, const char *fmt, ...)
	ATTR_FORMAT(2, 3);
void sieve_result_warning(const struct sieve_action_exec_env *aenv, const char *fmt, ...)
	ATTR_FORMAT(2, 3);
void sieve_result_error(const struct sieve_action_exec_env *aenv, const char *fmt, ...)
	ATTR_FORMAT(2, 3);

/* Printing */

// "Performed actions", each action and side effect, then whether the implicit keep runs; true.
bool sieve_result_print(struct sieve_result *result, struct ostream *stream);
// The text unchanged.
void sieve_result_printf(const struct sieve_result_print_env *penv, const char *fmt, ...)
	ATTR_FORMAT(2, 3);
// " * <text>\n"
void sieve_result_action_printf(const struct sieve_result_print_env *penv, const char *fmt, ...)
	ATTR_FORMAT(2, 3);
// "        + <text>\n"
void sieve_result_seffect_printf(const struct sieve_result_print_env *penv, const char *fmt,
				 ...) ATTR_FORMAT(2, 3);

/* Iteration */

// On the data stack.
struct sieve_result_iterate_context *sieve_result_iterate_init(struct sieve_result *result);
// The next action kind with its context in *context; NULL at the end.
const struct sieve_action *sieve_result_iterate_next(struct sieve_result_iterate_context *ctx,
						     void **context);

#endif
