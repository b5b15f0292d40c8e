// Modification sequences: the "modseq" extension (a header and one modseq per message), the
// lookups of a map's, view's, message's and flag's modseq, enabling the tracking, and the hooks
// through which log replays keep the per-message values current. Lookups never fail; a map
// without the extension falls back to the log head's counter.
#ifndef MAIL_INDEX_MODSEQ_H
#define MAIL_INDEX_MODSEQ_H

#include "lib.h"
#include "mail-index.h"

struct mail_index;
struct mail_index_map;
struct mail_index_view;
struct mail_index_sync_map_ctx;
struct mail_index_modseq_sync;
struct mail_keywords;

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
// The highest in-memory modseq of the flags' (keywords') last change applied by this process,
// else the message's.
uint64_t mail_index_modseq_lookup_flags(struct mail_index_view *view,
					enum mail_flags flags_mask, uint32_t seq);
uint64_t mail_index_modseq_lookup_keywords(struct mail_index_view *view,
					   const struct mail_keywords *keywords, uint32_t seq);
// FALSE when modseq is older than the oldest open log file or its offset cannot be found.
bool mail_index_modseq_get_next_log_offset(struct mail_index_view *view, uint64_t modseq,
					   uint32_t *log_seq_r, uoff_t *log_offset_r);
// Starts per-message tracking: writes the extension header when the index has none.
void mail_index_modseq_enable(struct mail_index *index);

/* Replay hooks, for the record the replay's log view has just read */

struct mail_index_modseq_sync *mail_index_modseq_sync_begin(struct mail_index_sync_map_ctx *ctx);
void mail_index_modseq_sync_end(struct mail_index_modseq_sync **ctx);
void mail_index_modseq_sync_map_replaced(struct mail_index_modseq_sync *ctx);
void mail_index_modseq_hdr_update(struct mail_index_modseq_sync *ctx);
void mail_index_modseq_append(struct mail_index_modseq_sync *ctx, uint32_t seq);
void mail_index_modseq_update_flags(struct mail_index_modseq_sync *ctx,
				    enum mail_flags flags_mask, uint32_t seq1, uint32_t seq2);
void mail_index_modseq_update_keyword(struct mail_index_modseq_sync *ctx,
				      unsigned int keyword_idx, uint32_t seq1, uint32_t seq2);
void mail_index_modseq_reset_keywords(struct mail_index_modseq_sync *ctx,
				      uint32_t seq1, uint32_t seq2);
void mail_index_modseq_expunge(struct mail_index_modseq_sync *ctx, uint32_t seq1, uint32_t seq2);

// The in-memory flag and keyword modseqs of a record map.
struct mail_index_map_modseq;
struct mail_index_map_modseq *mail_index_map_modseq_clone(const struct mail_index_map_modseq *mmap);
void mail_index_map_modseq_free(struct mail_index_map_modseq **mmap);

#endif
