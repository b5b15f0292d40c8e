// Searching index-backed mailboxes: the four search slots every index-backed driver takes,
// and the upkeep of saved search results when a sync sees expunges, flag changes and new
// messages. Keys are decided from the cheapest source first (sequence, index record,
// cache, wanted headers, body). Unreadable data leaves a message unmatched; an unknown
// charset or an unconvertible key is a search error reported at deinit.
#ifndef INDEX_SEARCH_H
#define INDEX_SEARCH_H

#include "mail-storage-private.h"

struct mail_search_context *
index_storage_search_init(struct mailbox_transaction_context *t,
			  struct mail_search_args *args,
			  const enum mail_sort_type *sort_program);
int index_storage_search_deinit(struct mail_search_context *ctx);
int index_storage_search_next_nonblock(struct mail_search_context *ctx,
				       struct mail *mail, bool *tryagain_r);
bool index_storage_search_next_update_seq(struct mail_search_context *ctx);

// expunges: sequences of the mailbox's own view before the expunges are applied
void index_search_results_update_expunges(struct mailbox *box,
					  const ARRAY_TYPE(seq_range) *expunges);
// 0, or -1 when the search or its commit failed.
int index_search_result_update_appends(struct mail_search_result *result,
				       unsigned int old_messages_count);
int index_search_result_update_flags(struct mail_search_result *result,
				     const ARRAY_TYPE(seq_range) *changes);

#endif
