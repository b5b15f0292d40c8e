// Sorting search matches by a sort program of up to 8 keys. The first key decides how the
// list is built; later keys only break ties, and the sequence number breaks the last tie,
// so the order is total. Values that cannot be read sort as 0 or the empty string.
#ifndef INDEX_SORT_H
#define INDEX_SORT_H

#include "mail-storage-private.h"

#define INDEX_SORT_MAX_KEYS 8

struct mail_search_sort_program;

// NULL when sort_program is NULL or empty.
struct mail_search_sort_program *
index_sort_program_init(struct mailbox_transaction_context *t,
			const enum mail_sort_type *sort_program);
void index_sort_program_deinit(struct mail_search_sort_program **program);

void index_sort_list_add(struct mail_search_sort_program *program, struct mail *mail);
void index_sort_list_finish(struct mail_search_sort_program *program);
// FALSE once every sorted message was handed out.
bool index_sort_list_next(struct mail_search_sort_program *program, struct mail *mail);

// -1, 0 or 1 by the keys from sort_program on, the sequence last.
int index_sort_node_cmp_type(struct mail *mail, const enum mail_sort_type *sort_program,
			     uint32_t seq1, uint32_t seq2);
// The string value of a Cc, From, Subject or To key: 0, or -1 with dest empty.
int index_sort_header_get(struct mail *mail, uint32_t seq, enum mail_sort_type sort_type,
			  string_t *dest);

#endif
