// The chained hash table behind every keyed lookup: caller-supplied hash and compare
// functions, 0.3 to 2 keys per bucket, and iteration that survives removals (frozen tables).
#include "lib.h"
#include "primes.h"
#include "hash.h"

// Maps pointer keys to pointer values in an array of buckets; a bucket's first node sits in the
// array itself and further nodes are chained behind it. A NULL key marks an empty node, so removal
// clears the key and the chain is tidied afterwards. Insertion and removal may rebuild the array,
// which hashes the stored keys again, so a key must stay valid and unchanged while it is in the
// table. Iteration freezes the table, holding off rebuilding and tidying until the matching
// hash_thaw().
#define HASH_TABLE_MIN_SIZE 131

enum hash_insert_mode {
	// hash_insert(): an existing key takes the new key pointer
	HASH_INSERT_REPLACE_KEY,
	// hash_update(): an existing key keeps its key pointer
	HASH_INSERT_KEEP_KEY,
	// resizing: the key is known to be absent
	HASH_INSERT_NEW
};

static bool hash_resize(struct hash_table *table, bool grow);

// Pointers that collide by sharing their low bits are still told apart by direct_cmp(), which
// compares them whole.
unsigned int direct_hash(const void *p)
{
	return (unsigned int)(uintptr_t)p;
}

int direct_cmp(const void *p1, const void *p2)
{
	return p1 == p2 ? 0 : 1;
}

struct hash_table *hash_create(pool_t table_pool, pool_t node_pool, unsigned int initial_size,
			       hash_callback_t *hash_cb, hash_cmp_callback_t *key_compare_cb)
{
	struct hash_table *table = p_new(table_pool, struct hash_table, 1);

	table->table_pool = table_pool;
	table->node_pool = node_pool;
	// An initial_size of 0 still gives at least 131 buckets; the result is also handed to
	// primes_table_resize() at each later resize.
	table->initial_size = I_MAX(primes_closest(initial_size), (unsigned int)HASH_TABLE_MIN_SIZE);
	table->hash_cb = hash_cb != NULL ? hash_cb : direct_hash;
	table->key_compare_cb = key_compare_cb != NULL ? key_compare_cb : direct_cmp;

	table->size = table->initial_size;
	table->nodes = p_new(table_pool, struct hash_node, table->size);
	return table;
}

// An allocate-only pool gives nothing back, so its nodes are kept for reuse.
static void free_node(struct hash_table *table, struct hash_node *node)
{
	if (table->node_pool->alloconly_pool) {
		node->next = table->free_nodes;
		table->free_nodes = node;
	} else {
		p_free(table->node_pool, node);
	}
}

static void destroy_node_list(struct hash_table *table, struct hash_node *node)
{
	while (node != NULL) {
		struct hash_node *next = node->next;
		p_free(table->node_pool, node);
		node = next;
	}
}

static void hash_destroy_chains(struct hash_table *table)
{
	for (unsigned int i = 0; i < table->size; i++)
		destroy_node_list(table, table->nodes[i].next);
}

void hash_destroy(struct hash_table **_table)
{
	struct hash_table *table = *_table;
	pool_t table_pool = table->table_pool;

	*_table = NULL;
	if (!table->node_pool->alloconly_pool) {
		hash_destroy_chains(table);
		destroy_node_list(table, table->free_nodes);
	}
	p_free(table_pool, table->nodes);
	p_free(table_pool, table);
}

// Keeps the bucket count. Not for a table being iterated, as the iterator may point at a chain
// node. Pass free_nodes when an allocate-only node pool is itself being emptied: the spare nodes
// lie in its memory.
void hash_clear(struct hash_table *table, bool free_nodes)
{
	bool alloconly = table->node_pool->alloconly_pool;

	if (!alloconly)
		hash_destroy_chains(table);
	if (free_nodes) {
		if (!alloconly)
			destroy_node_list(table, table->free_nodes);
		table->free_nodes = NULL;
	}
	memset(table->nodes, 0, sizeof(struct hash_node) * table->size);
	table->nodes_count = 0;
	table->removed_count = 0;
}

static struct hash_node *
hash_lookup_node(const struct hash_table *table, const void *key, unsigned int hash)
{
	struct hash_node *node = &table->nodes[hash % table->size];

	do {
		if (node->key != NULL && table->key_compare_cb(node->key, key) == 0)
			return node;
		node = node->next;
	} while (node != NULL);
	return NULL;
}

// NULL means an absent key or a stored NULL value; hash_lookup_full() tells them apart.
void *hash_lookup(const struct hash_table *table, const void *key)
{
	struct hash_node *node = hash_lookup_node(table, key, table->hash_cb(key));

	return node != NULL ? node->value : NULL;
}

bool hash_lookup_full(const struct hash_table *table, const void *lookup_key,
		      void **orig_key_r, void **value_r)
{
	struct hash_node *node = hash_lookup_node(table, lookup_key, table->hash_cb(lookup_key));

	if (node == NULL)
		return false;
	if (orig_key_r != NULL)
		*orig_key_r = node->key;
	if (value_r != NULL)
		*value_r = node->value;
	return true;
}

static void hash_node_set(struct hash_table *table, struct hash_node *node, void *key, void *value)
{
	node->key = key;
	node->value = value;
	table->nodes_count++;
}

static void hash_node_replace(struct hash_node *node, void *key, void *value,
			      enum hash_insert_mode mode)
{
	if (mode == HASH_INSERT_REPLACE_KEY)
		node->key = key;
	node->value = value;
}

static void hash_insert_node(struct hash_table *table, void *key, void *value,
			     enum hash_insert_mode mode)
{
	bool check = mode != HASH_INSERT_NEW;
	struct hash_node *node;

	i_assert(key != NULL);

	unsigned int hash = table->hash_cb(key);
	// The count may be too high, since reusing an empty node does not lower it. Zero guarantees
	// that no empty node precedes a used one, so the walk below can compare and insert in one
	// pass.
	if (check && table->removed_count > 0) {
		// empty nodes may stand in front of the key in its chain, so it
		// has to be found before an empty node is taken
		node = hash_lookup_node(table, key, hash);
		if (node != NULL) {
			hash_node_replace(node, key, value, mode);
			return;
		}
		check = false;
	}

	node = &table->nodes[hash % table->size];
	for (;;) {
		if (node->key == NULL) {
			hash_node_set(table, node, key, value);
			return;
		}
		if (check && table->key_compare_cb(node->key, key) == 0) {
			hash_node_replace(node, key, value, mode);
			return;
		}
		if (node->next == NULL)
			break;
		node = node->next;
	}

	// Growing changes which bucket the key belongs to, so the insertion starts over, with the key
	// known to be absent by now. A frozen table gets a longer chain instead, as an iterator holds
	// pointers into the array.
	if (table->frozen == 0 && hash_resize(table, true)) {
		hash_insert_node(table, key, value, HASH_INSERT_NEW);
		return;
	}

	struct hash_node *new_node = table->free_nodes;
	if (new_node != NULL) {
		table->free_nodes = new_node->next;
		new_node->next = NULL;
	} else {
		new_node = p_new(table->node_pool, struct hash_node, 1);
	}
	node->next = new_node;
	hash_node_set(table, new_node, key, value);
}

void hash_insert(struct hash_table *table, void *key, void *value)
{
	hash_insert_node(table, key, value, HASH_INSERT_REPLACE_KEY);
}

void hash_update(struct hash_table *table, void *key, void *value)
{
	hash_insert_node(table, key, value, HASH_INSERT_KEEP_KEY);
}

// Returns false with the table untouched when primes_table_resize() answers 0. Otherwise the keys
// move to a new array and empty nodes are dropped on the way, so no hash_compress() is needed
// after a true result.
static bool hash_resize(struct hash_table *table, bool grow)
{
	unsigned int new_size = primes_table_resize(table->nodes_count, table->size,
						    table->initial_size, grow);
	if (new_size == 0)
		return false;

	struct hash_node *old_nodes = table->nodes;
	unsigned int old_size = table->size;

	table->size = new_size;
	table->nodes = p_new(table->table_pool, struct hash_node, new_size);

	// Keeps the insertions below from starting another resize while some keys are still in
	// old_nodes.
	table->frozen++;
	table->nodes_count = 0;
	table->removed_count = 0;
	for (unsigned int i = 0; i < old_size; i++) {
		struct hash_node *root = &old_nodes[i];

		if (root->key != NULL)
			hash_insert_node(table, root->key, root->value, HASH_INSERT_NEW);
		struct hash_node *node = root->next;
		while (node != NULL) {
			// Read first, because free_node() frees the node or relinks it into free_nodes, where
			// the next insertion may take it.
			struct hash_node *next = node->next;

			if (node->key != NULL)
				hash_insert_node(table, node->key, node->value, HASH_INSERT_NEW);
			free_node(table, node);
			node = next;
		}
	}
	table->frozen--;

	p_free(table->table_pool, old_nodes);
	return true;
}

// Drops the bucket's empty chain nodes and refills an empty root from its chain.
static void hash_compress(struct hash_table *table, struct hash_node *root)
{
	struct hash_node *prev = root, *node = root->next;

	while (node != NULL) {
		struct hash_node *next = node->next;

		if (node->key == NULL) {
			prev->next = next;
			free_node(table, node);
		} else {
			prev = node;
		}
		node = next;
	}

	// The chain now holds used nodes only. The root is part of the array and cannot be unlinked,
	// so its successor is copied into it: an empty root followed by B and C becomes root B
	// followed by C.
	if (root->key == NULL && root->next != NULL) {
		node = root->next;
		root->key = node->key;
		root->value = node->value;
		root->next = node->next;
		free_node(table, node);
	}
}

void hash_remove(struct hash_table *table, const void *key)
{
	unsigned int hash = table->hash_cb(key);
	struct hash_node *node = hash_lookup_node(table, key, hash);

	if (unlikely(node == NULL))
		i_panic("key not found from hash");

	// The node stays linked while the table is frozen, so an iterator about to visit it can still
	// follow its next pointer.
	node->key = NULL;
	table->nodes_count--;

	if (table->frozen != 0)
		table->removed_count++;
	else if (!hash_resize(table, false))
		hash_compress(table, &table->nodes[hash % table->size]);
}

unsigned int hash_count(const struct hash_table *table)
{
	return table->nodes_count;
}

void hash_freeze(struct hash_table *table)
{
	table->frozen++;
}

// Freezes nest: with two iterations open, the first to end takes frozen from 2 to 1 and returns,
// and the second does the cleanup.
void hash_thaw(struct hash_table *table)
{
	i_assert(table->frozen > 0);

	if (--table->frozen > 0)
		return;

	if (table->removed_count > 0) {
		if (!hash_resize(table, false)) {
			for (unsigned int i = 0; i < table->size; i++)
				hash_compress(table, &table->nodes[i]);
		}
		table->removed_count = 0;
	}
}

struct hash_iterate_context *hash_iterate_init(struct hash_table *table)
{
	struct hash_iterate_context *ctx = i_new(struct hash_iterate_context, 1);

	hash_freeze(table);
	ctx->table = table;
	ctx->next = &table->nodes[0];
	return ctx;
}

// Skips empty nodes: keys removed during the iteration leave them behind.
static struct hash_node *hash_iterate_next(struct hash_iterate_context *ctx)
{
	struct hash_table *table = ctx->table;
	struct hash_node *node = ctx->next;

	while (node == NULL || node->key == NULL) {
		if (node != NULL) {
			node = node->next;
			continue;
		}
		// With 131 buckets the last pos is 130. Setting pos to size makes calls after the end
		// return NULL again.
		if (ctx->pos + 1 >= table->size) {
			ctx->pos = table->size;
			ctx->next = NULL;
			return NULL;
		}
		node = &table->nodes[++ctx->pos];
	}
	// Remembered before the caller sees the node, so the caller may remove the returned key.
	ctx->next = node->next;
	return node;
}

bool hash_iterate(struct hash_iterate_context *ctx, void **key_r, void **value_r)
{
	struct hash_node *node = hash_iterate_next(ctx);

	if (node == NULL) {
		*key_r = NULL;
		*value_r = NULL;
		return false;
	}
	*key_r = node->key;
	*value_r = node->value;
	return true;
}

void hash_iterate_deinit(struct hash_iterate_context **_ctx)
{
	struct hash_iterate_context *ctx = *_ctx;

	*_ctx = NULL;
	hash_thaw(ctx->table);
	i_free(ctx);
}

// Copies the pointers, not what they point to; a key already in dest takes both key pointer and
// value from src.
void hash_copy(struct hash_table *dest, struct hash_table *src)
{
	struct hash_iterate_context *ctx;
	void *key, *value;

	hash_freeze(dest);
	ctx = hash_iterate_init(src);
	while (hash_iterate(ctx, &key, &value))
		hash_insert(dest, key, value);
	hash_iterate_deinit(&ctx);
	hash_thaw(dest);
}

// One byte's step of the string hashes; stored values depend on it.
static unsigned int str_hash_add(unsigned int h, unsigned int c)
{
	// The top four bits are folded into bits 4 to 7 and cleared, so h stays below 0x10000000 and
	// the next shift loses nothing. With h 0x0f000000 and c 0x41 the sum is 0xf0000041, g is
	// 0xf0000000 and the result 0xb1.
	h = (h << 4) + c;
	unsigned int g = h & 0xf0000000U;
	if (g != 0)
		h = h ^ (g >> 24) ^ g;
	return h;
}

unsigned int str_hash(const void *p)
{
	const unsigned char *s = (const unsigned char *)p;
	unsigned int h = 0;

	for (; *s != '\0'; s++)
		h = str_hash_add(h, *s);
	return h;
}

// Folds ASCII letters only, so a compare callback used with it must not equate other differing
// bytes. Both "ab" and "AB" give 65 * 16 + 66 = 1106. Byte 0xe9 adds -23 rather than 233, so
// results can differ from str_hash() even without lower-case letters.
unsigned int strcase_hash(const void *p)
{
	const unsigned char *s = (const unsigned char *)p;
	unsigned int h = 0;

	for (; *s != '\0'; s++) {
		unsigned char c = *s >= 'a' && *s <= 'z' ? *s - ('a' - 'A') : *s;
		// the upper-cased byte counts as signed, as the stored values expect
		h = str_hash_add(h, (unsigned int)(int)(signed char)c);
	}
	return h;
}
