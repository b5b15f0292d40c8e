// Modification sequences as far as the log and transactions need them: the "modseq" extension
// header, the highest modseq of a map or view, and a message's modseq. Lookups never fail;
// a map without the extension falls back to the log head's counter.
#ifndef MAIL_INDEX_MODSEQ_H
#define MAIL_INDEX_MODSEQ_H

#include "lib.h"

struct mail_index_map;
struct mail_index_view;

struct mail_index_modseq_header {
	// the highest modseq given to a message
	uint64_t highest_modseq;
	// the log position up to which the message records are up to date
	uint32_t log_seq;
	uint32_t log_offset;
};
static_assert(sizeof(struct mail_index_modseq_header) == 16);

// NULL when the map has no "modseq" extension or its header is not 16 bytes.
const struct mail_index_modseq_header *
mail_index_map_get_modseq_header(struct mail_index_map *map);
uint64_t mail_index_map_modseq_get_highest(struct mail_index_map *map);
uint64_t mail_index_modseq_get_highest(struct mail_index_view *view);
uint64_t mail_index_modseq_lookup(struct mail_index_view *view, uint32_t seq);

#endif
