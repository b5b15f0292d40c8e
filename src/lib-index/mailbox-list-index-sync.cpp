// Synchronising the mailbox list index, the only way the file changes: under the paired
// index's synchronisation lock the tree is loaded, the names that exist are recorded, and
// every directory with new records is appended as a new version linked from the old one
// (or from its parent record); records no longer seen get their deleted bit. Readers never
// see a version before it is complete. A file with much deleted space is rewritten whole.
// Damage or a failed write rolls everything back and gives -1.
#include "lib.h"
#include "array.h"
#include "crc32.h"
#include "file-cache.h"
#include "hash.h"
#include "nfs-workarounds.h"
#include "str.h"
#include "write-full.h"
#include "mail-index-private.h"
#include "mailbox-list-index-private.h"

#include <cstddef>
#include <unistd.h>

struct mailbox_list_sync_dir;

struct mailbox_list_sync_record {
	uint32_t name_hash;
	// in the paired index; 0 while not known
	uint32_t seq;
	uint32_t uid;
	const char *name;
	// name_offset in the file for records read from it
	uint32_t name_offset;
	// where the record lies in the file; 0 for new records
	uint32_t file_pos;
	struct mailbox_list_sync_dir *dir;
	// the child directory's first version (decoded); 0 for none
	uint32_t dir_offset;

	bool created:1;
	bool seen:1;
	bool exists:1;
	bool deleted:1;
};

struct mailbox_list_sync_dir {
	// sorted like the file
	ARRAY(struct mailbox_list_sync_record) records;
	// the newest version in the file; 0 for a new directory
	uint32_t offset;
	uint32_t old_dir_size;
	unsigned int seen_records_count;
	unsigned int new_records_count;
};

struct mailbox_list_index_sync_ctx {
	struct mailbox_list_index *index;
	struct mailbox_list_index_view *view;
	pool_t pool;
	enum mailbox_list_sync_flags flags;
	const char *sync_path;

	struct mail_index_sync_ctx *mail_sync_ctx;
	struct mail_index_view *mail_view;
	struct mail_index_transaction *trans;

	struct mailbox_list_index_header hdr;
	struct mailbox_list_sync_dir *root, *sync_root;
	// the directory versions loaded: each is linked from one record
	struct hash_table *loaded;

	bool failed:1;
	bool changed:1;
	bool restart:1;
	bool partial:1;
	bool seen_sync_root:1;
};

static int sync_record_cmp(const struct mailbox_list_sync_record *rec, uint32_t hash,
			   const char *name)
{
	if (rec->name_hash != hash)
		return rec->name_hash < hash ? -1 : 1;
	return strcmp(rec->name, name);
}

// The record's position in dir, or where it would go: TRUE when found.
static bool sync_dir_find(struct mailbox_list_sync_dir *dir, uint32_t hash, const char *name,
			  unsigned int *idx_r)
{
	unsigned int low = 0, high;
	const struct mailbox_list_sync_record *recs = array_get(&dir->records, &high);

	while (low < high) {
		unsigned int mid = low + (high - low) / 2;
		int cmp = sync_record_cmp(&recs[mid], hash, name);

		if (cmp == 0) {
			*idx_r = mid;
			return true;
		}
		if (cmp < 0)
			low = mid + 1;
		else
			high = mid;
	}
	*idx_r = low;
	return false;
}

static struct mailbox_list_sync_dir *sync_dir_new(struct mailbox_list_index_sync_ctx *ctx)
{
	struct mailbox_list_sync_dir *dir = p_new(ctx->pool, struct mailbox_list_sync_dir, 1);

	array_create(&dir->records, ctx->pool, 8);
	return dir;
}

// Loads the newest version of the directory whose first version is at offset: NULL after
// damage was reported.
static struct mailbox_list_sync_dir *sync_dir_load(struct mailbox_list_index_sync_ctx *ctx,
						   uint32_t offset)
{
	struct mailbox_list_index *index = ctx->index;
	const struct mailbox_list_dir_record *dir;
	struct mailbox_list_sync_dir *sync_dir;

	if (mailbox_list_index_get_dir(ctx->view, &offset, &dir) < 0)
		return NULL;
	if (hash_lookup(ctx->loaded, (void *)(uintptr_t)(offset)) != NULL) {
		(void)mailbox_list_index_set_corrupted(index,
			"directory linked from more than one record");
		return NULL;
	}
	hash_insert(ctx->loaded, (void *)(uintptr_t)(offset), (void *)(uintptr_t)(1));
	sync_dir = sync_dir_new(ctx);
	sync_dir->offset = offset;
	sync_dir->old_dir_size = dir->dir_size;

	const struct mailbox_list_record *recs = mailbox_list_dir_records(dir);
	for (uint32_t i = 0; i < dir->count; i++) {
		struct mailbox_list_sync_record rec;
		const char *name = NULL;

		memset(&rec, 0, sizeof(rec));
		if (mailbox_list_index_get_name(index, recs[i].name_offset, &name) < 0)
			return NULL;
		rec.name_hash = recs[i].name_hash;
		rec.uid = recs[i].uid;
		rec.name = p_strdup(ctx->pool, name);
		rec.name_offset = recs[i].name_offset;
		rec.file_pos = offset + sizeof(*dir) + i * sizeof(*recs);
		rec.dir_offset = mail_index_offset_to_uint32(recs[i].dir_offset);
		rec.deleted = recs[i].deleted != 0;
		array_append(&sync_dir->records, &rec, 1);
	}
	return sync_dir;
}

// Loads every directory below dir: FALSE after damage was reported.
static bool sync_dir_load_tree(struct mailbox_list_index_sync_ctx *ctx,
			       struct mailbox_list_sync_dir *dir)
{
	struct mailbox_list_sync_record *rec;

	for (unsigned int rec_i = 0; rec_i < array_count(&dir->records); rec_i++) {
		rec = array_idx_modifiable(&dir->records, rec_i);
		if (rec->dir == NULL && rec->dir_offset != 0) {
			rec->dir = sync_dir_load(ctx, rec->dir_offset);
			if (rec->dir == NULL)
				return false;
		}
		if (rec->dir != NULL && !sync_dir_load_tree(ctx, rec->dir))
			return false;
	}
	return true;
}

static void sync_flags_update(struct mailbox_list_index_sync_ctx *ctx, uint32_t seq,
			      enum modify_type type, unsigned int flags)
{
	mail_index_update_flags(ctx->trans, seq, type, (enum mail_flags)flags);
}

// The record's sequence in the paired index, appending it there when missing: FALSE when
// the file and the index disagree (the sync fails).
static bool sync_record_get_seq(struct mailbox_list_index_sync_ctx *ctx,
				struct mailbox_list_sync_record *rec)
{
	if (rec->seq != 0)
		return true;
	if (rec->uid == 0) {
		(void)mailbox_list_index_set_corrupted(ctx->index, "Record with UID=0");
		ctx->failed = true;
		return false;
	}
	if (mail_index_lookup_seq(ctx->mail_view, rec->uid, &rec->seq))
		return true;
	if (rec->uid < mail_index_get_header(ctx->mail_view)->next_uid) {
		i_warning("%s: Desync: Record uid=%u expunged from mail index",
			  ctx->index->mail_index->filepath, rec->uid);
		ctx->failed = true;
		ctx->restart = true;
		return false;
	}
	mail_index_append(ctx->trans, rec->uid, &rec->seq);
	return true;
}

// The record's child directory, loaded from the file or made empty: FALSE after damage
// (the sync fails).
static bool sync_record_get_dir(struct mailbox_list_index_sync_ctx *ctx,
				struct mailbox_list_sync_record *rec)
{
	if (rec->dir == NULL) {
		rec->dir = rec->dir_offset == 0 ? sync_dir_new(ctx) :
			sync_dir_load(ctx, rec->dir_offset);
		if (rec->dir == NULL)
			ctx->failed = true;
	}
	return rec->dir != NULL;
}

static int sync_name(struct mailbox_list_index_sync_ctx *ctx,
		     struct mailbox_list_sync_dir *dir, const char *name, bool last_exists,
		     uint32_t *seq_r, struct mailbox_list_sync_dir **dir_r)
{
	const char *const *parts = t_strsplit(name, t_strdup_printf("%c", ctx->index->separator));
	struct mailbox_list_sync_record *rec = NULL;

	*seq_r = 0;
	for (; *parts != NULL; parts++) {
		if (**parts == '\0')
			continue;
		if (rec != NULL) {
			// the previous component has a successor
			sync_flags_update(ctx, rec->seq, MODIFY_ADD, MAILBOX_LIST_INDEX_FLAG_CHILDREN);
			sync_flags_update(ctx, rec->seq, MODIFY_REMOVE,
					  MAILBOX_LIST_INDEX_FLAG_NOCHILDREN);
			if (!rec->exists) {
				sync_flags_update(ctx, rec->seq, MODIFY_ADD,
						  MAILBOX_LIST_INDEX_FLAG_NONEXISTENT);
			}
			if (!sync_record_get_dir(ctx, rec))
				return -1;
			dir = rec->dir;
		}

		uint32_t hash = crc32_str(*parts);
		unsigned int idx;
		if (!sync_dir_find(dir, hash, *parts, &idx)) {
			struct mailbox_list_sync_record new_rec;

			memset(&new_rec, 0, sizeof(new_rec));
			new_rec.name_hash = hash;
			new_rec.name = p_strdup(ctx->pool, *parts);
			new_rec.uid = ctx->hdr.next_uid++;
			new_rec.created = true;
			mail_index_append(ctx->trans, new_rec.uid, &new_rec.seq);
			array_insert(&dir->records, idx, &new_rec, 1);
			dir->new_records_count++;
			ctx->changed = true;
		}
		rec = array_idx_modifiable(&dir->records, idx);
		if (rec->deleted) {
			// a deleted mailbox made again is another one, with a UID of its own;
			// its directory gets a new version without the bit
			rec->uid = ctx->hdr.next_uid++;
			rec->created = true;
			rec->deleted = false;
			rec->dir = NULL;
			rec->dir_offset = 0;
			mail_index_append(ctx->trans, rec->uid, &rec->seq);
			dir->new_records_count++;
			ctx->changed = true;
		}
		if (!sync_record_get_seq(ctx, rec))
			return -1;
		if (!rec->seen) {
			rec->seen = true;
			dir->seen_records_count++;
		}
	}
	if (rec != NULL && last_exists) {
		rec->exists = true;
		sync_flags_update(ctx, rec->seq, MODIFY_REMOVE, MAILBOX_LIST_INDEX_FLAG_NONEXISTENT);
	}
	if (rec != NULL) {
		*seq_r = rec->seq;
		if (dir_r != NULL) {
			if (!sync_record_get_dir(ctx, rec))
				return -1;
			*dir_r = rec->dir;
		}
	}
	return 0;
}

int mailbox_list_index_sync_more(struct mailbox_list_index_sync_ctx *ctx, const char *name,
				 uint32_t *seq_r)
{
	int ret;

	if (ctx->failed)
		return -1;
	T_BEGIN {
		ret = sync_name(ctx, ctx->sync_root, name, true, seq_r, NULL);
	} T_END;
	return ret;
}

struct mail_index_view *mailbox_list_index_sync_get_view(struct mailbox_list_index_sync_ctx *ctx)
{
	return ctx->mail_view;
}

struct mail_index_transaction *
mailbox_list_index_sync_get_transaction(struct mailbox_list_index_sync_ctx *ctx)
{
	return ctx->trans;
}

static void sync_free(struct mailbox_list_index_sync_ctx *ctx)
{
	if (ctx->view != NULL)
		mailbox_list_index_view_deinit(&ctx->view);
	hash_destroy(&ctx->loaded);
	pool_unref(&ctx->pool);
	i_free(ctx);
}

int mailbox_list_index_sync_init(struct mailbox_list_index *index, const char *path,
				 enum mailbox_list_sync_flags flags,
				 struct mailbox_list_index_sync_ctx **ctx_r)
{
	struct mailbox_list_index_sync_ctx *ctx;
	struct mail_index_sync_rec sync_rec;
	const struct mail_index_header *mhdr;
	int ret = 0;

	*ctx_r = NULL;
	ctx = i_new(struct mailbox_list_index_sync_ctx, 1);
	ctx->index = index;
	ctx->flags = flags;
	ctx->partial = (flags & MAILBOX_LIST_SYNC_FLAG_PARTIAL) != 0;
	ctx->pool = pool_alloconly_create("GROWING-mailbox list index sync", 32768);
	ctx->loaded = hash_create(default_pool, ctx->pool, 0, NULL, NULL);
	if (path != NULL && *path != '\0') {
		size_t len = strlen(path);
		ctx->sync_path = path[len - 1] == index->separator ? p_strdup(ctx->pool, path) :
			p_strdup_printf(ctx->pool, "%s%c", path, index->separator);
	}

	if (mail_index_sync_begin(index->mail_index, &ctx->mail_sync_ctx, &ctx->mail_view,
				  &ctx->trans, MAIL_INDEX_SYNC_FLAG_AVOID_FLAG_UPDATES) < 0) {
		sync_free(ctx);
		return -1;
	}
	// the index holds nothing the list index does not know
	while (mail_index_sync_next(ctx->mail_sync_ctx, &sync_rec)) ;

	if (index->fd != -1 && index->dotlock_set.nfs_flush)
		nfs_flush_read_cache_locked(index->filepath, index->fd);
	if ((index->fd == -1 ? mailbox_list_index_open_or_create(index) :
	     mailbox_list_index_refresh(index)) < 0 ||
	    mailbox_list_index_view_init(index, NULL, &ctx->view) < 0) {
		mail_index_sync_rollback(&ctx->mail_sync_ctx);
		sync_free(ctx);
		return -1;
	}
	ctx->hdr = *index->hdr;

	mhdr = mail_index_get_header(ctx->mail_view);
	if ((mhdr->uid_validity != 0 || mhdr->next_uid != 1) &&
	    mhdr->uid_validity != ctx->hdr.uid_validity) {
		i_warning("%s: Desync: uid_validity changed %u -> %u",
			  index->mail_index->filepath, mhdr->uid_validity, ctx->hdr.uid_validity);
		mail_index_reset(ctx->trans);
	}
	if (mhdr->uid_validity != ctx->hdr.uid_validity) {
		mail_index_update_header(ctx->trans, offsetof(struct mail_index_header, uid_validity),
					 &ctx->hdr.uid_validity, sizeof(ctx->hdr.uid_validity),
					 true);
	}

	if (ctx->hdr.used_space > ctx->hdr.header_size) {
		ctx->root = sync_dir_load(ctx, ctx->hdr.header_size);
		if (ctx->root == NULL)
			ret = -1;
	} else {
		ctx->root = sync_dir_new(ctx);
	}
	ctx->sync_root = ctx->root;
	if (ret == 0 && ctx->sync_path != NULL) T_BEGIN {
		uint32_t seq;
		ret = sync_name(ctx, ctx->root, ctx->sync_path, false, &seq, &ctx->sync_root);
	} T_END;
	if (ret < 0) {
		mail_index_sync_rollback(&ctx->mail_sync_ctx);
		sync_free(ctx);
		return -1;
	}
	*ctx_r = ctx;
	return 0;
}

static int sync_pwrite(struct mailbox_list_index_sync_ctx *ctx, const void *data, size_t size,
		       uint64_t offset)
{
	if (offset + size > (uint32_t)-1) {
		errno = EFBIG;
		return mailbox_list_index_set_syscall_error(ctx->index, "pwrite_full()");
	}
	if (pwrite_full(ctx->index->fd, data, size, (off_t)offset) < 0)
		return mailbox_list_index_set_syscall_error(ctx->index, "pwrite_full()");
	return 0;
}

// Expunges the record and everything below it from the paired index.
static void sync_expunge_tree(struct mailbox_list_index_sync_ctx *ctx,
			      struct mailbox_list_sync_record *rec)
{
	uint32_t seq = rec->seq;

	if (seq != 0 || mail_index_lookup_seq(ctx->mail_view, rec->uid, &seq))
		mail_index_expunge(ctx->trans, seq);
	if (rec->dir == NULL && rec->dir_offset != 0)
		rec->dir = sync_dir_load(ctx, rec->dir_offset);
	for (unsigned int i = 0; rec->dir != NULL && i < array_count(&rec->dir->records); i++)
		sync_expunge_tree(ctx, array_idx_modifiable(&rec->dir->records, i));
}

static bool sync_record_dropped(const struct mailbox_list_sync_record *rec, bool drop_unseen)
{
	return rec->deleted || (!rec->seen && drop_unseen);
}

// Appends a new version of dir with its kept records, the names of the new ones after
// them, and links it from the old version.
static int sync_write_dir_version(struct mailbox_list_index_sync_ctx *ctx,
				  struct mailbox_list_sync_dir *dir, bool drop_unseen)
{
	uint64_t offset = ((uint64_t)ctx->hdr.used_space + 3) & ~(uint64_t)3;
	buffer_t *buf = buffer_create_dynamic(pool_datastack_create(), 1024);
	string_t *names = t_str_new(256);
	struct mailbox_list_sync_record *rec;
	struct mailbox_list_dir_record head;
	unsigned int count = 0;

	for (unsigned int rec_i = 0; rec_i < array_count(&dir->records); rec_i++) {
		rec = array_idx_modifiable(&dir->records, rec_i);
		if (!sync_record_dropped(rec, drop_unseen))
			count++;
	}
	uint64_t names_offset = offset + sizeof(head) +
		(uint64_t)count * sizeof(struct mailbox_list_record);
	buffer_append_zero(buf, sizeof(head));
	for (unsigned int rec_i = 0; rec_i < array_count(&dir->records); rec_i++) {
		rec = array_idx_modifiable(&dir->records, rec_i);
		struct mailbox_list_record frec;

		if (sync_record_dropped(rec, drop_unseen))
			continue;
		if (rec->name_offset == 0) {
			rec->name_offset = (uint32_t)(names_offset + str_len(names));
			buffer_append(names, rec->name, strlen(rec->name) + 1);
		}
		memset(&frec, 0, sizeof(frec));
		frec.name_hash = rec->name_hash;
		frec.uid = rec->uid;
		frec.name_offset = rec->name_offset;
		frec.dir_offset = rec->dir_offset == 0 ? 0 :
			mail_index_uint32_to_offset(rec->dir_offset);
		rec->file_pos = (uint32_t)(offset + buf->used);
		buffer_append(buf, &frec, sizeof(frec));
	}
	buffer_append(buf, str_data(names), str_len(names));
	// every offset must stay encodable
	if (offset + buf->used >= 0x40000000) {
		errno = EFBIG;
		return mailbox_list_index_set_syscall_error(ctx->index, "pwrite_full()");
	}
	memset(&head, 0, sizeof(head));
	head.dir_size = (uint32_t)buf->used;
	head.count = count;
	buffer_write(buf, 0, &head, sizeof(head));
	if (sync_pwrite(ctx, buf->data, buf->used, offset) < 0)
		return -1;
	ctx->hdr.used_space = (uint32_t)(offset + buf->used);

	if (dir->offset != 0) {
		uint32_t link = mail_index_uint32_to_offset((uint32_t)offset);
		if (sync_pwrite(ctx, &link, sizeof(link), dir->offset) < 0)
			return -1;
		ctx->hdr.deleted_space += dir->old_dir_size + sizeof(head);
	}
	dir->offset = (uint32_t)offset;
	dir->old_dir_size = head.dir_size;
	dir->new_records_count = 0;
	for (unsigned int i = array_count(&dir->records); i > 0; i--) {
		if (sync_record_dropped(array_idx(&dir->records, i - 1), drop_unseen))
			array_delete(&dir->records, i - 1, 1);
	}
	return 0;
}

// Sets the deleted bit of the records not seen, in place.
static int sync_write_deleted_bits(struct mailbox_list_index_sync_ctx *ctx,
				   struct mailbox_list_sync_dir *dir)
{
	struct mailbox_list_sync_record *rec;

	for (unsigned int rec_i = 0; rec_i < array_count(&dir->records); rec_i++) {
		rec = array_idx_modifiable(&dir->records, rec_i);
		struct mailbox_list_record frec;

		if (rec->seen || rec->deleted)
			continue;
		memset(&frec, 0, sizeof(frec));
		frec.uid = rec->uid;
		frec.deleted = 1;
		// the second word holds the UID and the bit
		if (sync_pwrite(ctx, (const char *)&frec + sizeof(uint32_t), sizeof(uint32_t),
				(uint64_t)rec->file_pos + sizeof(uint32_t)) < 0)
			return -1;
		rec->deleted = true;
	}
	return 0;
}

// Writes dir, then what changed below it; a child directory written for the first time
// is linked from its record in place once it is complete. in_scope: dir is the sync root
// or below it, where names not seen are deleted (unless the sync is partial).
static int sync_write_dir(struct mailbox_list_index_sync_ctx *ctx,
			  struct mailbox_list_sync_dir *dir, bool in_scope)
{
	struct mailbox_list_sync_record *rec;
	unsigned int kept = 0, deleted_now = 0;

	if (dir == ctx->sync_root)
		in_scope = true;
	bool drop_unseen = in_scope && !ctx->partial;
	for (unsigned int rec_i = 0; rec_i < array_count(&dir->records); rec_i++) {
		rec = array_idx_modifiable(&dir->records, rec_i);
		if (rec->deleted)
			continue;
		if (!rec->seen && drop_unseen) {
			sync_expunge_tree(ctx, rec);
			deleted_now++;
		} else {
			kept++;
		}
	}

	if (dir->new_records_count > 0 || (dir->offset == 0 && kept > 0)) {
		if (sync_write_dir_version(ctx, dir, drop_unseen) < 0)
			return -1;
		ctx->changed = true;
	} else if (deleted_now > 0) {
		if (sync_write_deleted_bits(ctx, dir) < 0)
			return -1;
		ctx->changed = true;
	}

	for (unsigned int rec_i = 0; rec_i < array_count(&dir->records); rec_i++) {
		rec = array_idx_modifiable(&dir->records, rec_i);
		if (sync_record_dropped(rec, drop_unseen))
			continue;
		if (rec->dir == NULL && rec->dir_offset != 0 && drop_unseen) {
			// nothing below it was seen: its names go
			rec->dir = sync_dir_load(ctx, rec->dir_offset);
			if (rec->dir == NULL)
				return -1;
		}
		if (rec->dir == NULL)
			continue;
		bool child_new = rec->dir->offset == 0;
		if (sync_write_dir(ctx, rec->dir, in_scope) < 0)
			return -1;
		if (child_new && rec->dir->offset != 0) {
			rec->dir_offset = rec->dir->offset;
			uint32_t link = mail_index_uint32_to_offset(rec->dir_offset);
			if (sync_pwrite(ctx, &link, sizeof(link), (uint64_t)rec->file_pos +
					offsetof(struct mailbox_list_record, dir_offset)) < 0)
				return -1;
			ctx->changed = true;
		}
	}
	return 0;
}

static int sync_write_header(struct mailbox_list_index_sync_ctx *ctx)
{
	if (sync_pwrite(ctx, &ctx->hdr, sizeof(ctx->hdr), 0) < 0)
		return -1;
	if (!ctx->index->mail_index->fsync_disable && fdatasync(ctx->index->fd) < 0)
		return mailbox_list_index_set_syscall_error(ctx->index, "fdatasync()");
	return 0;
}

// Forgets where every directory and name lies, so that the whole tree is written anew.
static void sync_dir_forget_file(struct mailbox_list_sync_dir *dir)
{
	struct mailbox_list_sync_record *rec;

	for (unsigned int i = array_count(&dir->records); i > 0; i--) {
		if (array_idx(&dir->records, i - 1)->deleted)
			array_delete(&dir->records, i - 1, 1);
	}
	dir->offset = 0;
	dir->new_records_count = array_count(&dir->records);
	for (unsigned int rec_i = 0; rec_i < array_count(&dir->records); rec_i++) {
		rec = array_idx_modifiable(&dir->records, rec_i);
		rec->file_pos = 0;
		rec->name_offset = 0;
		rec->dir_offset = 0;
		rec->seen = true;
		if (rec->dir != NULL)
			sync_dir_forget_file(rec->dir);
	}
}

// Rewrites the whole tree into a new file: 0, or -1.
static int sync_recreate(struct mailbox_list_index_sync_ctx *ctx)
{
	if (!sync_dir_load_tree(ctx, ctx->root))
		return -1;
	if (mailbox_list_index_file_create(ctx->index, ctx->hdr.uid_validity) <= 0)
		return -1;
	uint32_t next_uid = ctx->hdr.next_uid;
	ctx->hdr = *ctx->index->hdr;
	ctx->hdr.next_uid = next_uid;
	sync_dir_forget_file(ctx->root);
	ctx->sync_root = ctx->root;
	if (sync_write_dir(ctx, ctx->root, true) < 0)
		return -1;
	return sync_write_header(ctx);
}

int mailbox_list_index_sync_commit(struct mailbox_list_index_sync_ctx **_ctx)
{
	struct mailbox_list_index_sync_ctx *ctx = *_ctx;
	int ret = ctx->failed ? -1 : 0;

	*_ctx = NULL;
	if (ret == 0) T_BEGIN {
		ret = sync_write_dir(ctx, ctx->root, ctx->sync_root == ctx->root);
		if (ret == 0 && ctx->changed)
			ret = sync_write_header(ctx);
		if (ret == 0 && ctx->hdr.used_space >= 1024 &&
		    ctx->hdr.deleted_space >= ctx->hdr.used_space / 100 * 10)
			ret = sync_recreate(ctx);
		if (ret == 0 && mailbox_list_index_map(ctx->index) <= 0)
			ret = -1;
	} T_END;

	if (ret == 0 || ctx->restart) {
		if (ctx->restart)
			mail_index_reset(ctx->trans);
		if (mail_index_sync_commit(&ctx->mail_sync_ctx) < 0)
			ret = -1;
	} else {
		mail_index_sync_rollback(&ctx->mail_sync_ctx);
	}
	sync_free(ctx);
	return ret;
}

void mailbox_list_index_sync_rollback(struct mailbox_list_index_sync_ctx **ctx)
{
	(*ctx)->failed = true;
	(void)mailbox_list_index_sync_commit(ctx);
}
