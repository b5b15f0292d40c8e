// Action kinds and side effects, the side-effect operand class, the store action that keep,
// fileinto and the implicit keep use to put the message into a mailbox, and the generator of
// message ids for outgoing messages. Action hooks report their problems through the result's
// messages and answer false; nothing here is fatal.
#ifndef SIEVE_ACTIONS_H
#define SIEVE_ACTIONS_H

#include "sieve-common.h"
#include "sieve-objects.h"
#include "sieve-binary.h"
#include "array-decl.h"
#include "mail-storage.h"

struct sieve_result;
struct sieve_result_print_env;
struct sieve_side_effects_list;
struct sieve_message_data;
struct sieve_script_env;
struct sieve_exec_status;
struct mail_namespace;

// What an action's hooks see while the result is executed.
struct sieve_action_exec_env {
	struct sieve_result *result;
	const struct sieve_message_data *msgdata;
	const struct sieve_script_env *scriptenv;
	struct sieve_exec_status *estatus;
};

enum sieve_action_flags {
	SIEVE_ACTFLAG_TRIES_DELIVER = 1,
	SIEVE_ACTFLAG_SENDS_RESPONSE = 2
};

// A static definition of an action kind; every hook may be NULL.
struct sieve_action {
	const char *name;
	unsigned int flags;

	// Negative: error; 1: the new action (context1) duplicates the present one (context2).
	int (*check_duplicate)(const struct sieve_runtime_env *renv,
			       const struct sieve_action *action, void *context1, void *context2,
			       const char *location1, const char *location2);
	// Non-zero refuses the new action; the value goes back to the caller.
	int (*check_conflict)(const struct sieve_runtime_env *renv,
			      const struct sieve_action *action1,
			      const struct sieve_action *action2, void *context1,
			      const char *location1, const char *location2);

	void (*print)(const struct sieve_action *action,
		      const struct sieve_result_print_env *penv, void *context, bool *keep);

	// May create the transaction context.
	bool (*start)(const struct sieve_action *action, const struct sieve_action_exec_env *aenv,
		      void *context, void **tr_context);
	bool (*execute)(const struct sieve_action *action,
			const struct sieve_action_exec_env *aenv, void *tr_context);
	// Clears *keep when this action makes the implicit keep unnecessary.
	bool (*commit)(const struct sieve_action *action, const struct sieve_action_exec_env *aenv,
		       void *tr_context, bool *keep);
	// success: whether the action's last step succeeded.
	void (*rollback)(const struct sieve_action *action,
			 const struct sieve_action_exec_env *aenv, void *tr_context,
			 bool success);
};

// A modifier attached to an action (such as copy or flags); every hook may be NULL.
struct sieve_side_effect {
	struct sieve_object object;

	// The action kind it modifies.
	const struct sieve_action *to_action;

	// The side effect's own operands in the code.
	bool (*dump_context)(const struct sieve_side_effect *seffect,
			     const struct sieve_dumptime_env *denv, sieve_size_t *address);
	bool (*read_context)(const struct sieve_side_effect *seffect,
			     const struct sieve_runtime_env *renv, sieve_size_t *address,
			     void **se_context);

	// Combines the contexts when a duplicate action carries this side effect:
	// negative error, 0 drop, positive keep.
	int (*merge)(const struct sieve_runtime_env *renv, const struct sieve_action *action,
		     const struct sieve_side_effect *seffect, void **old_context,
		     void *new_context);

	void (*print)(const struct sieve_side_effect *seffect, const struct sieve_action *action,
		      const struct sieve_result_print_env *penv, void *se_context, bool *keep);

	bool (*pre_execute)(const struct sieve_side_effect *seffect,
			    const struct sieve_action *action,
			    const struct sieve_action_exec_env *aenv, void **se_context,
			    void *tr_context);
	bool (*post_execute)(const struct sieve_side_effect *seffect,
			     const struct sieve_action *action,
			     const struct sieve_action_exec_env *aenv, void *se_context,
			     void *tr_context);
	void (*post_commit)(const struct sieve_side_effect *seffect,
			    const struct sieve_action *action,
			    const struct sieve_action_exec_env *aenv, void *se_context,
			    void *tr_context, bool *keep);
	void (*rollback)(const struct sieve_side_effect *seffect,
			 const struct sieve_action *action,
			 const struct sieve_action_exec_env *aenv, void *se_context,
			 void *tr_context, bool success);
};

// Side effects are read from an action's optional operands under the id code -1.
#define SIEVE_OPT_SIDE_EFFECT (-1)

extern const struct sieve_operand_class sieve_side_effect_operand_class;

// A side-effect operand (and its context one level deeper); false when corrupt.
bool sieve_opr_side_effect_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address);

/* Policy limits; 0 would mean unlimited */

extern const unsigned int sieve_max_actions;
extern const unsigned int sieve_max_redirects;

/* The store action */

struct act_store_context {
	const char *folder;
};

struct act_store_transaction {
	struct act_store_context *context;
	// NULL when none was found for the folder.
	struct mail_namespace *namespace_;
	// NULL when not opened.
	struct mailbox *box;
	struct mailbox_transaction_context *mail_trans;
	struct mail *dest_mail;
	// The storage error captured on failure.
	const char *error;

	// Filled by side effects before execution.
	enum mail_flags flags;
	ARRAY_TYPE(const_string) keywords;
};

extern const struct sieve_action act_store;

// Adds a store into folder (copied into the result's pool) without instance limit; returns as
// sieve_result_add_action.
int sieve_act_store_add_to_result(const struct sieve_runtime_env *renv,
				  struct sieve_side_effects_list *seffects, const char *folder,
				  unsigned int source_line);

/* Message ids */

// "<pelmora-sieve-<seconds>-<microseconds>-<counter>@<hostname>>"; on the data stack.
const char *sieve_get_new_message_id(const struct sieve_script_env *senv);

#endif
