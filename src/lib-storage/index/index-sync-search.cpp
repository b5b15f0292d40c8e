// Saved search results after a mailbox sync: expunged messages leave every result, and
// results kept up to date are re-evaluated on the messages whose flags, keywords or
// modseqs changed and on the new messages. A failing re-evaluation is logged by the
// storage's error and leaves the result as it was for the messages it did not reach.
#include "lib.h"
#include "array.h"
#include "seq-range-array.h"
#include "mailbox-search-result.h"
#include "index-search.h"
#include "index-storage.h"

static bool index_sync_have_update_results(struct mailbox *box)
{
	struct mail_search_result *const *results;
	unsigned int i, count;

	if (!array_is_created(&box->search_results))
		return false;
	results = array_get(&box->search_results, &count);
	for (i = 0; i < count; i++) {
		if ((results[i]->flags & MAILBOX_SEARCH_RESULT_FLAG_UPDATE) != 0)
			return true;
	}
	return false;
}

static void index_sync_add_uids(struct index_mailbox_sync_context *ctx,
				const ARRAY_TYPE(seq_range) *seqs)
{
	const struct seq_range *range;
	unsigned int i, count;
	uint32_t seq, uid;

	range = array_get(seqs, &count);
	for (i = 0; i < count; i++) {
		for (seq = range[i].seq1; seq <= range[i].seq2; seq++) {
			mail_index_lookup_uid(ctx->ibox->view, seq, &uid);
			seq_range_array_add(&ctx->all_flag_updates, 0, uid);
		}
	}
}

void index_sync_search_results_uidify(struct index_mailbox_sync_context *ctx)
{
	if (!index_sync_have_update_results(&ctx->ibox->box))
		return;
	// the sequences change when the expunges are applied; the UIDs do not
	array_create(&ctx->all_flag_updates, default_pool, 64);
	index_sync_add_uids(ctx, &ctx->flag_updates);
	index_sync_add_uids(ctx, &ctx->hidden_updates);
}

// The changed messages that still exist, as sequences of the synced view.
static const ARRAY_TYPE(seq_range) *
index_sync_get_all_flag_updates(struct index_mailbox_sync_context *ctx)
{
	const struct seq_range *range;
	unsigned int i, count;
	uint32_t uid, seq;

	if (array_is_created(&ctx->all_flag_updates_merge))
		return &ctx->all_flag_updates_merge;
	array_create(&ctx->all_flag_updates_merge, default_pool, 64);
	range = array_get(&ctx->all_flag_updates, &count);
	for (i = 0; i < count; i++) {
		for (uid = range[i].seq1; uid <= range[i].seq2; uid++) {
			if (mail_index_lookup_seq(ctx->ibox->view, uid, &seq))
				seq_range_array_add(&ctx->all_flag_updates_merge, 0, seq);
			if (uid == (uint32_t)-1)
				break;
		}
	}
	return &ctx->all_flag_updates_merge;
}

void index_sync_search_results_update(struct index_mailbox_sync_context *ctx)
{
	struct mailbox *box = &ctx->ibox->box;
	struct mail_search_result *result;
	unsigned int i;

	if (!array_is_created(&ctx->all_flag_updates))
		return;
	// a re-evaluation may free or add results of the mailbox: walk by index
	for (i = 0; i < array_count(&box->search_results); i++) {
		result = *array_idx(&box->search_results, i);
		if ((result->flags & MAILBOX_SEARCH_RESULT_FLAG_UPDATE) == 0)
			continue;
		if ((result->args_have_flags || result->args_have_keywords ||
		     result->args_have_modseq) && array_count(&ctx->all_flag_updates) > 0)
			(void)index_search_result_update_flags(result,
					index_sync_get_all_flag_updates(ctx));
		(void)index_search_result_update_appends(result, ctx->messages_count);
	}
}
