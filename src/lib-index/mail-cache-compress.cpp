// Cache compression: writes a new file with only the data still worth keeping (one record per
// message, no holes), under the cache's dot-lock name, and renames it over the old file; the
// caller's index transaction gets the extension reset and the new offsets. It is also how a
// cache file is first created. A failure leaves the old file in place and returns -1; a
// dot-lock held by another compressor gives up without an error message.
#include "lib.h"
#include "ioloop.h"
#include "file-cache.h"
#include "file-set-size.h"
#include "nfs-workarounds.h"
#include "ostream.h"
#include "read-full.h"
#include "write-full.h"
#include "mail-index-view-private.h"
#include "mail-index-transaction-private.h"
#include "mail-cache-private.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// State of one copy run, shared by the methods that build the new file. mail_cache_copy() sets it
// up, mail_cache_compress_choose_fields() fills field_file_map once, and
// mail_cache_compress_field() then adds one field at a time to buffer. The buffer holds a single
// message's record and is emptied for the next one; after the last message it holds the field
// header.
struct mail_cache_copy_context {
	struct mail_cache *cache;

	buffer_t *buffer;
	// One byte per registered field: the field_seen_value of the last message that had the field.
	// Raising the value for each message makes old marks stale without clearing the buffer.
	buffer_t *field_seen;
	uint8_t field_seen_value;
	// per registered field: where a copied BITMASK's data is in buffer, 0 when not copied
	ARRAY(uint32_t) bitmask_pos;
	// per registered field: its position in the new file or (uint32_t)-1
	ARRAY(uint32_t) field_file_map;
	unsigned int new_fields_count;

	// Set from the first new sequence on; such messages also keep fields whose decision is TEMP.
	bool new_msg:1;
};

// A nonzero need_compress_file_seq is the sequence of the file to be replaced, 0 means no request.
bool mail_cache_need_compress(struct mail_cache *cache)
{
	return cache->need_compress_file_seq != 0 && !cache->index->readonly;
}

// Gives each kept field the next free position, so used fields 0, 2 and 5 become 0, 1 and 2. It
// changes decision, used and last_used in the cache itself, so a failed compression has to read
// them back from the old file.
static void mail_cache_compress_choose_fields(struct mail_cache_copy_context *ctx)
{
	struct mail_cache *cache = ctx->cache;
	uint32_t day_stamp = cache->index->map == NULL ? 0 : cache->index->map->hdr.day_stamp;
	// The guard keeps the unsigned subtraction from wrapping. A limit of 0 lets no field age out,
	// as last_used can't be below it; a day stamp 100 above the constant gives 100, which drops a
	// field last used at 99 and keeps one at 100.
	uint32_t drop_limit = day_stamp <= MAIL_CACHE_FIELD_DROP_SECS ? 0 :
		day_stamp - MAIL_CACHE_FIELD_DROP_SECS;
	uint32_t none = (uint32_t)-1;

	for (unsigned int i = 0; i < cache->fields_count; i++)
		array_append(&ctx->field_file_map, &none, 1);

	if (cache->file_fields_count == 0) {
		// a new file: every registered field stays where it is registered
		for (unsigned int i = 0; i < cache->fields_count; i++)
			array_idx_set(&ctx->field_file_map, i, &i);
		ctx->new_fields_count = cache->fields_count;
		return;
	}

	for (unsigned int i = 0; i < cache->fields_count; i++) {
		struct mail_cache_field_private *priv = &cache->fields[i];
		enum mail_cache_decision_type dec = priv->field.decision;

		if ((dec & MAIL_CACHE_DECISION_FORCED) == 0 && priv->last_used < drop_limit &&
		    !priv->adding) {
			priv->field.decision = MAIL_CACHE_DECISION_NO;
			dec = MAIL_CACHE_DECISION_NO;
		}
		// The FORCED bit is masked out, so a forced NO loses its place as well. Only a field being
		// added right now is spared.
		if ((dec & ~MAIL_CACHE_DECISION_FORCED) == MAIL_CACHE_DECISION_NO &&
		    !priv->adding) {
			priv->used = false;
			priv->last_used = 0;
		}
		if (priv->used) {
			uint32_t pos = ctx->new_fields_count++;
			array_idx_set(&ctx->field_file_map, i, &pos);
		}
	}
}

// Appends one field as its new file position, a 32-bit size if the field has no fixed size, the
// data and zero padding to a multiple of 4. A variable field of 5 bytes takes 4 + 4 + 5 + 3 = 16
// bytes.
static void mail_cache_compress_field(struct mail_cache_copy_context *ctx,
				      const struct mail_cache_iterate_field *field)
{
	struct mail_cache *cache = ctx->cache;
	unsigned int idx = field->field_idx;
	const struct mail_cache_field *def = &cache->fields[idx].field;
	uint32_t file_pos = *array_idx(&ctx->field_file_map, idx);
	uint32_t *bitmask_pos = array_idx_modifiable(&ctx->bitmask_pos, idx);

	if (file_pos == (uint32_t)-1)
		return;

	const uint8_t *seen = (const uint8_t *)ctx->field_seen->data;
	if (idx < ctx->field_seen->used && seen[idx] == ctx->field_seen_value) {
		// an older occurrence: only bitmasks combine
		if (def->type == MAIL_CACHE_FIELD_BITMASK && *bitmask_pos != 0) {
			// The position is kept as an offset and turned into a pointer only here, because
			// appending can move the buffer's memory.
			unsigned char *dest = (unsigned char *)
				buffer_get_space_unsafe(ctx->buffer, *bitmask_pos, field->size);
			const unsigned char *src = (const unsigned char *)field->data;
			for (unsigned int i = 0; i < field->size; i++)
				dest[i] |= src[i];
		}
		return;
	}
	// Marked before the decision is checked, so older occurrences of a field that is not copied
	// end at the test above, with bitmask_pos still 0.
	buffer_write(ctx->field_seen, idx, &ctx->field_seen_value, 1);

	enum mail_cache_decision_type dec =
		(enum mail_cache_decision_type)(def->decision & ~MAIL_CACHE_DECISION_FORCED);
	// New messages keep TEMP and YES fields, older ones only YES fields.
	if (ctx->new_msg ? dec == MAIL_CACHE_DECISION_NO : dec != MAIL_CACHE_DECISION_YES)
		return;

	buffer_append(ctx->buffer, &file_pos, sizeof(file_pos));
	if (def->field_size == (unsigned int)-1) {
		uint32_t size32 = field->size;
		buffer_append(ctx->buffer, &size32, sizeof(size32));
	}
	if (def->type == MAIL_CACHE_FIELD_BITMASK)
		*bitmask_pos = ctx->buffer->used;
	buffer_append(ctx->buffer, field->data, field->size);
	if ((field->size % 4) != 0)
		buffer_append_zero(ctx->buffer, 4 - field->size % 4);
}

// Picks a sequence above both the extension's reset id and the current file's sequence: reset id
// 41 gives 42, but 51 if the file already has 50. A wrap to 0 becomes 1, since 0 means "no
// request" in need_compress_file_seq.
static uint32_t mail_cache_compress_new_file_seq(struct mail_cache *cache,
						 struct mail_index_view *view)
{
	uint32_t reset_id, file_seq;

	if (mail_index_ext_get_reset_id(view, view->map, cache->ext_id, &reset_id))
		file_seq = reset_id + 1;
	else
		file_seq = (uint32_t)ioloop_time;
	if (cache->hdr != NULL && file_seq <= cache->hdr->file_seq)
		file_seq = cache->hdr->file_seq + 1;
	return file_seq == 0 ? 1 : file_seq;
}

// Writes header, records and field header to fd in that order, and appends one offset per message,
// 0 when it has no record. Success also switches the cache's field maps to the new file, so the
// caller must then install that file.
static int mail_cache_copy(struct mail_cache *cache, struct mail_index_transaction *trans,
			   int fd, uint32_t *file_seq_r, ARRAY_TYPE(uint32_t) *offsets)
{
	struct mail_cache_copy_context ctx;
	struct mail_cache_lookup_iterate_ctx iter;
	struct mail_cache_iterate_field field;
	struct mail_cache_header hdr;
	struct mail_cache_record rec;
	struct mail_index_view *view = mail_index_transaction_get_view(trans);
	unsigned int orig_fields_count = cache->fields_count;
	int ret = 0;

	memset(&ctx, 0, sizeof(ctx));
	ctx.cache = cache;
	ctx.buffer = buffer_create_dynamic(default_pool, 4096);
	ctx.field_seen = buffer_create_dynamic(default_pool, 64);
	array_create(&ctx.bitmask_pos, default_pool, cache->fields_count + 1);
	array_create(&ctx.field_file_map, default_pool, cache->fields_count + 1);

	// The first write of this header only reserves its space; field_header_offset and
	// used_file_size are still 0 and become known at the end.
	memset(&hdr, 0, sizeof(hdr));
	hdr.version = MAIL_CACHE_VERSION;
	hdr.compat_sizeof_uoff_t = sizeof(uoff_t);
	hdr.indexid = cache->index->indexid;
	hdr.file_seq = mail_cache_compress_new_file_seq(cache, view);

	struct ostream *output = o_stream_create_fd_file(fd, 0, false);
	o_stream_cork(output);
	(void)o_stream_send(output, &hdr, sizeof(hdr));

	mail_cache_compress_choose_fields(&ctx);

	struct mail_cache_view *cache_view = mail_cache_view_open(cache, view);
	if (!cache->opened)
		(void)mail_cache_open_and_verify(cache);
	// without a usable file no message has anything to copy: creating the file costs
	// nothing per message
	uint32_t message_count = MAIL_CACHE_IS_UNUSABLE(cache) ? 0 :
		mail_index_view_get_messages_count(view);
	uint32_t first_new_seq = mail_cache_get_first_new_seq(view);

	for (uint32_t seq = 1; seq <= message_count; seq++) {
		uint32_t offset = 0;

		// Expunged messages get an entry too, because the caller takes entry i as sequence i + 1.
		if (mail_index_transaction_is_expunged(trans, seq)) {
			array_append(offsets, &offset, 1);
			continue;
		}
		// After 255 the value wraps to 0. The marks are then dropped and counting restarts at 1,
		// or marks from 255 messages ago would look current.
		if (++ctx.field_seen_value == 0) {
			buffer_reset(ctx.field_seen);
			ctx.field_seen_value++;
		}
		for (unsigned int i = 0; i < cache->fields_count; i++)
			array_idx_clear(&ctx.bitmask_pos, i);
		ctx.new_msg = seq >= first_new_seq;

		// A zeroed record header goes in first and is overwritten once the size, which includes
		// it, is known. If nothing follows it, no record is written.
		memset(&rec, 0, sizeof(rec));
		buffer_set_used_size(ctx.buffer, 0);
		buffer_append(ctx.buffer, &rec, sizeof(rec));
		mail_cache_lookup_iter_init(cache_view, seq, &iter);
		// a damaged chain just ends this message's fields
		while (mail_cache_lookup_iter_next(&iter, &field) > 0)
			mail_cache_compress_field(&ctx, &field);

		if (ctx.buffer->used > sizeof(rec)) {
			rec.size = ctx.buffer->used;
			buffer_write(ctx.buffer, 0, &rec, sizeof(rec));
			offset = (uint32_t)output->offset;
			(void)o_stream_send(output, ctx.buffer->data, ctx.buffer->used);
		}
		array_append(offsets, &offset, 1);
	}
	mail_cache_view_close(cache_view);
	// Both arrays were filled for the earlier count; a field registered meanwhile would have no
	// entry.
	i_assert(orig_fields_count == cache->fields_count);

	// the new file's field maps
	mail_cache_fields_forget_file(cache);
	cache->file_fields_count = ctx.new_fields_count;
	cache->file_field_map = i_new(uint32_t, ctx.new_fields_count + 1);
	for (unsigned int i = 0; i < cache->fields_count; i++) {
		uint32_t pos = *array_idx(&ctx.field_file_map, i);
		cache->field_file_map[i] = pos;
		if (pos != (uint32_t)-1)
			cache->file_field_map[pos] = i;
		// Fields fall back to TEMP with each compression, before the field header is built from
		// the cache. A forced YES doesn't compare equal and stays.
		if (cache->fields[i].field.decision == MAIL_CACHE_DECISION_YES)
			cache->fields[i].field.decision = MAIL_CACHE_DECISION_TEMP;
	}

	buffer_set_used_size(ctx.buffer, 0);
	mail_cache_header_fields_get(cache, ctx.buffer);
	hdr.field_header_offset = mail_index_uint32_to_offset((uint32_t)output->offset);
	(void)o_stream_send(output, ctx.buffer->data, ctx.buffer->used);
	hdr.used_file_size = (uint32_t)output->offset;

	o_stream_uncork(output);
	// The results of the sends were ignored, so write errors surface here. The final header may be
	// written only after the flush, or the buffered placeholder could land on top of it.
	if (o_stream_flush(output) < 0) {
		errno = output->stream_errno;
		(void)mail_cache_set_syscall_error(cache, "o_stream_flush()");
		ret = -1;
	} else if (pwrite_full(fd, &hdr, sizeof(hdr), 0) < 0) {
		(void)mail_cache_set_syscall_error(cache, "pwrite_full()");
		ret = -1;
	} else if (hdr.used_file_size < MAIL_CACHE_INITIAL_SIZE) {
		// room for the first additions; failing to make it does no harm
		(void)file_set_size(fd, MAIL_CACHE_INITIAL_SIZE);
	}
	o_stream_destroy(&output);

	buffer_free(&ctx.buffer);
	buffer_free(&ctx.field_seen);
	array_free(&ctx.bitmask_pos);
	array_free(&ctx.field_file_map);
	*file_seq_r = hdr.file_seq;
	return ret;
}

// 1 when the file at the path is another one than expected, 0 not, -1.
static int mail_cache_compress_has_file_changed(struct mail_cache *cache)
{
	struct mail_cache_header hdr;

	for (unsigned int i = 0;; i++) {
		struct stat st;
		if (nfs_safe_stat(cache->filepath, &st) < 0) {
			// With no file at the path nothing can have replaced ours, and compression goes on to
			// create one.
			if (errno == ENOENT)
				return 0;
			(void)mail_cache_set_syscall_error(cache, "stat()");
			return -1;
		}
		int ret, read_errno;
		if (cache->fd != -1 && st.st_ino == cache->st_ino && st.st_dev == cache->st_dev) {
			// closing a second descriptor of the file would drop our fcntl lock on it
			ret = pread_full(cache->fd, &hdr, sizeof(hdr), 0);
			read_errno = errno;
		} else {
			int fd = nfs_safe_open(cache->filepath, O_RDONLY);
			if (fd == -1) {
				if (errno == ENOENT)
					return 0;
				(void)mail_cache_set_syscall_error(cache, "open()");
				return -1;
			}
			ret = read_full(fd, &hdr, sizeof(hdr));
			read_errno = errno;
			(void)close(fd);
		}
		if (ret < 0) {
			// On NFS the file can be replaced between lookup and read; the next round looks the
			// path up again.
			if (read_errno == ESTALE && i < MAIL_INDEX_ESTALE_RETRY_COUNT)
				continue;
			errno = read_errno;
			(void)mail_cache_set_syscall_error(cache, "read()");
			return -1;
		}
		if (ret == 0)
			return 0;
		// If sequence 42 was to be compressed, a file with 42 is still the old one, while 43 means
		// somebody else has finished. Without a request, any file with a full header counts as
		// changed.
		return cache->need_compress_file_seq == 0 ||
			cache->need_compress_file_seq != hdr.file_seq ? 1 : 0;
	}
}

// Needs cache->compressing set by the caller. *unlock is cleared when the cache lock is released
// in here, so that the caller doesn't release it again.
static int mail_cache_compress_locked(struct mail_cache *cache,
				      struct mail_index_transaction *trans, bool *unlock)
{
	struct dotlock *dotlock;
	struct stat st;
	uint32_t file_seq;
	ARRAY_TYPE(uint32_t) offsets;
	int fd, ret;

	if (mail_cache_header_fields_read(cache) < 0)
		return -1;

	// Mode 0660 gives the mask 0006, which leaves 0660 of a file created with 0666. The mask is
	// process-wide and is restored right after the open.
	mode_t old_mask = umask(cache->index->mode ^ 0666);
	fd = file_dotlock_open(&cache->dotlock_settings, cache->filepath,
			       DOTLOCK_CREATE_FLAG_NONBLOCK, &dotlock);
	umask(old_mask);
	if (fd == -1) {
		if (errno != EAGAIN)
			(void)mail_cache_set_syscall_error(cache, "file_dotlock_open()");
		return -1;
	}

	// Checked only while holding the dot-lock, so another compressor can't swap the file between
	// this check and the rename.
	ret = mail_cache_compress_has_file_changed(cache);
	if (ret != 0) {
		(void)file_dotlock_delete(&dotlock);
		if (ret < 0)
			return -1;
		// another process compressed just now: use its file
		cache->need_compress_file_seq = 0;
		if (*unlock) {
			(void)mail_cache_unlock(cache);
			*unlock = false;
		}
		cache->compressing = false;
		return mail_cache_reopen(cache);
	}

	if (cache->index->gid != (gid_t)-1 && fchown(fd, (uid_t)-1, cache->index->gid) < 0) {
		(void)mail_cache_set_syscall_error(cache, "fchown()");
		(void)file_dotlock_delete(&dotlock);
		return -1;
	}

	array_create(&offsets, default_pool, 128);
	ret = mail_cache_copy(cache, trans, fd, &file_seq, &offsets);
	// Done before the rename, so that a late write error still leaves the old file in place.
	if (ret == 0 && cache->index->nfs_flush && fdatasync(fd) < 0) {
		(void)mail_cache_set_syscall_error(cache, "fdatasync()");
		ret = -1;
	}
	if (ret < 0) {
		// undo the decision changes that choosing the fields made
		(void)file_dotlock_delete(&dotlock);
		(void)mail_cache_header_fields_read(cache);
		array_free(&offsets);
		return -1;
	}
	if (fstat(fd, &st) < 0) {
		(void)mail_cache_set_syscall_error(cache, "fstat()");
		(void)file_dotlock_delete(&dotlock);
		array_free(&offsets);
		return -1;
	}
	// The descriptor stays open to become cache->fd, which is why the failure branch closes it.
	// Once this succeeds the new file is in place, and later errors don't bring the old one back.
	if (file_dotlock_replace(&dotlock, DOTLOCK_REPLACE_FLAG_DONT_CLOSE_FD) <= 0) {
		(void)mail_cache_set_syscall_error(cache, "file_dotlock_replace()");
		(void)close(fd);
		array_free(&offsets);
		return -1;
	}

	// The reset must precede the offset updates, which belong to the new file. Its id is the new
	// file's sequence, from which the next compression derives its own.
	mail_index_ext_reset(trans, cache->ext_id, file_seq, true);
	cache->compressed_file_seq = file_seq;
	unsigned int count;
	const uint32_t *offs = array_get(&offsets, &count);
	for (unsigned int i = 0; i < count; i++) {
		if (offs[i] != 0)
			mail_index_update_ext(trans, i + 1, cache->ext_id, &offs[i], NULL);
	}
	array_free(&offsets);

	// The lock was taken on the old file, so it is released before that descriptor is closed.
	if (*unlock) {
		(void)mail_cache_unlock(cache);
		*unlock = false;
	}
	mail_cache_file_close(cache);
	cache->fd = fd;
	cache->st_ino = st.st_ino;
	cache->st_dev = st.st_dev;
	if (cache->file_cache != NULL)
		file_cache_set_fd(cache->file_cache, fd);
	cache->field_header_write_pending = false;

	if (mail_cache_map(cache, 0, 0) < 0 || mail_cache_header_fields_read(cache) < 0)
		return -1;
	cache->need_compress_file_seq = 0;
	return 0;
}

int mail_cache_compress(struct mail_cache *cache, struct mail_index_transaction *trans)
{
	bool unlock = false;
	int ret;

	i_assert(!cache->compressing);

	if (MAIL_INDEX_IS_IN_MEMORY(cache->index) || cache->index->readonly)
		return 0;

	if (cache->index->lock_method == FILE_LOCK_METHOD_DOTLOCK) {
		// the new file's dot-lock is the cache lock itself
		if (!MAIL_CACHE_IS_UNUSABLE(cache) && cache->file_cache != NULL)
			mail_index_flush_read_cache(cache->index, cache->filepath, cache->fd, false);
	} else {
		// Above 0 the lock is ours to release; 0 goes on without one.
		ret = mail_cache_try_lock(cache);
		if (ret < 0)
			return -1;
		unlock = ret > 0;
	}

	cache->compressing = true;
	ret = mail_cache_compress_locked(cache, trans, &unlock);
	cache->compressing = false;
	if (unlock && mail_cache_unlock(cache) < 0)
		ret = -1;
	return ret;
}
