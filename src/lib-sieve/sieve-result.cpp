// The result of a run: collecting actions with their duplicate, conflict and limit checks and
// side effects, executing them in phases with commit or rollback of every action, the implicit
// keep, printing and the messages about executed actions. Failures are reported through the
// result's error handler and returned as the execution codes; nothing is fatal.
#include "lib.h"
#include "array.h"
#include "hash.h"
#include "str.h"
#include "str-sanitize.h"
#include "ostream.h"
#include "lib-signals.h"
#include "sieve-extensions.h"
#include "sieve-error.h"
#include "sieve-interpreter.h"
#include "sieve-actions.h"
#include "sieve.h"
#include "sieve-result.h"

// Message ids shown in the location of action messages are cut to this length.
#define SIEVE_RESULT_MSGID_MAX 80

/* Life */

struct sieve_result *sieve_result_create(struct sieve_error_handler *ehandler)
{
	// Actions, side effects and their lists are allocated here and vanish with the pool; the table
	// of action contexts is the exception.
	pool_t pool = pool_alloconly_create("sieve_result", 4096);
	struct sieve_result *result = p_new(pool, struct sieve_result, 1);

	result->pool = pool;
	result->refcount = 1;
	array_create(&result->ext_contexts, pool, sieve_extensions_get_count());
	result->ehandler = ehandler;
	sieve_error_handler_ref(ehandler);
	// A back pointer without a reference, since a counted one would keep the result alive for
	// good.
	result->action_env.result = result;
	return result;
}

void sieve_result_ref(struct sieve_result *result)
{
	result->refcount++;
}

// Drops one reference. *_result becomes NULL only with the last one, so a caller must stop using
// its pointer even when it is still set.
void sieve_result_unref(struct sieve_result **_result)
{
	struct sieve_result *result = *_result;

	i_assert(result->refcount > 0);
	if (--result->refcount != 0)
		return;
	// The table itself was allocated from default_pool, so releasing the result's pool would not
	// free it.
	if (result->action_contexts != NULL)
		hash_destroy(&result->action_contexts);
	sieve_error_handler_unref(&result->ehandler);
	*_result = NULL;
	pool_unref(&result->pool);
}

pool_t sieve_result_pool(struct sieve_result *result)
{
	return result->pool;
}

void sieve_result_extension_set_context(struct sieve_result *result,
					const struct sieve_extension *ext, void *context)
{
	// An extension without an id, or with a negative one, has no slot, and its context is silently
	// not stored.
	if (ext->id == NULL || *ext->id < 0)
		return;
	// Stores the pointer itself, extending the array when the id lies past its end.
	array_idx_set(&result->ext_contexts, (unsigned int)*ext->id, &context);
}

void *sieve_result_extension_get_context(struct sieve_result *result,
					 const struct sieve_extension *ext)
{
	// The array can be shorter than the id when nothing was stored that far, so the bound is
	// checked before the slot is read.
	if (ext->id == NULL || *ext->id < 0 ||
	    (unsigned int)*ext->id >= array_count(&result->ext_contexts))
		return NULL;
	return *array_idx(&result->ext_contexts, (unsigned int)*ext->id);
}

/* Messages about executed actions */

static const char *sieve_result_location(const struct sieve_action_exec_env *aenv)
{
	// msgdata is NULL until sieve_result_set_env has run; that and a message without an id both
	// give "msgid=unspecified".
	const char *id = aenv->msgdata == NULL ? NULL : aenv->msgdata->id;

	return id == NULL ? "msgid=unspecified" :
		t_strconcat("msgid=", str_sanitize(id, SIEVE_RESULT_MSGID_MAX), NULL);
}

void sieve_result_log(const struct sieve_action_exec_env *aenv, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	// The location is built inside this frame and released at T_END, once the handler has used it.
	T_BEGIN {
		sieve_vinfo(aenv->result->ehandler, sieve_result_location(aenv), fmt, args);
	} T_END;
	va_end(args);
}

void sieve_result_warning(const struct sieve_action_exec_env *aenv, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	T_BEGIN {
		sieve_vwarning(aenv->result->ehandler, sieve_result_location(aenv), fmt, args);
	} T_END;
	va_end(args);
}

void sieve_result_error(const struct sieve_action_exec_env *aenv, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	T_BEGIN {
		sieve_verror(aenv->result->ehandler, sieve_result_location(aenv), fmt, args);
	} T_END;
	va_end(args);
}

/* Side effects */

struct sieve_side_effects_list *sieve_side_effects_list_create(struct sieve_result *result)
{
	struct sieve_side_effects_list *list = p_new(result->pool, struct sieve_side_effects_list, 1);

	// Lets sieve_side_effects_list_add allocate from the same pool without being given the result.
	list->result = result;
	return list;
}

// Appends, so side effects run in the order of adding. Duplicates are not looked for here; callers
// that must avoid them use sieve_side_effects_list_find first. Only the context pointer is kept,
// so the context must live as long as the list is used.
void sieve_side_effects_list_add(struct sieve_side_effects_list *list,
				 const struct sieve_side_effect *seffect, void *context)
{
	struct sieve_result_side_effect *reffect =
		p_new(list->result->pool, struct sieve_result_side_effect, 1);

	reffect->seffect = seffect;
	reffect->context = context;
	reffect->prev = list->last_effect;
	if (list->last_effect != NULL)
		list->last_effect->next = reffect;
	else
		list->first_effect = reffect;
	list->last_effect = reffect;
}

static struct sieve_result_side_effect *
sieve_side_effects_list_find(const struct sieve_side_effects_list *list,
			     const struct sieve_side_effect *seffect)
{
	// A missing list counts as an empty one, so callers can pass an action's seffects unchecked.
	if (list == NULL)
		return NULL;
	for (struct sieve_result_side_effect *reffect = list->first_effect; reffect != NULL;
	     reffect = reffect->next) {
		// Compared by address: two copies of the same definition would count as different side
		// effects.
		if (reffect->seffect == seffect)
			return reffect;
	}
	return NULL;
}

// Appends every side effect of src that *list does not carry yet; *list is created on need.
static void sieve_side_effects_list_add_missing(struct sieve_result *result,
						struct sieve_side_effects_list **list,
						const struct sieve_side_effects_list *src)
{
	for (const struct sieve_result_side_effect *reffect = src->first_effect; reffect != NULL;
	     reffect = reffect->next) {
		if (sieve_side_effects_list_find(*list, reffect->seffect) != NULL)
			continue;
		// Created only when there is something to add, so *list can still be NULL afterwards.
		if (*list == NULL)
			*list = sieve_side_effects_list_create(result);
		// Both lists now share one context, as only its pointer is copied.
		sieve_side_effects_list_add(*list, reffect->seffect, reffect->context);
	}
}

static const struct sieve_side_effects_list *
sieve_result_implicit_side_effects(struct sieve_result *result, const struct sieve_action *action)
{
	if (result->action_contexts == NULL)
		return NULL;

	const struct sieve_result_action_context *actctx =
		(const struct sieve_result_action_context *)
		hash_lookup(result->action_contexts, action);

	return actctx == NULL ? NULL : actctx->seffects;
}

// Registers a side effect for actions of this kind that are added later. Those already in the
// result stay as they are, because the registered list is read in sieve_result_add_action and for
// the implicit keep only.
void sieve_result_add_implicit_side_effect(struct sieve_result *result,
					   const struct sieve_action *to_action,
					   const struct sieve_side_effect *seffect,
					   void *context)
{
	struct sieve_result_action_context *actctx = NULL;

	if (result->action_contexts == NULL) {
		// Without hash and compare functions the key is the address of the action.
		result->action_contexts = hash_create(default_pool, result->pool, 0, NULL, NULL);
	} else {
		actctx = (struct sieve_result_action_context *)
			hash_lookup(result->action_contexts, to_action);
	}
	if (actctx == NULL) {
		actctx = p_new(result->pool, struct sieve_result_action_context, 1);
		actctx->action = to_action;
		actctx->seffects = sieve_side_effects_list_create(result);
		hash_insert(result->action_contexts, (void *)to_action, actctx);
	}
	// The first registration wins; the same side effect with another context is ignored.
	if (sieve_side_effects_list_find(actctx->seffects, seffect) == NULL)
		sieve_side_effects_list_add(actctx->seffects, seffect, context);
}

/* Adding actions */

// Merges the side effects of a new duplicate into the present action; false on a merge error.
static bool sieve_result_merge_side_effects(const struct sieve_runtime_env *renv,
					    struct sieve_result_action *present,
					    struct sieve_side_effects_list *new_seffects)
{
	const struct sieve_action *action = present->action;

	// First come the side effects the present action has. merge is called even if the new action
	// lacks the side effect, with NULL as the other context, so it can react to the absence.
	if (present->seffects != NULL) {
		for (struct sieve_result_side_effect *reffect = present->seffects->first_effect;
		     reffect != NULL; reffect = reffect->next) {
			const struct sieve_side_effect *seffect = reffect->seffect;

			if (seffect->merge == NULL)
				continue;

			const struct sieve_result_side_effect *other =
				sieve_side_effects_list_find(new_seffects, seffect);

			// Takes the address of the stored context and may replace it. Contexts merged before a
			// failure stay changed.
			if (seffect->merge(renv, action, seffect, &reffect->context,
					   other == NULL ? NULL : other->context) < 0)
				return false;
		}
	}
	if (new_seffects == NULL)
		return true;
	// Then come the side effects only the new action has. merge starts from a NULL context; a
	// positive answer adds the side effect with the context it left there, and 0 drops it.
	for (const struct sieve_result_side_effect *reffect = new_seffects->first_effect;
	     reffect != NULL; reffect = reffect->next) {
		const struct sieve_side_effect *seffect = reffect->seffect;
		void *context = NULL;

		if (seffect->merge == NULL ||
		    sieve_side_effects_list_find(present->seffects, seffect) != NULL)
			continue;

		int ret = seffect->merge(renv, action, seffect, &context, reffect->context);

		if (ret < 0)
			return false;
		if (ret > 0) {
			if (present->seffects == NULL)
				present->seffects = sieve_side_effects_list_create(present->result);
			sieve_side_effects_list_add(present->seffects, seffect, context);
		}
	}
	return true;
}

// Gives 0 when the action was added, 1 when it was merged into an earlier duplicate and -1 when a
// limit or a failed merge refused it. A non-zero answer of a conflict check and a negative one of
// a duplicate check are passed on unchanged.
int sieve_result_add_action(const struct sieve_runtime_env *renv,
			    const struct sieve_action *action,
			    struct sieve_side_effects_list *seffects, unsigned int source_line,
			    void *context, unsigned int instance_limit)
{
	struct sieve_result *result = renv->result;
	const char *location = sieve_error_script_location(renv->script, source_line);
	unsigned int instance_count = 0;

	for (struct sieve_result_action *present = result->first_action; present != NULL;
	     present = present->next) {
		// Either action may object to the other. The new one is asked first, the present one only
		// if there was no objection, with actions and locations swapped.
		if (present->action != action) {
			int ret = 0;

			if (action->check_conflict != NULL)
				ret = action->check_conflict(renv, action, present->action, context,
							     location, present->location);
			if (ret == 0 && present->action->check_conflict != NULL) {
				ret = present->action->check_conflict(renv, present->action, action,
								      present->context,
								      present->location, location);
			}
			if (ret != 0)
				return ret;
			continue;
		}

		// Counted even for an action without a duplicate check, as the instance limit below
		// depends on it.
		instance_count++;
		if (action->check_duplicate == NULL)
			continue;

		int ret = action->check_duplicate(renv, action, context, present->context,
						  location, present->location);

		if (ret < 0)
			return ret;
		// A duplicate returns before the limits are checked and so never counts towards them. Only
		// its side effects are merged; its context is not stored.
		if (ret == 1)
			return sieve_result_merge_side_effects(renv, present, seffects) ? 1 : -1;
	}

	// Zero means no limit. With a limit of 4 the fourth action still finds a count of 3, while the
	// fifth finds 4 and is refused.
	if (sieve_max_actions > 0 && result->action_count >= sieve_max_actions) {
		sieve_runtime_error(renv, location, "total number of actions exceeds policy limit");
		return -1;
	}
	// The caller's limit for this kind of action, again with 0 for none. The new action is not in
	// instance_count yet, hence the >=.
	if (instance_limit > 0 && instance_count >= instance_limit) {
		sieve_runtime_error(renv, location, "number of %s actions exceeds policy limit",
				    action->name);
		return -1;
	}

	struct sieve_result_action *raction = p_new(result->pool, struct sieve_result_action, 1);

	raction->result = result;
	raction->action = action;
	raction->context = context;
	// Copied into the pool because the checks against later actions still need it.
	raction->location = p_strdup(result->pool, location);
	// The list is taken over rather than copied, and implicit side effects may be appended to it
	// below, so one list must not serve two actions.
	raction->seffects = seffects;
	raction->prev = result->last_action;
	if (result->last_action != NULL)
		result->last_action->next = raction;
	else
		result->first_action = raction;
	result->last_action = raction;
	result->action_count++;

	const struct sieve_side_effects_list *implicit =
		sieve_result_implicit_side_effects(result, action);

	// An explicit side effect takes precedence: the implicit one is added only if the action does
	// not carry it yet.
	if (implicit != NULL)
		sieve_side_effects_list_add_missing(result, &raction->seffects, implicit);
	return 0;
}

/* Executing */

static void sieve_result_set_env(struct sieve_result *result,
				 const struct sieve_message_data *msgdata,
				 const struct sieve_script_env *senv,
				 struct sieve_exec_status *estatus)
{
	// These pointers are borrowed and must stay valid for as long as callbacks use action_env.
	result->action_env.msgdata = msgdata;
	result->action_env.scriptenv = senv;
	result->action_env.estatus = estatus;
}

// The side effects' pre_execute (all of them), the action's execute and, while all went well,
// the side effects' post_execute.
static bool sieve_result_action_run(const struct sieve_action_exec_env *aenv,
				    const struct sieve_action *action,
				    struct sieve_side_effects_list *seffects, void *tr_context,
				    bool *action_success_r)
{
	struct sieve_result_side_effect *first = seffects == NULL ? NULL : seffects->first_effect;
	bool success = true;

	for (struct sieve_result_side_effect *reffect = first; reffect != NULL;
	     reffect = reffect->next) {
		const struct sieve_side_effect *seffect = reffect->seffect;

		// Gets the address of the context and may replace it, whereas post_execute gets the
		// context itself. A failure stays in success and bars every post_execute.
		if (seffect->pre_execute != NULL &&
		    !seffect->pre_execute(seffect, action, aenv, &reffect->context, tr_context))
			success = false;
	}
	// *action_success_r is written only here, so the caller must preset it for an action without
	// execute.
	if (action->execute != NULL) {
		*action_success_r = action->execute(action, aenv, tr_context);
		success = success && *action_success_r;
	}
	for (struct sieve_result_side_effect *reffect = first; reffect != NULL && success;
	     reffect = reffect->next) {
		const struct sieve_side_effect *seffect = reffect->seffect;

		if (seffect->post_execute != NULL)
			success = seffect->post_execute(seffect, action, aenv, reffect->context,
							tr_context);
	}
	return success;
}

// Commits an action and its side effects; false when the commit failed. *keep is cleared when
// the action or a side effect cancelled the implicit keep.
static bool sieve_result_action_commit(const struct sieve_action_exec_env *aenv,
				       const struct sieve_action *action,
				       struct sieve_side_effects_list *seffects,
				       void *tr_context, bool *keep)
{
	bool success = true;

	*keep = true;
	// Only the action decides the returned success. post_commit is called even after a failed
	// commit and can influence nothing but keep.
	if (action->commit != NULL)
		success = action->commit(action, aenv, tr_context, keep);
	if (seffects == NULL)
		return success;
	for (struct sieve_result_side_effect *reffect = seffects->first_effect; reffect != NULL;
	     reffect = reffect->next) {
		const struct sieve_side_effect *seffect = reffect->seffect;

		if (seffect->post_commit != NULL)
			seffect->post_commit(seffect, action, aenv, reffect->context, tr_context,
					     keep);
	}
	return success;
}

// Undoes the action first and then its side effects. success tells them how this one action fared,
// not the run as a whole.
static void sieve_result_action_rollback(const struct sieve_action_exec_env *aenv,
					 const struct sieve_action *action,
					 struct sieve_side_effects_list *seffects,
					 void *tr_context, bool success)
{
	if (action->rollback != NULL)
		action->rollback(action, aenv, tr_context, success);
	if (seffects == NULL)
		return;
	for (struct sieve_result_side_effect *reffect = seffects->first_effect; reffect != NULL;
	     reffect = reffect->next) {
		const struct sieve_side_effect *seffect = reffect->seffect;

		if (seffect->rollback != NULL)
			seffect->rollback(seffect, action, aenv, reffect->context, tr_context,
					  success);
	}
}

// Stores the message through act_store without entering it in the action list. With rollback set,
// the implicit side effects registered for act_store are left out and only the plain store runs.
static bool sieve_result_do_implicit_keep(struct sieve_result *result, bool rollback)
{
	const struct sieve_action_exec_env *aenv = &result->action_env;
	// Needs scriptenv, so sieve_result_set_env must have been called before.
	const char *mailbox = aenv->scriptenv->default_mailbox;
	struct act_store_context *ctx = p_new(result->pool, struct act_store_context, 1);
	struct sieve_side_effects_list *seffects = NULL;
	void *tr_context = NULL;

	// a process told to terminate stores nothing more: its caller delivers the message again
	if (lib_signals_get_kill_signal() != 0)
		return false;
	ctx->folder = mailbox != NULL ? mailbox : "INBOX";
	if (!rollback) {
		const struct sieve_side_effects_list *implicit =
			sieve_result_implicit_side_effects(result, &act_store);

		if (implicit != NULL)
			sieve_side_effects_list_add_missing(result, &seffects, implicit);
	}

	bool action_success = true;
	// Start and rollback are called without a check, so act_store has to provide both. After a
	// failed start nothing is executed.
	bool success = act_store.start(&act_store, aenv, ctx, &tr_context) &&
		sieve_result_action_run(aenv, &act_store, seffects, tr_context, &action_success);

	if (!success) {
		// Also reached when start failed, in which case tr_context can still be NULL.
		act_store.rollback(&act_store, aenv, tr_context, false);
		return false;
	}

	// The commit wants somewhere to write this, but the value is not used: this is already the
	// keep.
	bool keep;

	return sieve_result_action_commit(aenv, &act_store, seffects, tr_context, &keep);
}

// Runs the keep alone; the collected actions are neither executed nor changed.
bool sieve_result_implicit_keep(struct sieve_result *result,
				const struct sieve_message_data *msgdata,
				const struct sieve_script_env *senv,
				struct sieve_exec_status *estatus)
{
	sieve_result_set_env(result, msgdata, senv, estatus);
	return sieve_result_do_implicit_keep(result, true);
}

int sieve_result_execute(struct sieve_result *result, const struct sieve_message_data *msgdata,
			 const struct sieve_script_env *senv, struct sieve_exec_status *estatus)
{
	const struct sieve_action_exec_env *aenv = &result->action_env;
	struct sieve_result_action *raction;

	sieve_result_set_env(result, msgdata, senv, estatus);
	// Without actions nothing can have cancelled the keep, so storing the message is the whole
	// run.
	if (result->first_action == NULL) {
		return sieve_result_do_implicit_keep(result, false) ?
			SIEVE_EXEC_OK : SIEVE_EXEC_KEEP_FAILED;
	}

	// Start every action; the first failure leaves the rest unstarted and unfinished.
	struct sieve_result_action *finish_end = NULL;
	bool success = true;

	for (raction = result->first_action; raction != NULL && success;
	     raction = raction->next) {
		const struct sieve_action *action = raction->action;

		// Holds the outcome of start until the action is executed. An action that was started but
		// never executed is therefore rolled back with success set to true.
		raction->success = action->start == NULL ||
			action->start(action, aenv, raction->context, &raction->tr_context);
		success = raction->success;
		// One past the last action started, the failed one included. If the second of three fails,
		// this is the third: the first two are rolled back and the third is left alone.
		finish_end = raction->next;
	}
	if (success)
		finish_end = NULL;

	for (raction = result->first_action; raction != NULL && success;
	     raction = raction->next) {
		// An action that set up no transaction context works on its plain context; the commit and
		// rollback below must make the same choice.
		void *tr_context = raction->tr_context != NULL ?
			raction->tr_context : raction->context;
		bool action_success = true;

		success = sieve_result_action_run(aenv, raction->action, raction->seffects,
						  tr_context, &action_success);
		// A failed side effect marks its action as failed too. The loop then ends, and the actions
		// after it keep their outcome of start.
		raction->success = action_success && success;
	}

	// Commit all after full success, else roll back every action concerned.
	bool commit_success = success, keep = true;

	for (raction = result->first_action; raction != finish_end; raction = raction->next) {
		void *tr_context = raction->tr_context != NULL ?
			raction->tr_context : raction->context;

		if (success) {
			bool action_keep;

			// A failed commit does not end the loop: the remaining actions are still committed,
			// and those already committed are not rolled back.
			if (!sieve_result_action_commit(aenv, raction->action, raction->seffects,
							tr_context, &action_keep))
				commit_success = false;
			// One action that cancels the keep is enough: true, false and true together give
			// false.
			keep = keep && action_keep;
		} else {
			sieve_result_action_rollback(aenv, raction->action, raction->seffects,
						     tr_context, raction->success);
		}
	}

	// The keep is skipped only if everything succeeded and it was cancelled. After a failure the
	// message is stored despite a cancellation, so that it is not lost.
	if (commit_success && !keep)
		return SIEVE_EXEC_OK;
	if (!sieve_result_do_implicit_keep(result, !commit_success))
		return SIEVE_EXEC_KEEP_FAILED;
	// SIEVE_EXEC_FAILURE thus means that the actions failed but the message was kept.
	return commit_success ? SIEVE_EXEC_OK : SIEVE_EXEC_FAILURE;
}

/* Printing */

static void sieve_result_vprintf(const struct sieve_result_print_env *penv, const char *prefix,
				 const char *suffix, const char *fmt, va_list args)
	ATTR_FORMAT(4, 0);

// Shared by the three print functions, which differ only in prefix and suffix: " * " marks an
// action, and the deeper "+ " a side effect belonging to it.
static void sieve_result_vprintf(const struct sieve_result_print_env *penv, const char *prefix,
				 const char *suffix, const char *fmt, va_list args)
{
	T_BEGIN {
		(void)o_stream_send_str(penv->stream,
					t_strconcat(prefix, t_strdup_vprintf(fmt, args), suffix, NULL));
	} T_END;
}

void sieve_result_printf(const struct sieve_result_print_env *penv, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	sieve_result_vprintf(penv, "", "", fmt, args);
	va_end(args);
}

void sieve_result_action_printf(const struct sieve_result_print_env *penv, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	sieve_result_vprintf(penv, " * ", "\n", fmt, args);
	va_end(args);
}

void sieve_result_seffect_printf(const struct sieve_result_print_env *penv, const char *fmt,
				 ...)
{
	va_list args;

	va_start(args, fmt);
	sieve_result_vprintf(penv, "        + ", "\n", fmt, args);
	va_end(args);
}

// Describes the collected actions without running them or looking at their success, so it also
// works on a result that was never executed.
bool sieve_result_print(struct sieve_result *result, struct ostream *stream)
{
	struct sieve_result_print_env penv = { result, stream };
	bool implicit_keep = true;

	sieve_result_printf(&penv, "\nPerformed actions:\n\n");
	for (struct sieve_result_action *raction = result->first_action; raction != NULL;
	     raction = raction->next) {
		const struct sieve_action *action = raction->action;
		bool keep = true;

		// Without a print callback the name is shown and keep stays true unless a side effect
		// clears it.
		if (action->print != NULL)
			action->print(action, &penv, raction->context, &keep);
		else
			sieve_result_action_printf(&penv, "%s", action->name);
		if (raction->seffects != NULL) {
			for (struct sieve_result_side_effect *reffect =
				     raction->seffects->first_effect;
			     reffect != NULL; reffect = reffect->next) {
				const struct sieve_side_effect *seffect = reffect->seffect;

				if (seffect->print != NULL)
					seffect->print(seffect, action, &penv, reffect->context,
						       &keep);
			}
		}
		// The same rule as in sieve_result_execute for a run without failures: one cancellation is
		// enough, and an empty result prints "yes".
		implicit_keep = implicit_keep && keep;
	}
	sieve_result_printf(&penv, "\nImplicit keep: %s\n", implicit_keep ? "yes" : "no");
	return true;
}

/* Iteration */

struct sieve_result_iterate_context *sieve_result_iterate_init(struct sieve_result *result)
{
	// Allocated on the data stack: it needs no freeing but is valid only within the caller's
	// current frame.
	struct sieve_result_iterate_context *ctx = t_new(struct sieve_result_iterate_context, 1);

	ctx->result = result;
	ctx->action = result->first_action;
	return ctx;
}

const struct sieve_action *sieve_result_iterate_next(struct sieve_result_iterate_context *ctx,
						     void **context)
{
	// At the end *context is left as it was, so only the returned NULL tells that the actions are
	// used up.
	if (ctx == NULL || ctx->action == NULL)
		return NULL;

	struct sieve_result_action *raction = ctx->action;

	ctx->action = raction->next;
	if (context != NULL)
		*context = raction->context;
	return raction->action;
}
