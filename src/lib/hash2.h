// A hash table whose entries carry a fixed-size value inline, allocated from the table's own
// pool and reused after removal. One key may have several entries; lookups compare by callback.
#ifndef HASH2_H
#define HASH2_H

#include "array.h"

typedef unsigned int hash2_key_callback_t(const void *key);
// true when the value holds the key.
typedef bool hash2_cmp_callback_t(const void *key, const void *value, void *context);

// The header of an entry; the caller's value_size bytes follow it.
struct hash2_value {
	struct hash2_value *next;
	unsigned int key_hash;
};
ARRAY_DEFINE_TYPE(hash2_value, struct hash2_value *);

// Only this module writes the fields; they are visible so that callers can
// see the sizes.
struct hash2_table {
	unsigned int count;
	unsigned int initial_size;
	unsigned int hash_table_size;
	unsigned int value_size;

	// Every entry lives here.
	pool_t value_pool;
	// Removed entries kept for reuse, chained through next.
	struct hash2_value *deleted_values;

	// The bucket heads.
	ARRAY_TYPE(hash2_value) hash_table;

	hash2_key_callback_t *key_hash_cb;
	hash2_cmp_callback_t *key_compare_cb;
	void *context;
};

// Zero before the first hash2_iterate() call.
struct hash2_iter {
	// The entry last returned.
	struct hash2_value *value;
	struct hash2_value *next_value;
	unsigned int key_hash;
};

// At least 131 buckets; context goes to every key_compare_cb call.
struct hash2_table *hash2_create(unsigned int initial_size, unsigned int value_size,
				 hash2_key_callback_t *key_hash_cb,
				 hash2_cmp_callback_t *key_compare_cb, void *context);
// Sets *hash to NULL.
void hash2_destroy(struct hash2_table **hash);
// No entries, and back to the initial bucket count.
void hash2_clear(struct hash2_table *hash);
unsigned int hash2_count(const struct hash2_table *hash);

// The value of the first entry of the key, or NULL.
void *hash2_lookup(const struct hash2_table *hash, const void *key);
// Each value whose entry has key_hash, newest first; then NULL. The table
// must not grow meanwhile (no inserts).
void *hash2_iterate(const struct hash2_table *hash, unsigned int key_hash,
		    struct hash2_iter *iter);

// Adds a new entry even when the key has one already, and returns its
// zeroed value for the caller to fill.
void *hash2_insert(struct hash2_table *hash, const void *key);
void *hash2_insert_hash(struct hash2_table *hash, unsigned int key_hash);

// Removes the first entry of the key, which must exist.
void hash2_remove(struct hash2_table *hash, const void *key);
// Removes the entry last returned by hash2_iterate(); the iteration goes on
// after it.
void hash2_remove_iter(struct hash2_table *hash, struct hash2_iter *iter);

#endif
