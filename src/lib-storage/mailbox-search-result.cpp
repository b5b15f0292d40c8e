// Saved search results: UID sets registered on their mailbox, filled by searches and
// updated as messages change, with queues of added and removed UIDs for owners that
// ask for them. Nothing fails; UID 0 and unregistered results are contract violations.
#include "lib.h"
#include "array.h"
#include "mail-search.h"
#include "mail-storage-private.h"
#include "mailbox-search-result.h"

// Maintains the UID sets of saved searches. A result is registered on its mailbox when allocated
// and, if saved for a running search, on that search's context too. The search then feeds matches
// through the context, while removals for a whole mailbox go through the mailbox's list. Marking
// the initial search done starts the change queues, which a sync hands out and empties. Freeing a
// result takes it off the mailbox's list only, so a context that still lists it must not be used
// to reach it afterwards.
static void
mailbox_search_result_analyze_args(struct mail_search_result *result,
				   const struct mail_search_arg *arg)
{
	for (; arg != NULL; arg = arg->next) {
		switch (arg->type) {
		// Nested lists count as well: a keyword test inside an OR sets args_have_keywords on the
		// same result.
		case SEARCH_OR:
		case SEARCH_SUB:
			mailbox_search_result_analyze_args(result, arg->value.subargs);
			break;
		case SEARCH_FLAGS:
			result->args_have_flags = true;
			break;
		case SEARCH_KEYWORDS:
			result->args_have_keywords = true;
			break;
		case SEARCH_MODSEQ:
			result->args_have_modseq = true;
			break;
		default:
			break;
		}
	}
}

struct mail_search_result *
mailbox_search_result_alloc(struct mailbox *box, struct mail_search_args *args,
			    enum mailbox_search_result_flags flags)
{
	struct mail_search_result *result = i_new(struct mail_search_result, 1);

	result->box = box;
	result->flags = flags;
	array_create(&result->uids, default_pool, 32);
	array_create(&result->never_uids, default_pool, 128);

	// Without the UPDATE flag, search_args stays NULL and the args_have bits stay false, since
	// i_new() zeroes the struct. The reference taken here is dropped in
	// mailbox_search_result_free().
	if ((flags & MAILBOX_SEARCH_RESULT_FLAG_UPDATE) != 0) {
		result->search_args = args;
		mail_search_args_ref(args);
		mailbox_search_result_analyze_args(result, args->args);
	}

	// The list is created with the first result, so readers must test array_is_created() before
	// using it.
	if (!array_is_created(&box->search_results))
		array_create(&box->search_results, box->pool, 8);
	array_append(&box->search_results, &result, 1);
	return result;
}

struct mail_search_result *
mailbox_search_result_save(struct mail_search_context *ctx,
			   enum mailbox_search_result_flags flags)
{
	struct mail_search_result *result =
		mailbox_search_result_alloc(ctx->transaction->box, ctx->args, flags);

	if (!array_is_created(&ctx->results))
		array_create(&ctx->results, default_pool, 4);
	array_append(&ctx->results, &result, 1);
	return result;
}

void mailbox_search_result_free(struct mail_search_result **_result)
{
	struct mail_search_result *result = *_result;
	struct mail_search_result *const *results;
	unsigned int i, count;

	*_result = NULL;
	// count is set only when the list exists; the NULL tests below keep it from being read
	// otherwise.
	results = array_is_created(&result->box->search_results) ?
		array_get(&result->box->search_results, &count) : NULL;
	for (i = 0; results != NULL && i < count; i++) {
		if (results[i] == result)
			break;
	}
	if (results == NULL || i == count)
		i_panic("mailbox_search_result_free(): result not registered on mailbox %s",
			result->box->name);
	array_delete(&result->box->search_results, i, 1);

	if (result->search_args != NULL)
		mail_search_args_unref(&result->search_args);
	array_free(&result->uids);
	array_free(&result->never_uids);
	// Both queues are created together, so testing one is enough. They don't exist without
	// QUEUE_SYNC or before the initial search is marked done.
	if (array_is_created(&result->removed_uids)) {
		array_free(&result->removed_uids);
		array_free(&result->added_uids);
	}
	i_free(result);
}

const ARRAY_TYPE(seq_range) *mailbox_search_result_get(struct mail_search_result *result)
{
	return &result->uids;
}

void mailbox_search_result_add(struct mail_search_result *result, uint32_t uid)
{
	i_assert(uid > 0);

	// A UID already in the set leaves the queues alone, so a repeated add is not reported as a
	// change.
	if (seq_range_exists(&result->uids, uid))
		return;
	seq_range_array_add(&result->uids, 0, uid);
	// The latest change wins, and a UID sits in at most one queue: if 7 is removed and added again
	// before a sync, it moves from removed_uids to added_uids.
	if (array_is_created(&result->added_uids)) {
		seq_range_array_add(&result->added_uids, 0, uid);
		seq_range_array_remove(&result->removed_uids, uid);
	}
}

void mailbox_search_result_remove(struct mail_search_result *result, uint32_t uid)
{
	// Stops here if the UID was not in the set; otherwise removing an unmatched message would be
	// queued as a change.
	if (!seq_range_array_remove(&result->uids, uid))
		return;
	if (array_is_created(&result->removed_uids)) {
		seq_range_array_add(&result->removed_uids, 0, uid);
		seq_range_array_remove(&result->added_uids, uid);
	}
}

void mailbox_search_result_never(struct mail_search_result *result, uint32_t uid)
{
	seq_range_array_add(&result->never_uids, 0, uid);
}

void mailbox_search_result_initial_done(struct mail_search_result *result)
{
	// The queues start only now, so initial matches are not queued: if the search found 3 and 5
	// and 9 is added later, the first sync reports just 9.
	if ((result->flags & MAILBOX_SEARCH_RESULT_FLAG_QUEUE_SYNC) != 0) {
		array_create(&result->removed_uids, default_pool, 32);
		array_create(&result->added_uids, default_pool, 32);
	}
	// Sequence numbers shift when earlier messages are expunged, while UIDs stay, so the kept
	// arguments are converted before later use.
	if (result->search_args != NULL)
		mail_search_args_seq2uid(result->search_args);
}

void mailbox_search_result_sync(struct mail_search_result *result,
				ARRAY_TYPE(seq_range) *removed_uids,
				ARRAY_TYPE(seq_range) *added_uids)
{
	i_assert((result->flags & MAILBOX_SEARCH_RESULT_FLAG_QUEUE_SYNC) != 0);
	i_assert(array_is_created(&result->removed_uids));

	// The caller's arrays must already be created; their old contents are dropped, not merged.
	array_clear(removed_uids);
	array_clear(added_uids);
	array_append_array(removed_uids, &result->removed_uids);
	array_append_array(added_uids, &result->added_uids);
	array_clear(&result->removed_uids);
	array_clear(&result->added_uids);
}

// Calls func on every result the search context fills.
template <typename F>
static void search_ctx_results_foreach(struct mail_search_context *ctx, F func)
{
	if (!array_is_created(&ctx->results))
		return;
	unsigned int i, count;
	struct mail_search_result *const *results = array_get(&ctx->results, &count);
	for (i = 0; i < count; i++)
		func(results[i]);
}

void mailbox_search_results_add(struct mail_search_context *ctx, uint32_t uid)
{
	search_ctx_results_foreach(ctx, [uid](struct mail_search_result *result) {
		mailbox_search_result_add(result, uid);
	});
}

void mailbox_search_results_never(struct mail_search_context *ctx, uint32_t uid)
{
	// The update_result is marked even when the context has no list of results.
	if (ctx->update_result != NULL)
		mailbox_search_result_never(ctx->update_result, uid);
	search_ctx_results_foreach(ctx, [uid](struct mail_search_result *result) {
		mailbox_search_result_never(result, uid);
	});
}

void mailbox_search_results_initial_done(struct mail_search_context *ctx)
{
	search_ctx_results_foreach(ctx, mailbox_search_result_initial_done);
}

// Goes by the mailbox instead of a search context, so results whose search has ended are still
// updated.
void mailbox_search_results_remove(struct mailbox *box, uint32_t uid)
{
	if (!array_is_created(&box->search_results))
		return;
	unsigned int i, count;
	struct mail_search_result *const *results = array_get(&box->search_results, &count);
	for (i = 0; i < count; i++)
		mailbox_search_result_remove(results[i], uid);
}
