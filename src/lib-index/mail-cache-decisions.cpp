// Caching decisions: a field moves NO -> TEMP when a value is added, and TEMP -> YES when it
// is read out of order or for a message older than a week; FORCED decisions never move.
// Time comes from ioloop_time, which tests set. Decisions reach other processes only through
// the field header, written later (field_header_write_pending). Nothing here fails.
#include "lib.h"
#include "ioloop.h"
#include "mail-cache-private.h"

void mail_cache_decision_add(struct mail_cache_view *view, uint32_t seq, unsigned int field)
{
	struct mail_cache *cache = view->cache;

	i_assert(field < cache->fields_count);
	struct mail_cache_field_private *priv = &cache->fields[field];

	if (MAIL_CACHE_IS_UNUSABLE(cache) || priv->field.decision != MAIL_CACHE_DECISION_NO)
		return;

	priv->field.decision = MAIL_CACHE_DECISION_TEMP;
	priv->decision_dirty = true;
	cache->field_header_write_pending = true;
	priv->uid_highwater = mail_cache_view_lookup_uid(view, seq);
}

void mail_cache_decision_state_update(struct mail_cache_view *view, uint32_t seq,
				      unsigned int field)
{
	struct mail_cache *cache = view->cache;

	i_assert(field < cache->fields_count);
	struct mail_cache_field_private *priv = &cache->fields[field];
	bool in_file = cache->field_file_map[field] != (uint32_t)-1;
	uint32_t now = (uint32_t)ioloop_time;

	if (now - priv->last_used > MAIL_CACHE_DECISION_UPDATE_SECS) {
		priv->last_used = now;
		if (in_file)
			cache->field_header_write_pending = true;
	}

	if (priv->field.decision != MAIL_CACHE_DECISION_TEMP)
		return;

	uint32_t uid = mail_cache_view_lookup_uid(view, seq);
	const struct mail_index_header *hdr = mail_index_get_header(view->view);
	// a message being saved has no UID yet: it tells nothing about the order of reading
	if (uid == 0)
		return;
	if (uid < priv->uid_highwater || uid < hdr->day_first_uid[7]) {
		// read out of order or for an old message: worth keeping for every message
		priv->field.decision = MAIL_CACHE_DECISION_YES;
		priv->decision_dirty = true;
		if (in_file)
			cache->field_header_write_pending = true;
	} else {
		priv->uid_highwater = uid;
	}
}
