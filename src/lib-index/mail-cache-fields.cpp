// The cache field registry and the file's field headers: registering fields by name (case
// insensitive), finding the last header of the chain (a walk bounded by the file size), reading
// it into the field maps, serialising a complete header and updating last-used stamps and
// decisions in place. A damaged header marks the cache corrupted; nothing here asserts on file
// contents.
#include "lib.h"
#include "ioloop.h"
#include "file-cache.h"
#include "read-full.h"
#include "mail-cache-private.h"

#include <cerrno>

// Only these two types have a size that belongs to the field itself; a value of another type is
// stored with its own size word in each record.
static bool field_has_fixed_size(enum mail_cache_field_type type)
{
	return type == MAIL_CACHE_FIELD_FIXED_SIZE || type == MAIL_CACHE_FIELD_BITMASK;
}

// NULL when the registration agrees with the field, else the corruption reason's format.
static const char *field_mismatch(const struct mail_cache_field *registered,
				  const struct mail_cache_field *field)
{
	if (registered->type != field->type)
		return "registered field %s type changed";
	// Sizes are compared for fixed-size types only, because any other field is registered with
	// size -1 whatever size the caller or the file gave.
	if (field_has_fixed_size(field->type) && registered->field_size != field->field_size)
		return "registered field %s size changed";
	return NULL;
}

// The hash value is the index itself, so field 0 is stored as a NULL pointer; hash_lookup_full()
// tells that apart from a missing name. When the name is unknown, *idx_r is left unset.
static bool mail_cache_field_lookup(struct mail_cache *cache, const char *name,
				    unsigned int *idx_r)
{
	void *orig_key, *value;

	if (!hash_lookup_full(cache->field_name_hash, name, &orig_key, &value))
		return false;
	*idx_r = (unsigned int)(uintptr_t)value;
	return true;
}

// The caller must have checked that the name is not registered yet. Growing can move both arrays,
// so a pointer into cache->fields taken before a registration must not be used after it; indexes
// stay valid.
static void mail_cache_field_add_new(struct mail_cache *cache, const struct mail_cache_field *field)
{
	unsigned int idx = cache->fields_count;

	// fields and field_file_map share one allocated count and grow together (16, 32, 64 and so
	// on), so an index valid in one is valid in the other.
	if (idx == cache->fields_alloc) {
		// doubling: thousands of fields registered one by one cost linear time
		unsigned int alloc = idx < 16 ? 16 : idx * 2;
		cache->fields = (struct mail_cache_field_private *)
			i_realloc(cache->fields, idx * sizeof(*cache->fields),
				  alloc * sizeof(*cache->fields));
		cache->field_file_map = (uint32_t *)
			i_realloc(cache->field_file_map, idx * sizeof(uint32_t),
				  alloc * sizeof(uint32_t));
		cache->fields_alloc = alloc;
	}
	cache->fields_count++;

	struct mail_cache_field_private *priv = &cache->fields[idx];
	memset(priv, 0, sizeof(*priv));
	priv->field = *field;
	priv->field.idx = idx;
	// When the header parser registers a field, the name points into the mapped file, so the field
	// and the hash key need a copy from the cache's own pool.
	priv->field.name = p_strdup(cache->field_pool, field->name);
	// -1 marks a variable size and tells mail_cache_lookup_iter_next to read the size from the
	// record.
	if (!field_has_fixed_size(field->type))
		priv->field.field_size = (unsigned int)-1;
	// The field has no place in the file's header until mail_cache_header_fields_parse meets it
	// there.
	cache->field_file_map[idx] = (uint32_t)-1;
	hash_insert(cache->field_name_hash, (void *)priv->field.name, (void *)(uintptr_t)idx);
}

// Sets idx in each of the caller's entries. A known name keeps its stored definition and decision;
// if its type or fixed size differs, the cache is marked corrupted, yet the entry still gets the
// existing index and the loop goes on.
void mail_cache_register_fields(struct mail_cache *cache, struct mail_cache_field *fields,
				unsigned int fields_count)
{
	unsigned int next_idx = cache->fields_count;

	for (unsigned int i = 0; i < fields_count; i++) {
		unsigned int idx;

		// A bad type is a caller's mistake here. The header parser rejects bad types from the file
		// before it registers anything.
		i_assert(fields[i].type < MAIL_CACHE_FIELD_COUNT);
		if (mail_cache_field_lookup(cache, fields[i].name, &idx)) {
			const char *reason = field_mismatch(&cache->fields[idx].field, &fields[i]);
			if (reason != NULL)
				mail_cache_set_corrupted(cache, reason, fields[i].name);
			fields[i].idx = idx;
			continue;
		}
		unsigned int j;
		for (j = 0; j < i; j++) {
			if (strcasecmp(fields[i].name, fields[j].name) == 0)
				break;
		}
		if (j < i) {
			fields[i].idx = fields[j].idx;
			continue;
		}
		// next_idx moves in step with fields_count: with 5 fields registered, the first new name
		// gets 5 here and the same 5 inside mail_cache_field_add_new.
		fields[i].idx = next_idx++;
		// indexes are handed out in order, so the new field is added right away
		mail_cache_field_add_new(cache, &fields[i]);
	}
}

// Returns -1 for an unknown name. The cache is not opened here, so a field named only in the
// file's header is not found until that header has been read.
unsigned int mail_cache_register_lookup(struct mail_cache *cache, const char *name)
{
	unsigned int idx;

	return mail_cache_field_lookup(cache, name, &idx) ? idx : (unsigned int)-1;
}

// The list and its names are allocated from the caller's pool, so they do not change or move when
// the registry grows later. With no fields the result is NULL and the count 0.
const struct mail_cache_field *
mail_cache_register_get_list(struct mail_cache *cache, pool_t pool, unsigned int *count_r)
{
	struct mail_cache_field *list;

	// Opening may register fields found in the file, so the count has to be taken after it.
	if (!cache->opened)
		(void)mail_cache_open_and_verify(cache);

	*count_r = cache->fields_count;
	if (cache->fields_count == 0)
		return NULL;
	list = p_new(pool, struct mail_cache_field, cache->fields_count);
	for (unsigned int i = 0; i < cache->fields_count; i++) {
		list[i] = cache->fields[i].field;
		list[i].name = p_strdup(pool, list[i].name);
	}
	return list;
}

enum mail_cache_decision_type mail_cache_field_get_decision(struct mail_cache *cache,
							    unsigned int field_idx)
{
	i_assert(field_idx < cache->fields_count);
	return cache->fields[field_idx].field.decision;
}

// Clears the mapping between field indexes and file positions in both directions. The registered
// fields, their indexes, decisions and last-used stamps stay.
void mail_cache_fields_forget_file(struct mail_cache *cache)
{
	for (unsigned int i = 0; i < cache->fields_count; i++)
		cache->field_file_map[i] = (uint32_t)-1;
	i_free(cache->file_field_map);
	cache->file_field_map = NULL;
	cache->file_fields_count = 0;
}

static int mail_cache_read_field_header_start(struct mail_cache *cache, uint32_t offset,
					      struct mail_cache_header_fields *fh_r)
{
	int ret;

	if (cache->mmap_base != NULL) {
		// The sum is made in 64 bits; in 32 bits an offset near the top of the range would wrap to
		// a small number and pass the check.
		if ((uint64_t)offset + sizeof(*fh_r) > cache->mmap_length) {
			mail_cache_set_corrupted(cache, "header field next_offset points outside file");
			return -1;
		}
		memcpy(fh_r, CONST_PTR_OFFSET(cache->data, offset), sizeof(*fh_r));
		return 0;
	}
	ret = pread_full(cache->fd, fh_r, sizeof(*fh_r), offset);
	// A failed read is a system error and says nothing about the contents, while a file that ends
	// too early (0 below) means that the offset was bad.
	if (ret < 0) {
		(void)mail_cache_set_syscall_error(cache, "pread()");
		return -1;
	}
	if (ret == 0) {
		mail_cache_set_corrupted(cache, "header field next_offset points outside file");
		return -1;
	}
	return 0;
}

// The offset of the last field header (0 for an unusable cache); with want_contents its
// whole header is mapped as well.
static int mail_cache_header_fields_get_offset(struct mail_cache *cache, uint32_t *offset_r,
					       bool want_contents)
{
	struct mail_cache_header_fields fh;
	uoff_t file_size;
	uint32_t offset, next_offset;
	unsigned int walked = 0;

	*offset_r = 0;
	if (MAIL_CACHE_IS_UNUSABLE(cache))
		return 0;

	// The last header of the chain is the current one. Starting from the one found earlier saves
	// walking the whole chain again, and still finds headers linked after it.
	offset = cache->last_field_header_offset != 0 ? cache->last_field_header_offset :
		mail_index_offset_to_uint32(cache->hdr->field_header_offset);
	if (offset == 0) {
		mail_cache_set_corrupted(cache, "missing header fields");
		return -1;
	}
	if (mail_cache_get_file_size(cache, &file_size) < 0)
		return -1;

	// headers never overlap, so a chain longer than this must loop
	uoff_t max_headers = file_size / sizeof(fh) + 1;
	for (;;) {
		// Catches loops over several headers, such as A to B to A: each header takes at least
		// sizeof(fh) bytes, so a valid chain cannot have more than max_headers of them.
		if (++walked > max_headers) {
			mail_cache_set_corrupted(cache, "next_offset in field header loops");
			return -1;
		}
		if (mail_cache_read_field_header_start(cache, offset, &fh) < 0)
			return -1;
		next_offset = mail_index_offset_to_uint32(fh.next_offset);
		if (next_offset == 0)
			break;
		if (next_offset == offset) {
			mail_cache_set_corrupted(cache, "next_offset in field header loops");
			return -1;
		}
		offset = next_offset;
	}

	cache->last_field_header_offset = offset;
	// walked counts the headers visited by this call, so a long chain is noticed when the walk
	// starts far enough back.
	if (walked > MAIL_CACHE_MAX_FIELD_HEADERS)
		cache->need_compress_file_seq = cache->hdr->file_seq;

	if (want_contents) {
		// mail_cache_header_fields_update overwrites stamps and decisions in place, so cached
		// pages may hold old values and must be dropped before mapping.
		if (cache->file_cache != NULL)
			file_cache_invalidate(cache->file_cache, offset, fh.size);
		if (mail_cache_map(cache, offset, fh.size) < 0)
			return -1;
		if (MAIL_CACHE_IS_UNUSABLE(cache))
			return -1;
	}
	*offset_r = offset;
	return 0;
}

// Fields last used before the returned time are due for dropping. Without a map, or with a small
// day_stamp, the limit is 0 and nothing is due; a plain subtraction would wrap to a huge limit.
static uint32_t mail_cache_drop_limit(struct mail_cache *cache)
{
	uint32_t day_stamp = cache->index->map == NULL ? 0 : cache->index->map->hdr.day_stamp;

	return day_stamp <= MAIL_CACHE_FIELD_DROP_SECS ? 0 : day_stamp - MAIL_CACHE_FIELD_DROP_SECS;
}

// After the fixed part come four arrays, then the names: 4-byte last-used stamps, 4-byte sizes,
// 1-byte types and 1-byte decisions. With count 3 they start at 0, 12, 24 and 27 past the fixed
// part, and the names at 30, each ended by a NUL.
static int mail_cache_header_fields_parse(struct mail_cache *cache, const unsigned char *p,
					  uint32_t count, uint32_t size)
{
	const unsigned char *names = p + sizeof(struct mail_cache_header_fields) +
		(size_t)count * 10;
	const unsigned char *end = p + size;
	const unsigned char *types = p + sizeof(struct mail_cache_header_fields) +
		(size_t)count * 8;
	uint32_t drop_limit = mail_cache_drop_limit(cache);

	for (uint32_t i = 0; i < count; i++) {
		struct mail_cache_field field;
		uint32_t last_used, field_size;
		unsigned int idx;

		const unsigned char *name_end =
			(const unsigned char *)memchr(names, '\0', end - names);
		// If there are fewer names than fields, names reaches end, memchr() searches 0 bytes and
		// its NULL is caught here as well.
		if (name_end == NULL || name_end == names) {
			mail_cache_set_corrupted(cache, "field header names corrupted");
			return -1;
		}
		memcpy(&last_used, p + sizeof(struct mail_cache_header_fields) + i * 4, 4);
		memcpy(&field_size, p + sizeof(struct mail_cache_header_fields) +
		       (size_t)count * 4 + i * 4, 4);
		uint8_t type = types[i];
		uint8_t decision = types[count + i];
		if (type >= MAIL_CACHE_FIELD_COUNT) {
			mail_cache_set_corrupted(cache, "field type corrupted");
			return -1;
		}
		// The FORCED bit may be combined with a decision, so it is masked out before the range
		// check.
		if ((decision & ~MAIL_CACHE_DECISION_FORCED) > MAIL_CACHE_DECISION_YES) {
			mail_cache_set_corrupted(cache, "field decision type corrupted");
			return -1;
		}

		memset(&field, 0, sizeof(field));
		field.name = (const char *)names;
		field.type = (enum mail_cache_field_type)type;
		field.field_size = field_size;
		field.decision = (enum mail_cache_decision_type)decision;

		if (mail_cache_field_lookup(cache, field.name, &idx)) {
			struct mail_cache_field_private *priv = &cache->fields[idx];
			// A decision changed in memory but not yet written wins over the file's; otherwise
			// reading the header before an update would undo the change.
			if (!priv->decision_dirty)
				priv->field.decision = field.decision;
			const char *reason = field_mismatch(&priv->field, &field);
			if (reason != NULL) {
				mail_cache_set_corrupted(cache, reason, field.name);
				return -1;
			}
		} else {
			mail_cache_register_fields(cache, &field, 1);
			idx = field.idx;
		}
		// The maps were cleared before parsing, so an index that is already set means the same
		// name, ignoring case, occurred earlier in this header.
		if (cache->field_file_map[idx] != (uint32_t)-1) {
			mail_cache_set_corrupted(cache, "Duplicated field in header: %s", field.name);
			return -1;
		}

		// Looked up again by index, because registering a field may have moved the array.
		struct mail_cache_field_private *priv = &cache->fields[idx];
		priv->used = true;
		cache->field_file_map[idx] = i;
		cache->file_field_map[i] = idx;
		// The newer stamp wins, so a use noted in memory survives reading an older stamp from the
		// file.
		if (last_used > priv->last_used)
			priv->last_used = last_used;

		// compression would drop it
		if (priv->last_used != 0 && priv->last_used < drop_limit &&
		    priv->field.decision != MAIL_CACHE_DECISION_NO &&
		    (priv->field.decision & MAIL_CACHE_DECISION_FORCED) == 0)
			cache->need_compress_file_seq = cache->hdr->file_seq;

		names = name_end + 1;
	}
	return 0;
}

// Returns 0 without touching the maps when the cache is unusable. Otherwise the maps are rebuilt
// from the last header, and field data found earlier through file_field_map should be looked up
// again.
int mail_cache_header_fields_read(struct mail_cache *cache)
{
	struct mail_cache_header_fields fh;
	uint32_t offset;

	if (mail_cache_header_fields_get_offset(cache, &offset, true) < 0)
		return -1;
	if (offset == 0)
		return 0;

	const unsigned char *p = (const unsigned char *)cache->data + offset;
	memcpy(&fh, p, sizeof(fh));
	if ((uint64_t)offset + fh.size > cache->mmap_length) {
		mail_cache_set_corrupted(cache, "field header points outside file");
		return -1;
	}
	// Checked before the old maps are dropped, and before fields_count decides how much memory is
	// allocated.
	if (fh.size < sizeof(fh) + (uint64_t)MAIL_CACHE_FIELD_HEADER_MIN_PER_FIELD * fh.fields_count) {
		mail_cache_set_corrupted(cache, "invalid field header size");
		return -1;
	}

	mail_cache_fields_forget_file(cache);
	if (fh.fields_count > 0)
		cache->file_field_map = i_new(uint32_t, fh.fields_count);
	cache->file_fields_count = fh.fields_count;

	// A partly filled map would give wrong indexes, so a failed parse leaves no mapping at all.
	if (mail_cache_header_fields_parse(cache, p, fh.fields_count, fh.size) < 0) {
		mail_cache_fields_forget_file(cache);
		return -1;
	}
	return 0;
}

// Reads the header again under the lock, which merges what other processes wrote with the unsaved
// decisions and stamps here, then overwrites both arrays. Fields that are not in the file's header
// are not written.
int mail_cache_header_fields_update(struct mail_cache *cache)
{
	bool locked_here = false;
	uint32_t offset;
	int ret;

	if (!cache->locked) {
		if (mail_cache_lock(cache, false) <= 0)
			return -1;
		locked_here = true;
	}

	ret = mail_cache_header_fields_read(cache);
	if (ret == 0)
		ret = mail_cache_header_fields_get_offset(cache, &offset, false);
	if (ret == 0 && offset != 0) {
		// Values must go out in the file's order, so they are collected through file_field_map and
		// not by registry index.
		unsigned int count = cache->file_fields_count;
		uint32_t *last_used = t_new(uint32_t, count + 1);
		uint8_t *decisions = t_new(uint8_t, count + 1);

		for (unsigned int i = 0; i < count; i++) {
			const struct mail_cache_field_private *priv =
				&cache->fields[cache->file_field_map[i]];
			last_used[i] = priv->last_used;
			decisions[i] = (uint8_t)priv->field.decision;
		}
		offset += sizeof(struct mail_cache_header_fields);
		// Decisions follow 4 + 4 + 1 bytes per field of stamps, sizes and types, hence count * 9:
		// for 3 fields they start 27 bytes after the fixed part.
		if (mail_cache_write(cache, last_used, count * sizeof(uint32_t), offset) < 0 ||
		    mail_cache_write(cache, decisions, count,
				     offset + (uoff_t)count * 9) < 0)
			ret = -1;
		else {
			// Cleared only after both writes succeeded; after a failure the decisions stay dirty
			// and the write stays pending.
			for (unsigned int i = 0; i < count; i++)
				cache->fields[cache->file_field_map[i]].decision_dirty = false;
			cache->field_header_write_pending = false;
		}
	}

	// A lock that the caller already held is left for the caller to release.
	if (locked_here && mail_cache_unlock(cache) < 0)
		ret = -1;
	return ret;
}

// Builds a complete header in dest, which must be empty because the size is taken from dest->used.
// next_offset is left 0, which marks the end of the chain.
void mail_cache_header_fields_get(struct mail_cache *cache, buffer_t *dest)
{
	ARRAY(unsigned int) list;
	struct mail_cache_header_fields fh;

	i_assert(dest->used == 0);

	array_create(&list, unsafe_data_stack_pool, cache->fields_count + 1);
	// Fields already in the file come first and in the same order, since existing records refer to
	// them by position. New ones may only be added after them.
	for (unsigned int i = 0; i < cache->file_fields_count; i++)
		array_append(&list, &cache->file_field_map[i], 1);
	for (unsigned int i = 0; i < cache->fields_count; i++) {
		if (cache->field_file_map[i] == (uint32_t)-1 && cache->fields[i].used)
			array_append(&list, &i, 1);
	}

	unsigned int count;
	const unsigned int *idx = array_get(&list, &count);
	memset(&fh, 0, sizeof(fh));
	fh.fields_count = count;
	buffer_append(dest, &fh, sizeof(fh));
	for (unsigned int i = 0; i < count; i++)
		buffer_append(dest, &cache->fields[idx[i]].last_used, sizeof(uint32_t));
	for (unsigned int i = 0; i < count; i++) {
		uint32_t size = cache->fields[idx[i]].field.field_size;
		buffer_append(dest, &size, sizeof(size));
	}
	for (unsigned int i = 0; i < count; i++)
		buffer_append_c(dest, (uint8_t)cache->fields[idx[i]].field.type);
	for (unsigned int i = 0; i < count; i++)
		buffer_append_c(dest, (uint8_t)cache->fields[idx[i]].field.decision);
	for (unsigned int i = 0; i < count; i++) {
		const char *name = cache->fields[idx[i]].field.name;
		buffer_append(dest, name, strlen(name) + 1);
	}

	// The size is known only now, so it is patched into the fixed part. It is taken before the
	// padding: 45 bytes of content give size 45 and a buffer of 48.
	fh.size = dest->used;
	buffer_write(dest, offsetof(struct mail_cache_header_fields, size), &fh.size,
		     sizeof(fh.size));
	if ((dest->used % 4) != 0)
		buffer_append_zero(dest, 4 - dest->used % 4);
}

// Gives the file position of the link that has to point to the next header: next_offset in the
// last header, or the main header's own field when no field header offset was returned.
int mail_cache_header_fields_get_next_offset(struct mail_cache *cache, uint32_t *offset_r)
{
	uint32_t offset;

	if (mail_cache_header_fields_get_offset(cache, &offset, false) < 0)
		return -1;
	*offset_r = offset == 0 ? offsetof(struct mail_cache_header, field_header_offset) :
		offset + offsetof(struct mail_cache_header_fields, next_offset);
	return 0;
}
