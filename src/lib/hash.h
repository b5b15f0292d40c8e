// The chained hash table behind every keyed lookup: caller-supplied hash and compare
// functions, 0.3 to 2 keys per bucket, and iteration that survives removals (frozen tables).
#ifndef HASH_H
#define HASH_H

#include "mempool.h"

typedef unsigned int hash_callback_t(const void *key);
// 0 when the two keys are equal.
typedef int hash_cmp_callback_t(const void *key1, const void *key2);

// A bucket's root node lives in the bucket array itself; a NULL key marks an
// empty node.
struct hash_node {
	struct hash_node *next;
	void *key;
	void *value;
};

// Only this module writes the fields; they are visible so that callers can
// see the sizes.
struct hash_table {
	// Holds the record and the bucket array.
	pool_t table_pool;
	// Holds the chain nodes.
	pool_t node_pool;

	// Nesting count of hash_freeze().
	int frozen;
	// The smallest bucket count the table shrinks to.
	unsigned int initial_size;
	unsigned int nodes_count;
	// Keys removed while frozen whose empty nodes are still in place.
	unsigned int removed_count;

	unsigned int size;
	struct hash_node *nodes;
	// Spare chain nodes (allocate-only node pools), chained through next.
	struct hash_node *free_nodes;

	hash_callback_t *hash_cb;
	hash_cmp_callback_t *key_compare_cb;
};

struct hash_iterate_context {
	struct hash_table *table;
	// The node to look at next, and its bucket.
	struct hash_node *next;
	unsigned int pos;
};

// The pointer value itself, and pointer identity.
unsigned int direct_hash(const void *p);
int direct_cmp(const void *p1, const void *p2);

// NULL callbacks select direct_hash and direct_cmp. The table never has
// fewer buckets than its initial size (at least 131, rounded to a prime).
struct hash_table *hash_create(pool_t table_pool, pool_t node_pool, unsigned int initial_size,
			       hash_callback_t *hash_cb, hash_cmp_callback_t *key_compare_cb);
// Sets *table to NULL. Keys and values stay the caller's.
void hash_destroy(struct hash_table **table);
// Empties the table keeping its size; free_nodes also drops the spare nodes.
void hash_clear(struct hash_table *table, bool free_nodes);

void *hash_lookup(const struct hash_table *table, const void *key);
// orig_key_r and value_r may be NULL.
bool hash_lookup_full(const struct hash_table *table, const void *lookup_key,
		      void **orig_key_r, void **value_r);

// An existing key gets the new value, and its stored key pointer becomes key.
void hash_insert(struct hash_table *table, void *key, void *value);
// The same, but an existing key keeps its stored key pointer.
void hash_update(struct hash_table *table, void *key, void *value);
// The key must be present.
void hash_remove(struct hash_table *table, const void *key);

unsigned int hash_count(const struct hash_table *table);

// A frozen table never resizes and removals only empty their nodes; the last
// thaw tidies up.
void hash_freeze(struct hash_table *table);
void hash_thaw(struct hash_table *table);

// Freezes the table until hash_iterate_deinit(). Keys may be removed and
// added meanwhile: every key that stays is returned once, removed keys not
// yet reached are not returned.
struct hash_iterate_context *hash_iterate_init(struct hash_table *table);
// false with both outputs NULL at the end.
bool hash_iterate(struct hash_iterate_context *ctx, void **key_r, void **value_r);
// Thaws the table and sets *ctx to NULL.
void hash_iterate_deinit(struct hash_iterate_context **ctx);

// Inserts every pair of src into dest.
void hash_copy(struct hash_table *dest, struct hash_table *src);

// Hash callbacks for NUL-terminated strings; strcase_hash ignores ASCII case.
unsigned int str_hash(const void *p);
unsigned int strcase_hash(const void *p);

#endif
