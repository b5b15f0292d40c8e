// The string map: a small integer, the string index, for each string that messages of a mailbox
// refer to, equal strings sharing one index, kept in a file beside the index (the index path
// with a suffix) so that it survives between processes. Only a CRC-32 of each string and its
// index are stored; the caller's callbacks decide string equality by reading the strings again.
// The file is read incrementally, appended to under a lock and rewritten when fewer than half
// of the string indexes are in use. A damaged file is reported as "Corrupted strmap index file"
// and deleted; the caller then adds its records again and the next commit rebuilds the file.
#ifndef MAIL_INDEX_STRMAP_H
#define MAIL_INDEX_STRMAP_H

#include "lib.h"
#include "array.h"

struct hash2_table;
struct mail_index;
struct mail_index_view;
struct mail_index_strmap;
struct mail_index_strmap_view;
struct mail_index_strmap_view_sync;

// One reference of a message: ref_index 0 is the message's own key; the caller gives the other
// numbers their meaning. str_idx is 1 or more.
struct mail_index_strmap_rec {
	uint32_t uid;
	uint32_t ref_index;
	uint32_t str_idx;
};
ARRAY_DEFINE_TYPE(mail_index_strmap_rec, struct mail_index_strmap_rec);

// TRUE when the record's string equals key.
typedef bool mail_index_strmap_key_cmp_t(const char *key,
					 const struct mail_index_strmap_rec *rec, void *context);
// 1 when the two records' strings are equal, 0 when they differ, -1 when one cannot be read.
typedef int mail_index_strmap_rec_cmp_t(const struct mail_index_strmap_rec *rec1,
					const struct mail_index_strmap_rec *rec2, void *context);
// After renumbering: idx_map[old index] = new index (0: dropped) for old indexes below
// old_count; new_count - 1 is the highest new index. (NULL, 0, 0): the view was reset and every
// earlier index is void.
typedef void mail_index_strmap_remap_t(const uint32_t *idx_map, unsigned int old_count,
				       unsigned int new_count, void *context);

// A closed map of the file <index path><suffix>; nothing is read before a view syncs.
struct mail_index_strmap *mail_index_strmap_init(struct mail_index *index, const char *suffix);
void mail_index_strmap_deinit(struct mail_index_strmap **strmap);

// A view without records over idx_view, whose messages count as existing. *recs_r and *hash_r
// stay valid while the view lives: the records in (uid, ref_index) order, always followed by an
// all-zero record outside the count, and a table of record copies keyed by the CRC-32 of their
// strings (hash2_lookup() with a string key confirms candidates with key_compare_cb).
struct mail_index_strmap_view *
mail_index_strmap_view_open(struct mail_index_strmap *strmap, struct mail_index_view *idx_view,
			    mail_index_strmap_key_cmp_t *key_compare_cb,
			    mail_index_strmap_rec_cmp_t *rec_compare_cb,
			    mail_index_strmap_remap_t *remap_cb, void *context,
			    const ARRAY_TYPE(mail_index_strmap_rec) **recs_r,
			    const struct hash2_table **hash_r);
void mail_index_strmap_view_close(struct mail_index_strmap_view **view);
uint32_t mail_index_strmap_view_get_highest_idx(struct mail_index_strmap_view *view);
// The caller found a record that its message contradicts: the file is reported corrupted (with
// reason, when not NULL) and deleted, and the view reset.
void mail_index_strmap_view_set_corrupted(struct mail_index_strmap_view *view, const char *reason);

// Brings the view up to date with the file; *last_uid_r is the highest uid the view has records
// for, and the caller adds records for the newer messages.
struct mail_index_strmap_view_sync *
mail_index_strmap_view_sync_init(struct mail_index_strmap_view *view, uint32_t *last_uid_r);
// Each (uid, ref_index) added must be above the last one.
void mail_index_strmap_view_sync_add(struct mail_index_strmap_view_sync *sync, uint32_t uid,
				     uint32_t ref_index, const char *key);
// A record whose string nothing else shares.
void mail_index_strmap_view_sync_add_unique(struct mail_index_strmap_view_sync *sync,
					    uint32_t uid, uint32_t ref_index);
// Writes the additions, or renumbers the indexes and rewrites the file. 0, or -1 when the file
// could not be locked or written (the view keeps its records and re-reads the file later).
int mail_index_strmap_view_sync_commit(struct mail_index_strmap_view_sync **sync);
// Throws the view's records away: the view is reset and read again by the next sync.
void mail_index_strmap_view_sync_rollback(struct mail_index_strmap_view_sync **sync);

#endif
