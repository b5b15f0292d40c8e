// Tests of the hash tables and their sizes: growth and shrink points, replacing keys,
// removal while frozen or iterating, both node pool kinds, the string hashes and misuse.
#include "lib.h"
#include "primes.h"
#include "hash.h"
#include "hash2.h"
#include "death-fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Builds the pattern of an assertion panic for EXPECT_DEATH. Only the line number is left open, so
// edits to the tested source do not break the match.
std::string assert_re(const char *file, const char *func, const char *expr)
{
	return "Panic: file " + exact_re(file) + ": line [0-9]+ " + exact_re(std::string("(") + func + ")") +
		": assertion failed: " + exact_re(std::string("(") + expr + ")");
}

// The number itself is the pointer and is not dereferenced. Keys start at 1, because 0 would be
// NULL, which marks an empty node.
void *int_key(uintptr_t i)
{
	return (void *)i;
}

int str_cmp(const void *p1, const void *p2)
{
	return strcmp((const char *)p1, (const char *)p2);
}

// Puts every key into one bucket: 7 % 131 is 7, so tests can look at nodes[7] directly.
unsigned int const_hash(const void *)
{
	return 7;
}

// Every node is where a lookup looks for it, and after a tidy-up no empty node
// is left but empty roots without a chain.
void check_table(const struct hash_table *table, bool tidy)
{
	unsigned int keys = 0;

	for (unsigned int i = 0; i < table->size; i++) {
		const struct hash_node *root = &table->nodes[i];

		if (tidy && root->key == NULL) {
			EXPECT_EQ(root->next, nullptr) << "bucket " << i;
		}
		for (const struct hash_node *node = root; node != NULL; node = node->next) {
			// Empty nodes are normal after removals in a frozen table, so they count as failures
			// only when the caller expects a tidy one.
			if (node->key == NULL) {
				if (tidy && node != root)
					ADD_FAILURE() << "empty chain node in bucket " << i;
				continue;
			}
			keys++;
			// A lookup searches only the bucket of the key's hash, so a node left in another
			// bucket by a resize would be lost.
			EXPECT_EQ(table->hash_cb(node->key) % table->size, i);
		}
	}
	// Counting the occupied nodes catches a lost or doubled node that the stored count hides.
	EXPECT_EQ(keys, table->nodes_count);
}

TEST(Primes, ClosestPrimeAboveTheHighestBit)
{
	// The highest set bit alone decides the result: 100 has bit 64 and gives 131, while 131 and
	// 157 both have bit 128 and give 257. From 1U << 31 on, the answer is the largest prime that
	// fits 32 bits.
	static const struct {
		unsigned int num, prime;
	} cases[] = {
		{ 0, 17 }, { 15, 17 }, { 16, 37 }, { 31, 37 }, { 32, 67 }, { 100, 131 },
		{ 131, 257 }, { 157, 257 }, { 263, 521 }, { 1000, 1031 }, { 5000, 8209 },
		{ 1U << 30, 2147483659U }, { 1U << 31, 4294967291U }, { UINT_MAX, 4294967291U },
	};
	for (const auto &c : cases)
		EXPECT_EQ(primes_closest(c.num), c.prime) << c.num;
}

TEST(Hash, InitialSizeIsAPrimeOfAtLeast131)
{
	// The minimum applies after the choice of prime: 10 alone would give 17 but the table gets
	// 131, while 1000 gives 1031.
	static const struct {
		unsigned int initial_size, size;
	} cases[] = {
		{ 0, 131 }, { 10, 131 }, { 100, 131 }, { 1000, 1031 }, { 5000, 8209 },
	};
	for (const auto &c : cases) {
		struct hash_table *table = hash_create(default_pool, default_pool, c.initial_size,
						       NULL, NULL);
		EXPECT_EQ(table->size, c.size) << c.initial_size;
		EXPECT_EQ(table->initial_size, c.size) << c.initial_size;
		EXPECT_EQ(hash_count(table), 0U);
		hash_destroy(&table);
		EXPECT_EQ(table, nullptr);
	}
}

// Integer keys 1, 2, ... under direct_hash land in bucket key % size, so the
// chain lengths are known. Runs with a node pool that frees and with an
// allocate-only one that keeps spare nodes.
class HashSizes : public testing::TestWithParam<bool> {
protected:
	pool_t node_pool;
	struct hash_table *table;

	void SetUp() override
	{
		// The parameter picks the pool: true for the allocate-only one, false for the system pool.
		node_pool = GetParam() ? pool_alloconly_create("hash nodes", 1024) : system_pool;
		table = hash_create(system_pool, node_pool, 0, NULL, NULL);
	}

	void TearDown() override
	{
		// The table goes first, since its nodes live in the pool. Only a pool created in SetUp()
		// is released, not the shared system pool.
		hash_destroy(&table);
		if (GetParam())
			pool_unref(&node_pool);
	}

	// Values are offset by 1000000, so a value can't be mistaken for its key. Both ends of the
	// range are included.
	void insert_range(uintptr_t first, uintptr_t last)
	{
		for (uintptr_t i = first; i <= last; i++)
			hash_insert(table, int_key(i), int_key(i + 1000000));
	}

	void expect_keys(uintptr_t first, uintptr_t last)
	{
		// Expects the table to hold exactly first to last, in a tidied state. The lookup of last +
		// 1 checks that a missing key gives NULL.
		EXPECT_EQ(hash_count(table), last - first + 1);
		for (uintptr_t i = first; i <= last; i++)
			ASSERT_EQ(hash_lookup(table, int_key(i)), int_key(i + 1000000)) << i;
		EXPECT_EQ(hash_lookup(table, int_key(last + 1)), nullptr);
		check_table(table, true);
	}
};

TEST_P(HashSizes, GrowsWhenAChainNodeIsNeededAtTwoKeysPerBucket)
{
	// 262 keys are two for each of the 131 buckets: one in the root and one in the chain. Key 263
	// then needs a third node in bucket 1, beside 1 and 132, and the table grows to
	// primes_closest(263), which is 521.
	insert_range(1, 262);
	EXPECT_EQ(table->size, 131U);
	// 263 goes into bucket 1, whose root and chain node are taken
	hash_insert(table, int_key(263), int_key(263 + 1000000));
	EXPECT_EQ(table->size, 521U);
	expect_keys(1, 263);
}

TEST_P(HashSizes, ShrinksAtThreeTenthsKeysPerBucket)
{
	insert_range(1, 263);
	ASSERT_EQ(table->size, 521U);

	// Three tenths of 521 is 156.3. The loop leaves 157 keys, just above it, so the size stays.
	// One more removal leaves 156, and primes_closest(156) is 257.
	for (uintptr_t i = 263; i > 157; i--)
		hash_remove(table, int_key(i));
	EXPECT_EQ(table->size, 521U);
	hash_remove(table, int_key(157));
	EXPECT_EQ(table->size, 257U);
	expect_keys(1, 156);

	// At 77 keys, below three tenths of 257, the table drops to 131, and it stays there down to
	// zero keys because that is its initial size.
	for (uintptr_t i = 156; i > 0; i--)
		hash_remove(table, int_key(i));
	EXPECT_EQ(table->size, 131U);
	EXPECT_EQ(hash_count(table), 0U);
	insert_range(1, 10);
	expect_keys(1, 10);
}

TEST_P(HashSizes, NeverShrinksBelowTheInitialSize)
{
	// The asked size 1000 becomes 1031, which is also the floor for shrinking.
	struct hash_table *big = hash_create(system_pool, node_pool, 1000, NULL, NULL);

	for (uintptr_t i = 1; i <= 3000; i++)
		hash_insert(big, int_key(i), int_key(i));
	// grown once, at 2062 keys, to primes_closest(2063)
	EXPECT_EQ(big->size, 4099U);
	// Three tenths of 4099 is 1229.7, so 1230 keys keep the size and 1229 shrink it to 2053. The
	// next step, at 615 keys, leads back to 1031.
	for (uintptr_t i = 3000; i > 1230; i--)
		hash_remove(big, int_key(i));
	EXPECT_EQ(big->size, 4099U);
	hash_remove(big, int_key(1230));
	EXPECT_EQ(big->size, 2053U);
	for (uintptr_t i = 1229; i > 0; i--)
		hash_remove(big, int_key(i));
	EXPECT_EQ(big->size, 1031U);
	check_table(big, true);
	hash_destroy(&big);
}

TEST_P(HashSizes, FrozenTableDoesNotResize)
{
	hash_freeze(table);
	// Without the freeze this range would have grown the table at key 263. Here the chains just
	// get longer.
	insert_range(1, 1000);
	EXPECT_EQ(table->size, 131U);
	hash_thaw(table);
	// nothing was removed while frozen, so thawing leaves the size alone
	EXPECT_EQ(table->size, 131U);
	expect_keys(1, 1000);

	// the next chain append grows straight to fit all keys
	hash_insert(table, int_key(1001), int_key(1001 + 1000000));
	EXPECT_EQ(table->size, 1031U);
	expect_keys(1, 1001);
}

TEST_P(HashSizes, ThawAfterRemovalsShrinksOrCompresses)
{
	insert_range(1, 263);
	ASSERT_EQ(table->size, 521U);

	// Freezes nest: each hash_freeze() needs its own hash_thaw(), and the tidying waits for the
	// last one.
	hash_freeze(table);
	hash_freeze(table);
	for (uintptr_t i = 263; i > 100; i--)
		hash_remove(table, int_key(i));
	EXPECT_EQ(table->removed_count, 163U);
	hash_thaw(table);
	// still frozen once: nothing tidied
	EXPECT_EQ(table->size, 521U);
	EXPECT_EQ(table->removed_count, 163U);
	hash_thaw(table);
	// 100 keys are left in 521 buckets, below three tenths, so the last thaw resizes to
	// primes_closest(100), which is 131.
	EXPECT_EQ(table->size, 131U);
	EXPECT_EQ(table->removed_count, 0U);
	expect_keys(1, 100);

	// removals that leave the size alone compress every bucket on thaw;
	// removed roots are refilled from their chains
	insert_range(101, 250);
	hash_freeze(table);
	// The odd keys go, 125 of 250, which is far above the shrink limit for 131 buckets. Bucket 1
	// loses its root key 1 and must move 132 up from the chain.
	for (uintptr_t i = 1; i <= 250; i += 2)
		hash_remove(table, int_key(i));
	hash_thaw(table);
	EXPECT_EQ(table->size, 131U);
	check_table(table, true);
	EXPECT_EQ(hash_count(table), 125U);
	for (uintptr_t i = 2; i <= 250; i += 2)
		ASSERT_EQ(hash_lookup(table, int_key(i)), int_key(i + 1000000)) << i;
	EXPECT_EQ(hash_lookup(table, int_key(133)), nullptr);
}

TEST_P(HashSizes, ClearKeepsTheSize)
{
	insert_range(1, 600);
	unsigned int size = table->size;

	// 600 keys have grown the table to 521, and the clear does not shrink it back to 131.
	hash_clear(table, false);
	EXPECT_EQ(table->size, size);
	EXPECT_EQ(hash_count(table), 0U);
	EXPECT_EQ(hash_lookup(table, int_key(1)), nullptr);
	insert_range(1, 600);
	expect_keys(1, 600);

	// With true the spare nodes in free_nodes are dropped as well, yet the bucket count still
	// stays.
	hash_clear(table, true);
	EXPECT_EQ(table->free_nodes, nullptr);
	EXPECT_EQ(table->size, size);
	insert_range(5, 50);
	expect_keys(5, 50);
}

INSTANTIATE_TEST_SUITE_P(NodePools, HashSizes, testing::Bool(),
			 [](const testing::TestParamInfo<bool> &info) {
				 return info.param ? "AllocOnly" : "System";
			 });

TEST(Hash, StringKeys)
{
	struct hash_table *table = hash_create(default_pool, default_pool, 0, str_hash, str_cmp);
	// The table stores the key pointers it is given, as the check against three shows, so these
	// arrays must outlive the table.
	char one[] = "one", two[] = "two", three[] = "three";

	hash_insert(table, one, int_key(1));
	hash_insert(table, two, int_key(2));
	hash_insert(table, three, int_key(3));
	EXPECT_EQ(hash_count(table), 3U);
	EXPECT_EQ(hash_lookup(table, "two"), int_key(2));
	EXPECT_EQ(hash_lookup(table, "four"), nullptr);

	void *key = NULL, *value = NULL;
	// The key handed back is the stored pointer, not the equal string used for the lookup. Either
	// output may be NULL, as the call after it shows.
	EXPECT_TRUE(hash_lookup_full(table, "three", &key, &value));
	EXPECT_EQ(key, (void *)three);
	EXPECT_EQ(value, int_key(3));
	EXPECT_TRUE(hash_lookup_full(table, "one", NULL, NULL));
	EXPECT_FALSE(hash_lookup_full(table, "One", &key, &value));

	hash_remove(table, "two");
	EXPECT_EQ(hash_lookup(table, "two"), nullptr);
	EXPECT_EQ(hash_count(table), 2U);
	hash_destroy(&table);
}

TEST(Hash, InsertReplacesTheKeyPointerUpdateKeepsIt)
{
	struct hash_table *table = hash_create(default_pool, default_pool, 0, str_hash, str_cmp);
	// Three separate arrays with equal text: they compare equal as keys, but their addresses tell
	// which one the table holds. Identical literals could share one address.
	char first[] = "key", second[] = "key", third[] = "key";
	void *key, *value;

	hash_insert(table, first, int_key(1));
	hash_update(table, second, int_key(2));
	ASSERT_TRUE(hash_lookup_full(table, "key", &key, &value));
	EXPECT_EQ(key, (void *)first);
	EXPECT_EQ(value, int_key(2));

	hash_insert(table, third, int_key(3));
	ASSERT_TRUE(hash_lookup_full(table, "key", &key, &value));
	EXPECT_EQ(key, (void *)third);
	EXPECT_EQ(value, int_key(3));
	EXPECT_EQ(hash_count(table), 1U);
	hash_destroy(&table);
}

// All keys share one bucket: the chain is walked, compressed and refilled.
TEST(Hash, OneLongChain)
{
	// With no compare function given, keys are compared as plain pointers, which suits int_key().
	struct hash_table *table = hash_create(default_pool, default_pool, 0, const_hash, NULL);

	for (uintptr_t i = 1; i <= 5; i++)
		hash_insert(table, int_key(i), int_key(i * 10));
	// Key 1 sits in the root, so removing it pulls 2 up from the chain. Key 3 is inside the chain
	// and is unlinked, leaving 2, 4, 5.
	hash_remove(table, int_key(1));
	hash_remove(table, int_key(3));
	check_table(table, true);
	EXPECT_EQ(table->nodes[7].key, int_key(2));
	for (uintptr_t i : { 2, 4, 5 })
		EXPECT_EQ(hash_lookup(table, int_key(i)), int_key(i * 10));
	EXPECT_EQ(hash_lookup(table, int_key(3)), nullptr);
	hash_destroy(&table);
}

// A removed key leaves an empty node in front of later keys of its chain:
// inserting such a later key again must find it, not take the empty node.
TEST(Hash, InsertWhileFrozenAfterRemovalDoesNotDuplicate)
{
	for (bool update : { false, true }) {
		struct hash_table *table = hash_create(default_pool, default_pool, 0, const_hash, NULL);

		hash_insert(table, int_key(1), int_key(10));
		hash_insert(table, int_key(2), int_key(20));
		hash_freeze(table);
		// Being frozen, the table leaves nodes[7] empty in front of key 2 instead of moving 2 up.
		hash_remove(table, int_key(1));
		if (update)
			hash_update(table, int_key(2), int_key(21));
		else
			hash_insert(table, int_key(2), int_key(21));
		// Key 2 was changed in place: one key is counted and the root is still empty. Stopping at
		// the first empty node would have stored it twice.
		EXPECT_EQ(hash_count(table), 1U);
		EXPECT_EQ(table->nodes[7].key, nullptr);
		// a new key takes the empty node
		hash_insert(table, int_key(3), int_key(30));
		EXPECT_EQ(table->nodes[7].key, int_key(3));
		hash_thaw(table);

		EXPECT_EQ(hash_count(table), 2U);
		check_table(table, true);
		EXPECT_EQ(hash_lookup(table, int_key(2)), int_key(21));
		// A hidden second copy of key 2 would surface here, as one removal would not be enough to
		// make the lookup fail.
		hash_remove(table, int_key(2));
		EXPECT_EQ(hash_lookup(table, int_key(2)), nullptr);
		hash_destroy(&table);
	}
}

// Walks the table and counts how often each key comes up, so doubles show. Each value must be
// twice its key, so callers have to fill the table that way.
std::map<uintptr_t, unsigned int> iterate_all(struct hash_table *table)
{
	std::map<uintptr_t, unsigned int> seen;
	struct hash_iterate_context *ctx = hash_iterate_init(table);
	void *key, *value;

	while (hash_iterate(ctx, &key, &value)) {
		EXPECT_EQ(value, (void *)((uintptr_t)key * 2));
		seen[(uintptr_t)key]++;
	}
	// The end of the walk sets both outputs to NULL, and asking again keeps returning false.
	EXPECT_EQ(key, nullptr);
	EXPECT_EQ(value, nullptr);
	EXPECT_FALSE(hash_iterate(ctx, &key, &value));
	hash_iterate_deinit(&ctx);
	EXPECT_EQ(ctx, nullptr);
	return seen;
}

TEST(Hash, IterateReturnsEveryKeyOnce)
{
	struct hash_table *table = hash_create(default_pool, default_pool, 0, NULL, NULL);

	EXPECT_TRUE(iterate_all(table).empty());
	// long chains in every bucket
	for (uintptr_t i = 1; i <= 250; i++)
		hash_insert(table, int_key(i), int_key(i * 2));
	std::map<uintptr_t, unsigned int> seen = iterate_all(table);
	EXPECT_EQ(seen.size(), 250U);
	for (const auto &[key, times] : seen)
		EXPECT_EQ(times, 1U) << key;
	// The walk holds a freeze on the table, which hash_iterate_deinit() has to give back.
	EXPECT_EQ(table->frozen, 0);
	hash_destroy(&table);
}

// Removing the key just returned and keys not yet reached, the way callers
// drop entries while walking the table.
TEST(Hash, RemoveWhileIterating)
{
	for (bool alloconly : { false, true }) {
		pool_t node_pool = alloconly ? pool_alloconly_create("hash nodes", 256) : system_pool;
		struct hash_table *table = hash_create(default_pool, node_pool, 0, NULL, NULL);
		std::set<uintptr_t> removed_ahead;
		std::map<uintptr_t, unsigned int> seen;

		for (uintptr_t i = 1; i <= 600; i++)
			hash_insert(table, int_key(i), int_key(i * 2));
		// 600 keys make this 521. The size is compared again before the iteration ends, as a
		// resize in mid-walk would move the nodes under the iterator.
		unsigned int size = table->size;

		struct hash_iterate_context *ctx = hash_iterate_init(table);
		void *key, *value;
		while (hash_iterate(ctx, &key, &value)) {
			uintptr_t k = (uintptr_t)key;

			seen[k]++;
			// A key removed before the walk reached it must not be returned any more.
			EXPECT_EQ(removed_ahead.count(k), 0U) << k;
			if (k % 3 == 0) {
				// Keys removed ahead have remainder 2 when divided by 3, so they never overlap
				// with the multiples of 3 removed here. Removing a key twice would panic.
				hash_remove(table, key);
			} else if (k % 3 == 1 && k + 1 <= 600 && seen.count(k + 1) == 0 &&
				   removed_ahead.count(k + 1) == 0) {
				// k + 1 is in the next bucket or behind k in this one
				hash_remove(table, int_key(k + 1));
				removed_ahead.insert(k + 1);
			}
		}
		EXPECT_EQ(table->size, size);
		hash_iterate_deinit(&ctx);

		unsigned int remaining = 0;
		for (uintptr_t i = 1; i <= 600; i++) {
			// A key survives if it is no multiple of 3 and was not removed ahead. Survivors must
			// have been seen exactly once, even those whose neighbours in the chain went away.
			bool kept = i % 3 != 0 && removed_ahead.count(i) == 0;
			if (kept) {
				remaining++;
				EXPECT_EQ(seen[i], 1U) << i;
				EXPECT_EQ(hash_lookup(table, int_key(i)), int_key(i * 2)) << i;
			} else {
				EXPECT_EQ(hash_lookup(table, int_key(i)), nullptr) << i;
			}
		}
		EXPECT_FALSE(removed_ahead.empty());
		EXPECT_EQ(hash_count(table), remaining);
		// Ending the iteration thawed the table and cleaned up the empty nodes, so none are left
		// to count.
		EXPECT_EQ(table->removed_count, 0U);
		check_table(table, true);
		hash_destroy(&table);
		if (alloconly)
			pool_unref(&node_pool);
	}
}

TEST(Hash, AddWhileIterating)
{
	struct hash_table *table = hash_create(default_pool, default_pool, 0, NULL, NULL);

	for (uintptr_t i = 1; i <= 250; i++)
		hash_insert(table, int_key(i), int_key(i * 2));

	std::map<uintptr_t, unsigned int> seen;
	struct hash_iterate_context *ctx = hash_iterate_init(table);
	void *key, *value;
	while (hash_iterate(ctx, &key, &value)) {
		uintptr_t k = (uintptr_t)key;

		seen[k]++;
		// Only the original keys add a new one. Without the limit, added keys that the walk
		// reaches would add further keys in turn.
		if (k <= 250)
			hash_insert(table, int_key(k + 1000), int_key((k + 1000) * 2));
	}
	hash_iterate_deinit(&ctx);

	// every original key once; added keys at most once
	for (uintptr_t i = 1; i <= 250; i++)
		EXPECT_EQ(seen[i], 1U) << i;
	for (const auto &[k, times] : seen)
		EXPECT_EQ(times, 1U) << k;
	EXPECT_EQ(hash_count(table), 500U);
	// the growth held back while frozen happens at the next chain append
	EXPECT_EQ(table->size, 131U);
	// Key 5000 falls into the occupied bucket 22 and needs a chain node. There are now 501 keys,
	// so the size becomes 521.
	hash_insert(table, int_key(5000), int_key(10000));
	EXPECT_EQ(table->size, 521U);
	check_table(table, true);
	hash_destroy(&table);
}

TEST(Hash, Copy)
{
	struct hash_table *src = hash_create(default_pool, default_pool, 0, NULL, NULL);
	struct hash_table *dest = hash_create(default_pool, default_pool, 0, NULL, NULL);

	for (uintptr_t i = 1; i <= 400; i++)
		hash_insert(src, int_key(i), int_key(i * 2));
	// Key 1 is also in src and key 1000 is not, so the copy must overwrite one value and keep the
	// other: 400 + 1 keys in the end.
	hash_insert(dest, int_key(1), int_key(99));
	hash_insert(dest, int_key(1000), int_key(2000));
	hash_copy(dest, src);

	EXPECT_EQ(hash_count(dest), 401U);
	EXPECT_EQ(hash_lookup(dest, int_key(1)), int_key(2));
	EXPECT_EQ(hash_lookup(dest, int_key(1000)), int_key(2000));
	EXPECT_EQ(dest->frozen, 0);
	EXPECT_EQ(src->frozen, 0);
	EXPECT_EQ(hash_count(src), 400U);
	// Only the placement and the number of keys are checked, since false allows empty nodes.
	check_table(dest, false);
	hash_destroy(&src);
	hash_destroy(&dest);
}

TEST(Hash, StringHashes)
{
	// Each step is the sum so far times 16 plus the next byte: "ab" gives 97 * 16 + 98 = 1650, and
	// upper-cased 65 * 16 + 66 = 1106. For "\xe4" the signed byte is 0xffffffe4, whose top four
	// bits fold down and are cleared, giving 0x0fffff14.
	static const struct {
		const char *str;
		unsigned int hash, case_hash;
	} cases[] = {
		{ "", 0, 0 },
		{ "a", 97, 65 },
		{ "ab", 1650, 1106 },
		// the top four bits fold back in
		{ "abcdefghij", 180004458, 144632490 },
		{ "Mailbox-Name.With.Dots", 202854131, 248875699 },
		// upper-cased bytes above 127 count as negative
		{ "\xe4", 0xe4, 0x0fffff14 },
		{ "x\xe4y\xff", 552079, 354703 },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(str_hash(c.str), c.hash) << c.str;
		EXPECT_EQ(strcase_hash(c.str), c.case_hash) << c.str;
	}
	EXPECT_EQ(strcase_hash("Mailbox-Name.With.Dots"), strcase_hash("MAILBOX-name.with.DOTS"));
	EXPECT_EQ(strcase_hash("ab"), str_hash("AB"));
}

TEST(HashDeathTest, Misuse)
{
	struct hash_table *table = hash_create(default_pool, default_pool, 0, NULL, NULL);

	hash_insert(table, int_key(1), int_key(1));
	// EXPECT_DEATH runs the call in a child process, so key 1 is still in this table for the
	// removal further down.
	EXPECT_DEATH(hash_remove(table, int_key(2)), panic_re("key not found from hash"));
	EXPECT_DEATH(hash_insert(table, NULL, int_key(1)),
		     assert_re("hash.cpp", "hash_insert_node", "key != NULL"));
	EXPECT_DEATH(hash_thaw(table), assert_re("hash.cpp", "hash_thaw", "table->frozen > 0"));
	hash_remove(table, int_key(1));
	EXPECT_DEATH(hash_remove(table, int_key(1)), panic_re("key not found from hash"));
	hash_destroy(&table);
}

/* The second hash table: string keys, values holding the key and a number. */

struct hash2_entry {
	const char *key;
	unsigned int num;
};

// Returns true on a match, unlike str_cmp(), which returns 0. The context is a counter that goes
// up with each comparison.
bool hash2_entry_cmp(const void *key, const void *value, void *context)
{
	(*(unsigned int *)context)++;
	return strcmp((const char *)key, ((const struct hash2_entry *)value)->key) == 0;
}

class Hash2 : public testing::Test {
protected:
	unsigned int compares = 0;
	struct hash2_table *hash;
	// Entries point into these strings, so the vector must not grow after the first insert: moving
	// the strings could invalidate the pointers. SetUp() fills it completely.
	std::vector<std::string> keys;

	void SetUp() override
	{
		hash = hash2_create(0, sizeof(struct hash2_entry), str_hash, hash2_entry_cmp,
				    &compares);
		for (unsigned int i = 0; i < 1000; i++)
			keys.push_back("key" + std::to_string(i));
	}

	void TearDown() override
	{
		hash2_destroy(&hash);
		EXPECT_EQ(hash, nullptr);
	}

	// hash2_insert() returns a zeroed entry and does not store the key in it. The caller has to
	// set it, because a lookup that compares the entry passes entry->key to strcmp().
	void insert(unsigned int i, unsigned int num)
	{
		struct hash2_entry *entry =
			(struct hash2_entry *)hash2_insert(hash, keys[i].c_str());
		EXPECT_EQ(entry->key, nullptr);
		EXPECT_EQ(entry->num, 0U);
		entry->key = keys[i].c_str();
		entry->num = num;
	}

	unsigned int lookup(unsigned int i)
	{
		const struct hash2_entry *entry =
			(const struct hash2_entry *)hash2_lookup(hash, keys[i].c_str());
		// UINT_MAX stands for a missing key, so no test may store it as a number.
		return entry == NULL ? UINT_MAX : entry->num;
	}
};

TEST_F(Hash2, InsertLookupRemove)
{
	EXPECT_EQ(hash->hash_table_size, 131U);
	for (unsigned int i = 0; i < 100; i++)
		insert(i, i + 1);
	EXPECT_EQ(hash2_count(hash), 100U);
	for (unsigned int i = 0; i < 100; i++)
		EXPECT_EQ(lookup(i), i + 1);
	EXPECT_EQ(lookup(100), UINT_MAX);
	// Shows that the context given to hash2_create() reaches the compare function.
	EXPECT_GT(compares, 0U);

	hash2_remove(hash, keys[5].c_str());
	EXPECT_EQ(lookup(5), UINT_MAX);
	EXPECT_EQ(hash2_count(hash), 99U);
	// the removed entry is reused, zeroed
	insert(200, 7);
	EXPECT_EQ(lookup(200), 7U);
	EXPECT_EQ(hash2_count(hash), 100U);
}

TEST_F(Hash2, SameKeyTwiceKeepsBothNewestFirst)
{
	// hash2_insert() does not look for an existing key, so the second call adds an entry instead
	// of replacing the first.
	insert(1, 10);
	insert(1, 11);
	EXPECT_EQ(hash2_count(hash), 2U);
	EXPECT_EQ(lookup(1), 11U);

	struct hash2_iter iter;
	// An all-zero iterator starts a new walk, so it has to be cleared before each one.
	memset(&iter, 0, sizeof(iter));
	unsigned int key_hash = str_hash(keys[1].c_str());
	std::vector<unsigned int> nums;
	const struct hash2_entry *entry;
	while ((entry = (const struct hash2_entry *)hash2_iterate(hash, key_hash, &iter)) != NULL)
		nums.push_back(entry->num);
	EXPECT_EQ(nums, (std::vector<unsigned int>{ 11, 10 }));

	// Removal by key takes the entry a lookup would find, the newest. That uncovers 10, and a
	// second removal empties the table.
	hash2_remove(hash, keys[1].c_str());
	EXPECT_EQ(lookup(1), 10U);
	hash2_remove(hash, keys[1].c_str());
	EXPECT_EQ(lookup(1), UINT_MAX);
	EXPECT_EQ(hash2_count(hash), 0U);
}

TEST_F(Hash2, IterateOverOneHashAndRemove)
{
	// one hash for four keys, and an entry of another key
	for (unsigned int num = 1; num <= 4; num++) {
		// The hash is given directly and not computed from the key. These four entries are
		// therefore found by iterating over 42, not through lookup().
		struct hash2_entry *entry = (struct hash2_entry *)hash2_insert_hash(hash, 42);
		entry->key = keys[num].c_str();
		entry->num = num;
	}
	insert(0, 99);

	struct hash2_iter iter;
	memset(&iter, 0, sizeof(iter));
	std::vector<unsigned int> nums;
	const struct hash2_entry *entry;
	while ((entry = (const struct hash2_entry *)hash2_iterate(hash, 42, &iter)) != NULL) {
		nums.push_back(entry->num);
		// The iterator stays usable after its current entry is removed: with 4 and 2 taken out on
		// the way, the walk still returns 3 and 1. Three of five entries remain, counting key 0.
		if (entry->num % 2 == 0)
			hash2_remove_iter(hash, &iter);
	}
	EXPECT_EQ(nums, (std::vector<unsigned int>{ 4, 3, 2, 1 }));
	EXPECT_EQ(hash2_count(hash), 3U);

	memset(&iter, 0, sizeof(iter));
	nums.clear();
	while ((entry = (const struct hash2_entry *)hash2_iterate(hash, 42, &iter)) != NULL)
		nums.push_back(entry->num);
	EXPECT_EQ(nums, (std::vector<unsigned int>{ 3, 1 }));
	EXPECT_EQ(lookup(0), 99U);
}

TEST_F(Hash2, GrowsAndShrinksWithoutTheMinimumPrime)
{
	// These 262 entries are exactly two per bucket for 131 buckets. The next insert passes that
	// limit and leads to 521.
	for (unsigned int i = 0; i < 262; i++)
		insert(i, i);
	EXPECT_EQ(hash->hash_table_size, 131U);
	insert(262, 262);
	EXPECT_EQ(hash->hash_table_size, 521U);
	for (unsigned int i = 0; i <= 262; i++)
		ASSERT_EQ(lookup(i), i);

	// The loop leaves 157 entries, just above three tenths of 521, which is 156.3. Removing one
	// more shrinks the table to 257.
	for (unsigned int i = 262; i > 156; i--)
		hash2_remove(hash, keys[i].c_str());
	EXPECT_EQ(hash->hash_table_size, 521U);
	hash2_remove(hash, keys[156].c_str());
	EXPECT_EQ(hash->hash_table_size, 257U);
	EXPECT_EQ(hash2_count(hash), 156U);
	for (unsigned int i = 0; i < 156; i++)
		ASSERT_EQ(lookup(i), i);

	struct hash2_table *big = hash2_create(1000, sizeof(struct hash2_entry), str_hash,
					       hash2_entry_cmp, &compares);
	// The size is taken as given, while hash_create() would turn 1000 into 1031.
	EXPECT_EQ(big->hash_table_size, 1000U);
	// The entries are left without a key, which works because no lookup on this table follows.
	for (unsigned int i = 0; i < 10; i++)
		(void)hash2_insert(big, keys[i].c_str());
	EXPECT_EQ(big->hash_table_size, 1000U);
	hash2_destroy(&big);
}

TEST_F(Hash2, ClearReturnsToTheInitialSize)
{
	for (unsigned int i = 0; i < 600; i++)
		insert(i, i);
	EXPECT_GT(hash->hash_table_size, 131U);
	hash2_clear(hash);
	// Unlike hash_clear(), which keeps the grown size, this goes back to the size the table was
	// created with.
	EXPECT_EQ(hash->hash_table_size, 131U);
	EXPECT_EQ(hash2_count(hash), 0U);
	EXPECT_EQ(lookup(3), UINT_MAX);
	insert(3, 33);
	EXPECT_EQ(lookup(3), 33U);
}

using Hash2DeathTest = Hash2;

TEST_F(Hash2DeathTest, Misuse)
{
	insert(1, 1);
	EXPECT_DEATH(hash2_remove(hash, keys[2].c_str()), panic_re("hash2_remove(): key not found"));

	struct hash2_iter iter;
	memset(&iter, 0, sizeof(iter));
	// hash2_remove_iter() acts on the entry the iterator returned last, so one successful step has
	// to come first.
	ASSERT_NE(hash2_iterate(hash, str_hash(keys[1].c_str()), &iter), nullptr);
	hash2_remove_iter(hash, &iter);
	// The iterator still refers to the entry removed just before, so a second removal without
	// another hash2_iterate() panics.
	EXPECT_DEATH(hash2_remove_iter(hash, &iter),
		     panic_re("hash2_remove_value(): key/value not found"));
}

}
