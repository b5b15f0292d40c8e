// Saved search results: the UIDs that matched a search, kept on their mailbox and
// updated as messages change, with optional queues of the changes for the owner.
// Nothing fails; UID 0 and freeing an unregistered result are contract violations.
#ifndef MAILBOX_SEARCH_RESULT_H
#define MAILBOX_SEARCH_RESULT_H

#include "seq-range-array.h"
#include "mail-storage.h"

struct mail_search_result {
	struct mailbox *box;
	enum mailbox_search_result_flags flags;
	// only with MAILBOX_SEARCH_RESULT_FLAG_UPDATE
	struct mail_search_args *search_args;

	ARRAY_TYPE(seq_range) uids;
	// UIDs that can never match
	ARRAY_TYPE(seq_range) never_uids;

	// changes since the owner last took them: only with QUEUE_SYNC, from
	// the end of the initial search on
	ARRAY_TYPE(seq_range) removed_uids, added_uids;

	// the kept arguments test these, so changes of them can change membership
	bool args_have_flags:1;
	bool args_have_keywords:1;
	bool args_have_modseq:1;
};

// Registers a new empty result on the mailbox.
struct mail_search_result *
mailbox_search_result_alloc(struct mailbox *box, struct mail_search_args *args,
			    enum mailbox_search_result_flags flags);
// A result filled by every match of the search.
struct mail_search_result *
mailbox_search_result_save(struct mail_search_context *ctx,
			   enum mailbox_search_result_flags flags);
void mailbox_search_result_free(struct mail_search_result **result);

const ARRAY_TYPE(seq_range) *mailbox_search_result_get(struct mail_search_result *result);

void mailbox_search_result_add(struct mail_search_result *result, uint32_t uid);
void mailbox_search_result_remove(struct mail_search_result *result, uint32_t uid);
void mailbox_search_result_never(struct mail_search_result *result, uint32_t uid);
// The search that filled the result has ended.
void mailbox_search_result_initial_done(struct mail_search_result *result);
// Hands out and empties the queues; only for QUEUE_SYNC results.
void mailbox_search_result_sync(struct mail_search_result *result,
				ARRAY_TYPE(seq_range) *removed_uids,
				ARRAY_TYPE(seq_range) *added_uids);

// Over every result of a search context.
void mailbox_search_results_add(struct mail_search_context *ctx, uint32_t uid);
void mailbox_search_results_never(struct mail_search_context *ctx, uint32_t uid);
void mailbox_search_results_initial_done(struct mail_search_context *ctx);
// Over every result of a mailbox (expunged messages).
void mailbox_search_results_remove(struct mailbox *box, uint32_t uid);

#endif
