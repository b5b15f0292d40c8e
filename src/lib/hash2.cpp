// A hash table whose entries carry a fixed-size value inline, allocated from the table's own
// pool and reused after removal. One key may have several entries; lookups compare by callback.
#include "lib.h"
#include "primes.h"
#include "hash2.h"

// The floor also covers a requested size of 0: hash2_alloc_table() computes size - 1 and the
// bucket lookups divide by the size, so neither can work with zero buckets.
#define HASH2_MIN_SIZE 131

#define HASH2_VALUE(value) PTR_OFFSET(value, sizeof(struct hash2_value))

// Overwrites hash_table without freeing it, so a caller replacing a table must free or save the
// old array first.
static void hash2_alloc_table(struct hash2_table *hash, unsigned int size)
{
	hash->hash_table_size = size;
	array_create(&hash->hash_table, default_pool, size);
	// appends zeroed heads through the last bucket
	array_idx_clear(&hash->hash_table, size - 1);
}

struct hash2_table *hash2_create(unsigned int initial_size, unsigned int value_size,
				 hash2_key_callback_t *key_hash_cb,
				 hash2_cmp_callback_t *key_compare_cb, void *context)
{
	struct hash2_table *hash = i_new(struct hash2_table, 1);

	hash->initial_size = I_MAX(initial_size, (unsigned int)HASH2_MIN_SIZE);
	hash->value_size = value_size;
	hash->key_hash_cb = key_hash_cb;
	hash->key_compare_cb = key_compare_cb;
	hash->context = context;
	// Single entries are not given back to this pool; removed ones wait on deleted_values until an
	// insert takes them.
	hash->value_pool = pool_alloconly_create("hash2 value pool", 16384);
	hash2_alloc_table(hash, hash->initial_size);
	return hash;
}

void hash2_destroy(struct hash2_table **_hash)
{
	struct hash2_table *hash = *_hash;

	*_hash = NULL;
	array_free(&hash->hash_table);
	pool_unref(&hash->value_pool);
	i_free(hash);
}

void hash2_clear(struct hash2_table *hash)
{
	array_free(&hash->hash_table);
	hash2_alloc_table(hash, hash->initial_size);
	p_clear(hash->value_pool);
	hash->count = 0;
	// The spare entries lived in the pool just cleared, so keeping this list would make the next
	// insert reuse dead memory.
	hash->deleted_values = NULL;
}

unsigned int hash2_count(const struct hash2_table *hash)
{
	return hash->count;
}

static struct hash2_value *hash2_bucket_head(const struct hash2_table *hash, unsigned int key_hash)
{
	// With 131 buckets, a key_hash of 300 selects bucket 38 (300 - 2 * 131).
	return array_get(&hash->hash_table, NULL)[key_hash % hash->hash_table_size];
}

static struct hash2_value **hash2_bucket(struct hash2_table *hash, unsigned int key_hash)
{
	return &array_get_modifiable(&hash->hash_table, NULL)[key_hash % hash->hash_table_size];
}

// Relinks the existing entries instead of copying them, so value pointers held by callers survive
// a resize. The stored key_hash is enough to place them; no callback runs.
static bool hash2_resize(struct hash2_table *hash, bool grow)
{
	unsigned int new_size = primes_table_resize(hash->count, hash->hash_table_size,
						    hash->initial_size, grow);
	if (new_size == 0)
		return false;

	// This copy keeps the old bucket array reachable while hash2_alloc_table() installs the new
	// one.
	ARRAY_TYPE(hash2_value) old_table = hash->hash_table;
	unsigned int old_size = hash->hash_table_size;
	struct hash2_value *const *old_buckets = array_get(&old_table, NULL);

	hash2_alloc_table(hash, new_size);
	for (unsigned int i = 0; i < old_size; i++) {
		struct hash2_value *value = old_buckets[i];

		while (value != NULL) {
			struct hash2_value *next = value->next;
			// hash_table_size is already the new size here, so this picks the bucket in the new
			// array.
			struct hash2_value **bucket = hash2_bucket(hash, value->key_hash);

			value->next = *bucket;
			*bucket = value;
			value = next;
		}
	}
	array_free(&old_table);
	return true;
}

void *hash2_lookup(const struct hash2_table *hash, const void *key)
{
	unsigned int key_hash = hash->key_hash_cb(key);

	for (struct hash2_value *value = hash2_bucket_head(hash, key_hash);
	     value != NULL; value = value->next) {
		// Comparing the stored hashes first spares the callback for entries that merely share the
		// bucket.
		if (value->key_hash == key_hash &&
		    hash->key_compare_cb(key, HASH2_VALUE(value), hash->context))
			return HASH2_VALUE(value);
	}
	return NULL;
}

// A NULL iter->value means the iteration has not started. The compare callback is not used, so
// different keys with the same hash are returned too, and the caller has to tell them apart. Pass
// the same key_hash on each call.
void *hash2_iterate(const struct hash2_table *hash, unsigned int key_hash,
		    struct hash2_iter *iter)
{
	if (iter->value == NULL) {
		iter->key_hash = key_hash;
		iter->next_value = hash2_bucket_head(hash, key_hash);
	}
	while (iter->next_value != NULL) {
		struct hash2_value *value = iter->next_value;

		// Saved before returning, because hash2_remove_iter() reuses the returned entry's next for
		// the list of spares.
		iter->next_value = value->next;
		if (value->key_hash == key_hash) {
			iter->value = value;
			return HASH2_VALUE(value);
		}
	}
	return NULL;
}

void *hash2_insert(struct hash2_table *hash, const void *key)
{
	return hash2_insert_hash(hash, hash->key_hash_cb(key));
}

void *hash2_insert_hash(struct hash2_table *hash, unsigned int key_hash)
{
	struct hash2_value *value;

	(void)hash2_resize(hash, true);

	// Any resize has to come before the bucket is looked up below, since it replaces the array
	// that bucket points into. A reused entry still holds its old bytes, hence the memset; its
	// header fields are set further down.
	if (hash->deleted_values != NULL) {
		value = hash->deleted_values;
		hash->deleted_values = value->next;
		memset(HASH2_VALUE(value), 0, hash->value_size);
	} else {
		value = (struct hash2_value *)p_malloc(hash->value_pool,
			sizeof(struct hash2_value) + hash->value_size);
	}
	value->key_hash = key_hash;

	struct hash2_value **bucket = hash2_bucket(hash, key_hash);
	value->next = *bucket;
	*bucket = value;
	hash->count++;
	return HASH2_VALUE(value);
}

// Unlinks the entry that *valuep points to and keeps it for reuse.
static void hash2_remove_value_p(struct hash2_table *hash, struct hash2_value **valuep)
{
	struct hash2_value *value = *valuep;

	*valuep = value->next;
	value->next = hash->deleted_values;
	hash->deleted_values = value;
	hash->count--;
}

void hash2_remove(struct hash2_table *hash, const void *key)
{
	unsigned int key_hash = hash->key_hash_cb(key);
	struct hash2_value **valuep = hash2_bucket(hash, key_hash);

	// valuep is the link leading to the entry, either the bucket head or the previous entry's
	// next, so unlinking the first entry needs no special case.
	for (; *valuep != NULL; valuep = &(*valuep)->next) {
		if ((*valuep)->key_hash == key_hash &&
		    hash->key_compare_cb(key, HASH2_VALUE(*valuep), hash->context)) {
			hash2_remove_value_p(hash, valuep);
			(void)hash2_resize(hash, false);
			return;
		}
	}
	i_panic("hash2_remove(): key not found");
}

void hash2_remove_iter(struct hash2_table *hash, struct hash2_iter *iter)
{
	struct hash2_value **valuep = hash2_bucket(hash, iter->key_hash);

	for (; *valuep != NULL; valuep = &(*valuep)->next) {
		// Matched by address, since several entries may hold the same key. An iterator that has
		// returned nothing has a NULL value, matches no entry and ends in the panic.
		if (*valuep == iter->value) {
			// no shrink: the iteration's next entry must stay valid
			hash2_remove_value_p(hash, valuep);
			return;
		}
	}
	i_panic("hash2_remove_value(): key/value not found");
}
