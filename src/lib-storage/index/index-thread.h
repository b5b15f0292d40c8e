// Threading of a mailbox's messages by their message ids (REFERENCES of RFC 5256, and
// X-REFERENCES2: no subject merging, threads ordered by their newest message), over a
// link cache kept per open mailbox and updated incrementally. Failures are -1 with the
// storage error set; a damaged string map file leads to a rebuild, never a crash.
#ifndef INDEX_THREAD_H
#define INDEX_THREAD_H

#include "array-decl.h"

#include <cstdint>
#include <ctime>

struct mailbox;
struct index_mailbox;
struct mail_search_args;
struct mail_thread_context;
struct mail_thread_iterate_context;

enum mail_thread_type {
	MAIL_THREAD_NONE = 0,
	MAIL_THREAD_ORDEREDSUBJECT = 1,
	MAIL_THREAD_REFERENCES = 2,
	MAIL_THREAD_REFERENCES2 = 3
};

struct mail_thread_child_node {
	uint32_t idx;
	// a UID, or a sequence with write_seqs; 0 for a dummy root
	uint32_t uid;
	time_t sort_date;
};
ARRAY_DEFINE_TYPE(mail_thread_child_node, struct mail_thread_child_node);

// "REFERENCES" and "X-REFERENCES2" in any case; *type_r unchanged otherwise.
bool mail_thread_type_parse(const char *str, enum mail_thread_type *type_r);

// The mailbox's index was opened: threading attaches to it.
void index_thread_mailbox_index_opened(struct index_mailbox *ibox);

// Brings the cache up to date for args (NULL: all messages). -1 with the storage
// error set, also when the mailbox already has a thread context.
int mail_thread_init(struct mailbox *box, struct mail_search_args *args,
		     struct mail_thread_context **ctx_r);
void mail_thread_deinit(struct mail_thread_context **ctx);

// An iterator over the roots of a tree built afresh; with write_seqs the nodes carry
// sequences instead of UIDs.
struct mail_thread_iterate_context *
mail_thread_iterate_init(struct mail_thread_context *ctx,
			 enum mail_thread_type thread_type, bool write_seqs);
// The next node at this level, NULL at the end. *child_iter_r (when child_iter_r is not
// NULL): an iterator over the node's children, NULL when it has none.
const struct mail_thread_child_node *
mail_thread_iterate_next(struct mail_thread_iterate_context *iter,
			 struct mail_thread_iterate_context **child_iter_r);
unsigned int mail_thread_iterate_count(struct mail_thread_iterate_context *iter);
// -1 when a node's sequence could not be found.
int mail_thread_iterate_deinit(struct mail_thread_iterate_context **iter);

#endif
