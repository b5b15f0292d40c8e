// Between the sort program and its string lists: the program record and the string sort
// whose persistent ids live in index extensions.
#ifndef INDEX_SORT_PRIVATE_H
#define INDEX_SORT_PRIVATE_H

#include "index-sort.h"

struct mail_search_sort_program {
	struct mailbox_transaction_context *t;
	enum mail_sort_type sort_program[INDEX_SORT_MAX_KEYS + 1];
	struct mail *temp_mail;

	void (*sort_list_add)(struct mail_search_sort_program *program, struct mail *mail);
	void (*sort_list_finish)(struct mail_search_sort_program *program);
	// the list being built; NULL once finished
	void *context;

	// the sorted sequences: elements whose first field is the uint32_t sequence
	struct array seqs;
	unsigned int iter_idx;
};

void index_sort_list_init_string(struct mail_search_sort_program *program);

#endif
