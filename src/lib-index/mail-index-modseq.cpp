// Modification sequences as the log and transactions read them: the "modseq" extension header
// of a map, the highest modseq known, and a message's modseq from its extension record.
// Without the extension every lookup falls back to the log head's counter.
#include "lib.h"
#include "array.h"
#include "mail-index-view-private.h"
#include "mail-index-modseq.h"
#include "mail-transaction-log-private.h"

const struct mail_index_modseq_header *
mail_index_map_get_modseq_header(struct mail_index_map *map)
{
	uint32_t idx;

	if (!mail_index_map_get_ext_idx(map, map->index->modseq_ext_id, &idx))
		return NULL;
	const struct mail_index_ext *ext = array_idx(&map->extensions, idx);
	if (ext->hdr_size != sizeof(struct mail_index_modseq_header))
		return NULL;
	return reinterpret_cast<const struct mail_index_modseq_header *>(
		MAIL_INDEX_MAP_HDR_OFFSET(map, ext->hdr_offset));
}

static uint64_t modseq_log_head_highest(struct mail_index *index)
{
	struct mail_transaction_log *log = index->log;
	return log == NULL || log->head == NULL ? 0 : log->head->sync_highest_modseq;
}

uint64_t mail_index_map_modseq_get_highest(struct mail_index_map *map)
{
	const struct mail_index_modseq_header *hdr = mail_index_map_get_modseq_header(map);

	if (hdr != NULL && hdr->highest_modseq != 0)
		return hdr->highest_modseq;
	return modseq_log_head_highest(map->index);
}

uint64_t mail_index_modseq_get_highest(struct mail_index_view *view)
{
	return mail_index_map_modseq_get_highest(view->map);
}

uint64_t mail_index_modseq_lookup(struct mail_index_view *view, uint32_t seq)
{
	struct mail_index_map *map;
	const void *data;
	bool expunged;

	mail_index_lookup_ext_full(view, seq, view->index->modseq_ext_id, &map, &data, &expunged);
	if (data == NULL) {
		uint64_t highest = modseq_log_head_highest(view->index);
		return highest == 0 ? 1 : highest;
	}
	uint64_t modseq;
	memcpy(&modseq, data, sizeof(modseq));
	return modseq != 0 ? modseq : mail_index_modseq_get_highest(view);
}
