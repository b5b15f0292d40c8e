// Threading on an index-backed mailbox: the module that attaches a link cache and a string
// map of message ids (".thread" beside the index) to each opened mailbox, and the thread
// context that brings the cache up to date. Only messages newer than the map's last uid
// have their headers read, and only added and removed messages touch the links; anything
// the cache cannot follow (different arguments, an older message added, a removal that
// needs it, a string map reset or a renumbering that does not fit the cache) rebuilds it.
// Failures are -1 with the storage error set, the string map update rolled back.
#include "lib.h"
#include "array.h"
#include "seq-range-array.h"
#include "message-id.h"
#include "mail-index-strmap.h"
#include "mail-search-build.h"
#include "mailbox-search-result.h"
#include "index-storage.h"
#include "index-thread-private.h"

#include <strings.h>

#define MAIL_THREAD_CONTEXT(obj) \
	((struct mail_thread_mailbox *)MODULE_CONTEXT(obj, mail_thread_storage_module))

// State of one threading run, from mail_thread_init to mail_thread_deinit. The string map
// callbacks are given the mailbox, find this context through its ctx field and read message ids
// through tmp_mail. strmap_sync is used only while mail_thread_update runs.
struct mail_thread_context {
	struct mailbox *box;
	struct mailbox_transaction_context *t;
	struct mail_index_strmap_view_sync *strmap_sync;

	struct mail *tmp_mail;
	struct mail_search_args *search_args;
	ARRAY_TYPE(seq_range) added_uids;

	// a message id could not be read
	bool failed:1;
	// a record of the map names a message id that its message does not hold
	bool msgid_lost:1;
};

// Lives from the opening of the index until the mailbox is closed, so the links and the string map
// view serve one thread context after another. msgid_map and msgid_hash are set when the view is
// opened and are NULL until then.
struct mail_thread_mailbox {
	union mailbox_module_context module_ctx;

	struct mail_thread_cache *cache;
	struct mail_index_strmap *strmap;
	struct mail_index_strmap_view *strmap_view;
	const ARRAY_TYPE(mail_index_strmap_rec) *msgid_map;
	const struct hash2_table *msgid_hash;

	// the thread context in use, at most one
	struct mail_thread_context *ctx;
};

MODULE_CONTEXT_DEFINE(mail_thread_storage_module, &mail_storage_module_register);
static MODULE_CONTEXT_DEFINE_INIT(mail_thread_storage_module, &mail_storage_module_register);

static const char *const mail_thread_headers[] = {
	"message-id", "in-reply-to", "references", NULL
};

// Letter case does not matter, and *type_r is left alone for an unknown name.
bool mail_thread_type_parse(const char *str, enum mail_thread_type *type_r)
{
	if (strcasecmp(str, "REFERENCES") == 0)
		*type_r = MAIL_THREAD_REFERENCES;
	else if (strcasecmp(str, "X-REFERENCES2") == 0)
		*type_r = MAIL_THREAD_REFERENCES2;
	else
		return false;
	return true;
}

/* The string map callbacks */

// 1 with the record's message id (data stack), 0 when its message or header is gone,
// -1 on a read error.
static int mail_thread_rec_get_msgid(struct mail_thread_context *ctx,
				     const struct mail_index_strmap_rec *rec,
				     const char **msgid_r)
{
	struct mail *mail = ctx->tmp_mail;
	const char *header, *msgids = NULL, *msgid, *next;
	unsigned int n;
	int ret;

	if (!mail_set_uid(mail, rec->uid))
		return 0;
	// The numbering must match mail_thread_map_add_mail: 0 is the message's own id, 1 is
	// In-Reply-To, and 2 and up are the ids of References in order.
	header = rec->ref_index == 0 ? "message-id" :
		rec->ref_index == 1 ? "in-reply-to" : "references";
	ret = mail_get_first_header(mail, header, &msgids);
	// A message expunged in the meantime counts as gone, which is not an error.
	if (ret < 0)
		return mail->expunged ? 0 : -1;

	msgid = ret == 0 ? NULL : message_id_get_next(&msgids);
	// For ref_index 4 the first id has been read already; the loop steps to the second at n 2 and
	// to the third at n 3, the one that was stored as 4.
	for (n = 2; msgid != NULL && n < rec->ref_index; n++) {
		if ((next = message_id_get_next(&msgids)) == NULL)
			break;
		msgid = next;
	}
	if (msgid == NULL) {
		mail_storage_set_critical(ctx->box->storage, "Threading lost Message ID");
		// On this flag mail_thread_update discards the map and tries once more before giving up.
		ctx->msgid_lost = true;
		return -1;
	}
	*msgid_r = msgid;
	return 1;
}

// Tells the string map whether a record holds the given id. The bool result has no room for an
// error, so a failed read answers false and sets failed, which mail_thread_update checks before it
// commits the map.
static bool mail_thread_strmap_key_cmp(const char *key,
				       const struct mail_index_strmap_rec *rec,
				       void *context)
{
	struct mail_thread_mailbox *tbox = (struct mail_thread_mailbox *)context;
	const char *msgid;
	bool equal = false;
	int ret;

	// The ids lie on the data stack; the frame releases them after each comparison, however many
	// the map asks for.
	T_BEGIN {
		ret = mail_thread_rec_get_msgid(tbox->ctx, rec, &msgid);
		if (ret < 0)
			tbox->ctx->failed = true;
		else if (ret > 0)
			equal = strcmp(msgid, key) == 0;
	} T_END;
	return equal;
}

// Returns 1 for equal ids, 0 for different ones and -1 when either cannot be had, which includes a
// message that is gone.
static int mail_thread_strmap_rec_cmp(const struct mail_index_strmap_rec *rec1,
				      const struct mail_index_strmap_rec *rec2,
				      void *context)
{
	struct mail_thread_mailbox *tbox = (struct mail_thread_mailbox *)context;
	const char *msgid1, *msgid2;
	int ret;

	T_BEGIN {
		if (mail_thread_rec_get_msgid(tbox->ctx, rec1, &msgid1) <= 0)
			ret = -1;
		else {
			msgid1 = t_strdup(msgid1);
			if (mail_thread_rec_get_msgid(tbox->ctx, rec2, &msgid2) <= 0)
				ret = -1;
			else
				ret = strcmp(msgid1, msgid2) == 0 ? 1 : 0;
		}
	} T_END;
	return ret;
}

// Misfits: a message or a parent would be dropped, two nodes would share an index, or an
// index lies outside the new range.
bool mail_thread_remap_nodes(struct mail_thread_cache *cache, const uint32_t *idx_map,
			     unsigned int old_count, unsigned int new_count)
{
	ARRAY_TYPE(mail_thread_node) new_nodes;
	const struct mail_thread_node *old_nodes;
	struct mail_thread_node *node;
	unsigned int i, nodes_count, str_count, dup_count, dup_start;
	ARRAY_TYPE(uint8_t) used;
	bool ok = true;

	if (new_count > old_count)
		return false;
	old_nodes = array_get(&cache->thread_nodes, &nodes_count);
	// Nodes below str_count can be looked up in idx_map. Those between it and the duplicate range
	// have no entry there and must be empty.
	str_count = I_MIN(old_count, cache->first_invalid_msgid_str_idx);
	dup_count = cache->next_invalid_msgid_str_idx - cache->first_invalid_msgid_str_idx;
	dup_start = new_count + THREAD_INVALID_MSGID_STR_IDX_SKIP_COUNT;

	// The nodes are built in a new array and the cache is touched only once they fit, so a failure
	// leaves it as it was.
	array_create(&new_nodes, default_pool, new_count + dup_count + 32);
	array_create(&used, default_pool, new_count + 1);
	for (i = 1; i < nodes_count && ok; i++) {
		const struct mail_thread_node *old = &old_nodes[i];
		uint32_t new_idx, parent_idx = 0;

		if (i >= str_count && i < cache->first_invalid_msgid_str_idx) {
			// no string index lies here
			ok = old->uid == 0 && old->parent_idx == 0;
			continue;
		}
		if (old->parent_idx != 0) {
			// A parent comes from a message id in a record, so it must be a string index outside
			// the duplicate range. If its id was dropped, the link cannot be carried over.
			ok = old->parent_idx < str_count &&
				(parent_idx = idx_map[old->parent_idx]) != 0 &&
				parent_idx < new_count;
			if (!ok)
				break;
		}
		if (i >= cache->first_invalid_msgid_str_idx) {
			if (i >= cache->next_invalid_msgid_str_idx) {
				ok = old->uid == 0 && old->parent_idx == 0;
				continue;
			}
			// Duplicates keep their order and their distance from the start of the range. With
			// new_count 100 the range starts at 442, so the third duplicate goes to 444.
			new_idx = dup_start + (i - cache->first_invalid_msgid_str_idx);
		} else if ((new_idx = idx_map[i]) == 0) {
			// dropped: the node may hold only what no message needs
			ok = old->uid == 0;
			continue;
		} else if (new_idx >= new_count || *array_idx_modifiable(&used, new_idx) != 0) {
			ok = false;
			break;
		} else {
			*array_idx_modifiable(&used, new_idx) = 1;
		}
		node = array_idx_modifiable(&new_nodes, new_idx);
		*node = *old;
		node->parent_idx = parent_idx;
	}
	array_free(&used);
	if (!ok) {
		array_free(&new_nodes);
		return false;
	}
	array_free(&cache->thread_nodes);
	cache->thread_nodes = new_nodes;
	cache->first_invalid_msgid_str_idx = dup_start;
	cache->next_invalid_msgid_str_idx = dup_start + dup_count;
	return true;
}

static void mail_thread_strmap_remap(const uint32_t *idx_map, unsigned int old_count,
				     unsigned int new_count, void *context)
{
	struct mail_thread_mailbox *tbox = (struct mail_thread_mailbox *)context;
	struct mail_thread_cache *cache = tbox->cache;

	// Without a search result the cache is rebuilt anyway, so its nodes need no renumbering.
	if (cache->search_result == NULL)
		return;
	if (new_count == 0) {
		// the map was reset: every earlier string index is void
		mailbox_search_result_free(&cache->search_result);
		return;
	}
	if (!mail_thread_remap_nodes(cache, idx_map, old_count, new_count)) {
		i_error("Threading: renumbered message ids do not fit the thread cache "
			"of mailbox %s, rebuilding", cache->search_result->box->name);
		mailbox_search_result_free(&cache->search_result);
	}
}

/* The cache update */

// Position of the uid's first record: the first record of a greater uid (maybe the
// final zero record) when it has none.
static unsigned int mail_thread_find_uid(const ARRAY_TYPE(mail_index_strmap_rec) *msgid_map,
					 unsigned int start, uint32_t uid)
{
	const struct mail_index_strmap_rec *recs;
	unsigned int count, left = start, right, mid;

	recs = array_get(msgid_map, &count);
	right = count;
	while (left < right) {
		mid = left + (right - left) / 2;
		// The strict comparison leads to the first of several records with the same uid. With
		// records for uids 3, 3 and 5, a search for 4 narrows to position 2, the record of 5.
		if (recs[mid].uid < uid)
			left = mid + 1;
		else
			right = mid;
	}
	return left;
}

// False: the cache must be rebuilt.
static bool mail_thread_expunge(struct mail_thread_mailbox *tbox,
				const ARRAY_TYPE(seq_range) *uids)
{
	struct mail_thread_cache *cache = tbox->cache;
	const struct mail_index_strmap_rec *recs;
	const struct seq_range *range;
	unsigned int i, count, idx;
	uint32_t uid;

	// Until the map view is opened there are no records to undo links by, so this succeeds only if
	// nothing was removed.
	if (tbox->msgid_map == NULL)
		return array_count(uids) == 0;
	recs = array_get(tbox->msgid_map, NULL);
	range = array_get(uids, &count);
	for (i = 0; i < count; i++) {
		idx = mail_thread_find_uid(tbox->msgid_map, 0, range[i].seq1);
		for (uid = range[i].seq1; uid <= range[i].seq2; uid++) {
			// The ranges ascend, so the remaining uids lie above last_uid too and were not linked.
			if (uid > cache->last_uid)
				return true;
			while (recs[idx].uid != 0 && recs[idx].uid < uid)
				idx++;
			// On success mail_thread_remove moves idx past the message's records, and the next uid
			// carries on from there.
			if (recs[idx].uid != uid ||
			    !mail_thread_remove(cache, &recs[idx], &idx))
				return false;
		}
	}
	return true;
}

// A message's references as records of the map. -1 on a read error.
static int mail_thread_map_add_mail(struct mail_thread_context *ctx, struct mail *mail)
{
	const char *value, *msgid;
	uint32_t ref_index;
	int ret;

	ret = mail_get_first_header(mail, "message-id", &value);
	// An expunged message goes on with what could be read, so it does not fail the whole update.
	if (ret < 0 && !mail->expunged)
		return -1;
	msgid = ret > 0 ? message_id_get_next(&value) : NULL;
	// A message without an id still gets a record, because mail_thread_add takes a message only if
	// its first record has ref_index 0.
	if (msgid != NULL)
		mail_index_strmap_view_sync_add(ctx->strmap_sync, mail->uid, 0, msgid);
	else
		mail_index_strmap_view_sync_add_unique(ctx->strmap_sync, mail->uid, 0);

	// Starts at 2 because 1 is kept for In-Reply-To. mail_thread_rec_get_msgid finds the ids again
	// by these numbers.
	ref_index = 2;
	ret = mail_get_first_header(mail, "references", &value);
	if (ret < 0 && !mail->expunged)
		return -1;
	if (ret > 0) {
		while ((msgid = message_id_get_next(&value)) != NULL) {
			mail_index_strmap_view_sync_add(ctx->strmap_sync, mail->uid,
							ref_index++, msgid);
		}
	}
	// In-Reply-To is used only when References gave no id, and then only for its first id.
	if (ref_index > 2)
		return 0;

	ret = mail_get_first_header(mail, "in-reply-to", &value);
	if (ret < 0 && !mail->expunged)
		return -1;
	if (ret > 0 && (msgid = message_id_get_next(&value)) != NULL)
		mail_index_strmap_view_sync_add(ctx->strmap_sync, mail->uid, 1, msgid);
	return 0;
}

// Records for the messages above last_uid.
static int mail_thread_map_add_new(struct mail_thread_context *ctx, uint32_t last_uid)
{
	struct mail_search_args *search_args;
	struct mail_search_context *search;
	struct mail *mail;
	uint32_t seq1, seq2;
	int ret = 0;

	// New messages of the whole mailbox are mapped, not just those the context searches for, since
	// the same map serves later contexts with other arguments.
	mailbox_get_seq_range(ctx->box, last_uid + 1, (uint32_t)-1, &seq1, &seq2);
	if (seq1 == 0)
		return 0;

	search_args = mail_search_build_init();
	mail_search_build_add_seqset(search_args, seq1, seq2);
	mail_search_args_init(search_args, ctx->box, false, NULL);

	search = mailbox_search_init(ctx->t, search_args, NULL);
	mail = mail_alloc(ctx->t, (enum mail_fetch_field)0, NULL);
	// Stops at the first failure. The caller then rolls the map update back, so no message is left
	// with part of its records.
	while (ret == 0 && mailbox_search_next(search, mail) > 0) {
		T_BEGIN {
			ret = mail_thread_map_add_mail(ctx, mail);
		} T_END;
	}
	mail_free(&mail);
	// The search reports its own errors here, so a loop that ran to its end is not yet a success.
	if (mailbox_search_deinit(&search) < 0)
		ret = -1;
	mail_search_args_deinit(search_args);
	mail_search_args_unref(&search_args);
	return ret;
}

// After the map grew: the duplicate-id range lies above every string index.
static void mail_thread_cache_place_dups(struct mail_thread_cache *cache, uint32_t highest)
{
	unsigned int dup_count, new_first, i;
	struct mail_thread_node *nodes;

	new_first = highest + THREAD_INVALID_MSGID_STR_IDX_SKIP_COUNT;
	dup_count = cache->next_invalid_msgid_str_idx - cache->first_invalid_msgid_str_idx;
	// With no duplicates to move, the range can simply follow the highest index.
	if (dup_count == 0) {
		cache->first_invalid_msgid_str_idx = new_first;
		cache->next_invalid_msgid_str_idx = new_first;
		return;
	}
	// The gap left when the range was last placed still has room.
	if (highest < cache->first_invalid_msgid_str_idx)
		return;
	// the new range lies wholly above the old one, which string indexes now use
	(void)array_idx_modifiable(&cache->thread_nodes, new_first + dup_count - 1);
	nodes = array_get_modifiable(&cache->thread_nodes, NULL);
	for (i = 0; i < dup_count; i++) {
		// With two duplicates from 442 on and a highest index of 450, they move to 792 and 793.
		// The old slots are cleared because string indexes now use them, and a leftover uid would
		// make a new message look like a duplicate.
		nodes[new_first + i] = nodes[cache->first_invalid_msgid_str_idx + i];
		memset(&nodes[cache->first_invalid_msgid_str_idx + i], 0, sizeof(*nodes));
	}
	cache->first_invalid_msgid_str_idx = new_first;
	cache->next_invalid_msgid_str_idx = new_first + dup_count;
}

// False: an added message has no records the cache can take, so it must be rebuilt.
static bool mail_thread_cache_add_uids(struct mail_thread_mailbox *tbox,
				       const ARRAY_TYPE(seq_range) *uids)
{
	const struct mail_index_strmap_rec *recs;
	const struct seq_range *range;
	unsigned int i, count, idx = 0;
	uint32_t uid;

	recs = array_get(tbox->msgid_map, NULL);
	range = array_get(uids, &count);
	// Ranges and records are both in uid order, so a single forward pass serves the whole list.
	if (count > 0)
		idx = mail_thread_find_uid(tbox->msgid_map, 0, range[0].seq1);
	for (i = 0; i < count; i++) {
		for (uid = range[i].seq1; uid <= range[i].seq2; uid++) {
			// Steps over the records of messages that the search does not match.
			while (recs[idx].uid != 0 && recs[idx].uid < uid)
				idx++;
			if (recs[idx].uid != uid ||
			    !mail_thread_add(tbox->cache, &recs[idx], &idx))
				return false;
		}
	}
	return true;
}

// Empties the cache and, by dropping the search result, marks it for a rebuild. The duplicate
// range is placed above highest, the highest string index in the map.
static void mail_thread_cache_clear(struct mail_thread_cache *cache, uint32_t highest)
{
	if (cache->search_result != NULL)
		mailbox_search_result_free(&cache->search_result);
	cache->last_uid = 0;
	cache->first_invalid_msgid_str_idx = highest + THREAD_INVALID_MSGID_STR_IDX_SKIP_COUNT;
	cache->next_invalid_msgid_str_idx = cache->first_invalid_msgid_str_idx;
	array_clear(&cache->thread_nodes);
}

static int mail_thread_cache_rebuild(struct mail_thread_context *ctx,
				     struct mail_thread_mailbox *tbox)
{
	struct mail_thread_cache *cache = tbox->cache;
	const struct mail_index_strmap_rec *recs;
	struct mail_search_context *search;
	struct mail_search_result *result;
	struct mail *mail;
	unsigned int idx = 0;

	// The duplicate range must be in place before the first message is added, since
	// mail_thread_add checks string indexes against it.
	mail_thread_cache_clear(cache, mail_index_strmap_view_get_highest_idx(tbox->strmap_view));
	recs = array_get(tbox->msgid_map, NULL);
	search = mailbox_search_init(ctx->t, ctx->search_args, NULL);
	// The saved result follows the mailbox from here on. Later updates ask it, through
	// mailbox_search_result_sync, which uids were added and removed.
	result = mailbox_search_result_save(search, (enum mailbox_search_result_flags)
					    (MAILBOX_SEARCH_RESULT_FLAG_UPDATE |
					     MAILBOX_SEARCH_RESULT_FLAG_QUEUE_SYNC));
	mail = mail_alloc(ctx->t, (enum mail_fetch_field)0, NULL);
	while (mailbox_search_next(search, mail) > 0) {
		while (recs[idx].uid != 0 && recs[idx].uid < mail->uid)
			idx++;
		// a message the map has no records for stays out of the threads
		if (recs[idx].uid == mail->uid)
			(void)mail_thread_add(cache, &recs[idx], &idx);
	}
	mail_free(&mail);
	// Errors of the search surface here. search_result is set only after this point, so a failed
	// rebuild leaves the cache marked for another.
	if (mailbox_search_deinit(&search) < 0) {
		mailbox_search_result_free(&result);
		return -1;
	}
	cache->search_result = result;
	return 0;
}

// Serves both mail_thread_deinit and a failed mail_thread_init, in which case the mail and the
// transaction may not exist yet.
static void mail_thread_context_free(struct mail_thread_context **_ctx, bool commit)
{
	struct mail_thread_context *ctx = *_ctx;
	struct mail_thread_mailbox *tbox = MAIL_THREAD_CONTEXT(ctx->box);

	*_ctx = NULL;
	// The mail was allocated from the transaction and has to go before that ends.
	if (ctx->tmp_mail != NULL)
		mail_free(&ctx->tmp_mail);
	if (ctx->t != NULL) {
		if (commit)
			(void)mailbox_transaction_commit(&ctx->t);
		else
			mailbox_transaction_rollback(&ctx->t);
	}
	mail_search_args_deinit(ctx->search_args);
	mail_search_args_unref(&ctx->search_args);
	array_free(&ctx->added_uids);
	i_assert(tbox->ctx == ctx);
	tbox->ctx = NULL;
	i_free(ctx);
}

// The order of steps matters. Removed messages are unlinked first, by the records as they stand
// before the sync; the map sync may then renumber the nodes through mail_thread_strmap_remap; only
// after that are new messages linked. A step that the cache cannot follow frees search_result, and
// its absence leads to the rebuild at the end.
static int mail_thread_update(struct mail_thread_context *ctx,
			      struct mail_thread_mailbox *tbox)
{
	struct mail_thread_cache *cache = tbox->cache;
	struct mailbox_header_lookup_ctx *headers_ctx;
	ARRAY_TYPE(seq_range) removed_uids;
	uint32_t last_uid;
	int ret;

	if (cache->search_result != NULL &&
	    !mail_search_args_equal(cache->search_result->search_args, ctx->search_args))
		mailbox_search_result_free(&cache->search_result);
	if (cache->search_result != NULL) {
		array_create(&removed_uids, default_pool, 16);
		mailbox_search_result_sync(cache->search_result, &removed_uids,
					   &ctx->added_uids);
		// Links depend on the order in which messages come in, so one older than the newest linked
		// message cannot be put in afterwards. The ranges ascend, so testing the first is enough.
		if ((array_count(&ctx->added_uids) > 0 &&
		     array_idx(&ctx->added_uids, 0)->seq1 <= cache->last_uid) ||
		    !mail_thread_expunge(tbox, &removed_uids))
			mailbox_search_result_free(&cache->search_result);
		array_free(&removed_uids);
	}

	// Opened by the first thread context and kept until the mailbox is closed.
	if (tbox->strmap_view == NULL) {
		struct index_mailbox *ibox = (struct index_mailbox *)ctx->box;

		tbox->strmap_view =
			mail_index_strmap_view_open(tbox->strmap, ibox->view,
						    mail_thread_strmap_key_cmp,
						    mail_thread_strmap_rec_cmp,
						    mail_thread_strmap_remap, tbox,
						    &tbox->msgid_map, &tbox->msgid_hash);
	}
	ctx->t = mailbox_transaction_begin(ctx->box, (enum mailbox_transaction_flags)0);
	headers_ctx = mailbox_header_lookup_init(ctx->box, mail_thread_headers);
	// Must exist before the string map sync, whose comparisons read message ids through it.
	ctx->tmp_mail = mail_alloc(ctx->t, (enum mail_fetch_field)0, headers_ctx);
	mailbox_header_lookup_unref(&headers_ctx);

	ctx->strmap_sync = mail_index_strmap_view_sync_init(tbox->strmap_view, &last_uid);
	ret = mail_thread_map_add_new(ctx, last_uid);
	if (ret == 0 && ctx->msgid_lost) {
		// messages do not change, so the map file is wrong: it goes, and every message's
		// records are read again from its headers
		mail_index_strmap_view_sync_rollback(&ctx->strmap_sync);
		mail_index_strmap_view_set_corrupted(tbox->strmap_view,
						     "A message lacks the message id of its record");
		// Cleared so that the check below sees the outcome of the second attempt alone.
		ctx->failed = false;
		ctx->msgid_lost = false;
		ctx->strmap_sync = mail_index_strmap_view_sync_init(tbox->strmap_view, &last_uid);
		ret = mail_thread_map_add_new(ctx, last_uid);
	}
	if (ret < 0 || ctx->failed || ctx->msgid_lost) {
		mail_index_strmap_view_sync_rollback(&ctx->strmap_sync);
		return -1;
	}
	// a map that cannot be written still serves from memory
	(void)mail_index_strmap_view_sync_commit(&ctx->strmap_sync);
	// Has to precede the adding of messages, which refuses string indexes that reach into the
	// duplicate range.
	mail_thread_cache_place_dups(cache,
				     mail_index_strmap_view_get_highest_idx(tbox->strmap_view));

	// Tested again because the remap callback may have freed the result during the sync.
	if (cache->search_result != NULL &&
	    mail_thread_cache_add_uids(tbox, &ctx->added_uids))
		return 0;
	// A rebuild that fails may have linked part of the messages; clearing drops those links.
	if ((ret = mail_thread_cache_rebuild(ctx, tbox)) < 0)
		mail_thread_cache_clear(cache, 0);
	return ret;
}

int mail_thread_init(struct mailbox *box, struct mail_search_args *args,
		     struct mail_thread_context **ctx_r)
{
	struct mail_thread_mailbox *tbox = MAIL_THREAD_CONTEXT(box);
	struct mail_thread_context *ctx;

	if (tbox == NULL) {
		mail_storage_set_error(box->storage, MAIL_ERROR_NOTPOSSIBLE,
				       "Threading is not supported by this mailbox");
		return -1;
	}
	// The callbacks find their context through this one field and the cache is shared, so a second
	// context would disturb the first.
	if (tbox->ctx != NULL) {
		mail_storage_set_error(box->storage, MAIL_ERROR_PARAMS,
				       "Threads cannot be nested: INTHREAD inside INTHREAD");
		return -1;
	}

	ctx = i_new(struct mail_thread_context, 1);
	ctx->box = box;
	// The context holds its own reference to the caller's arguments. Without arguments it threads
	// all messages of the mailbox.
	if (args != NULL) {
		mail_search_args_ref(args);
	} else {
		args = mail_search_build_init();
		mail_search_build_add_all(args);
		mail_search_args_simplify(args);
	}
	mail_search_args_init(args, box, false, NULL);
	ctx->search_args = args;
	array_create(&ctx->added_uids, default_pool, 16);
	// Set before the update, because the string map callbacks reach the context through it and
	// mail_thread_context_free asserts it.
	tbox->ctx = ctx;

	if (mail_thread_update(ctx, tbox) < 0) {
		mail_thread_context_free(&ctx, false);
		return -1;
	}
	*ctx_r = ctx;
	return 0;
}

void mail_thread_deinit(struct mail_thread_context **ctx)
{
	mail_thread_context_free(ctx, true);
}

// The iterator borrows the mailbox's cache and the context's mail, so iteration must be finished
// before mail_thread_deinit.
struct mail_thread_iterate_context *
mail_thread_iterate_init(struct mail_thread_context *ctx,
			 enum mail_thread_type thread_type, bool write_seqs)
{
	struct mail_thread_mailbox *tbox = MAIL_THREAD_CONTEXT(ctx->box);

	return mail_thread_iterate_init_full(tbox->cache, ctx->tmp_mail,
					     thread_type, write_seqs);
}

/* The module */

static int mail_thread_mailbox_close(struct mailbox *box)
{
	struct mail_thread_mailbox *tbox = MAIL_THREAD_CONTEXT(box);
	int ret;

	// A context still in use would be left with a freed cache.
	i_assert(tbox->ctx == NULL);
	// The view goes before the string map it was opened on.
	if (tbox->strmap_view != NULL)
		mail_index_strmap_view_close(&tbox->strmap_view);
	mail_index_strmap_deinit(&tbox->strmap);
	if (tbox->cache->search_result != NULL)
		mailbox_search_result_free(&tbox->cache->search_result);
	array_free(&tbox->cache->thread_nodes);
	i_free(tbox->cache);

	// The saved close function is stored in tbox, so tbox is freed after the call.
	ret = tbox->module_ctx.super.close(box);
	i_free(tbox);
	return ret;
}

// Sets up threading for an opened mailbox without linking a message. The cache has no search
// result yet, so the first thread context fills it by a full rebuild.
void index_thread_mailbox_index_opened(struct index_mailbox *ibox)
{
	struct mailbox *box = &ibox->box;
	struct mail_thread_mailbox *tbox;

	tbox = i_new(struct mail_thread_mailbox, 1);
	// Saved before close is replaced; otherwise mail_thread_mailbox_close would end up calling
	// itself.
	tbox->module_ctx.super = box->v;
	box->v.close = mail_thread_mailbox_close;
	tbox->strmap = mail_index_strmap_init(ibox->index, ".thread");
	tbox->cache = i_new(struct mail_thread_cache, 1);
	array_create(&tbox->cache->thread_nodes, default_pool, 128);
	MODULE_CONTEXT_SET(box, mail_thread_storage_module, tbox);
}
