// Streaming Boyer-Moore substring search over a sequence of blocks.
// Finds a key also when it spans block boundaries.
#include "lib.h"
#include "str-find.h"

#include <algorithm>
#include <cstring>

struct str_find_context {
	pool_t pool;
	unsigned char *key;
	unsigned int key_len;

	// number of leading key bytes that the tail of the data fed so far matched
	unsigned int *matches;
	unsigned int match_count;

	int badtab[256];
	int *goodtab; // key_len entries, allocated behind the record
};

static void init_badtab(struct str_find_context *ctx)
{
	unsigned int i, len_1 = ctx->key_len - 1;

	for (i = 0; i < 256; i++)
		ctx->badtab[i] = ctx->key_len;
	for (i = 0; i < len_1; i++)
		ctx->badtab[ctx->key[i]] = len_1 - i;
}

// suffixes[i] = length of the longest key suffix that ends at key position i
static void init_suffixes(const unsigned char *key, int len, int *suffixes)
{
	int f = 0, g = len - 1;

	suffixes[len - 1] = len;
	for (int i = len - 2; i >= 0; i--) {
		if (i > g && suffixes[i + len - 1 - f] < i - g)
			suffixes[i] = suffixes[i + len - 1 - f];
		else {
			if (i < g)
				g = i;
			f = i;
			while (g >= 0 && key[g] == key[g + len - 1 - f])
				g--;
			suffixes[i] = f - g;
		}
	}
}

static void init_goodtab(struct str_find_context *ctx)
{
	int len = ctx->key_len, i, j = 0;
	int *suffixes = (int *)t_malloc(sizeof(int) * len);

	init_suffixes(ctx->key, len, suffixes);
	for (i = 0; i < len; i++)
		ctx->goodtab[i] = len;
	// shifts that align a key prefix with a suffix of the matched part
	for (i = len - 1; i >= 0; i--) {
		if (suffixes[i] == i + 1) {
			for (; j < len - 1 - i; j++) {
				if (ctx->goodtab[j] == len)
					ctx->goodtab[j] = len - 1 - i;
			}
		}
	}
	// shifts to the next occurrence of the matched suffix
	for (i = 0; i <= len - 2; i++)
		ctx->goodtab[len - 1 - suffixes[i]] = len - 1 - i;
}

struct str_find_context *str_find_init(pool_t pool, const char *key)
{
	struct str_find_context *ctx;
	size_t key_len = strlen(key);

	i_assert(key_len > 0);

	ctx = (struct str_find_context *)
		p_malloc(pool, sizeof(*ctx) + sizeof(ctx->goodtab[0]) * key_len);
	ctx->pool = pool;
	ctx->goodtab = (int *)(ctx + 1);
	ctx->key_len = key_len;
	ctx->key = (unsigned char *)p_malloc(pool, key_len);
	memcpy(ctx->key, key, key_len);
	ctx->matches = p_new(pool, unsigned int, key_len);

	init_badtab(ctx);
	T_BEGIN {
		init_goodtab(ctx);
	} T_END;
	return ctx;
}

void str_find_deinit(struct str_find_context **_ctx)
{
	struct str_find_context *ctx = *_ctx;

	*_ctx = NULL;
	p_free(ctx->pool, ctx->matches);
	p_free(ctx->pool, ctx->key);
	p_free(ctx->pool, ctx);
}

// Appends the partial matches that start at or after pos and run to the end
// of the block.
static void add_partial_matches(struct str_find_context *ctx, const unsigned char *data,
				size_t size, size_t pos)
{
	i_assert(pos <= size);
	for (; pos < size; pos++) {
		if (memcmp(data + pos, ctx->key, size - pos) == 0)
			ctx->matches[ctx->match_count++] = size - pos;
	}
}

bool str_find_more(struct str_find_context *ctx, const unsigned char *data, size_t size)
{
	const unsigned int key_len = ctx->key_len;
	unsigned int i, count = 0;
	size_t a;
	int j;

	// the context stays as it was when the key is found
	for (i = 0; i < ctx->match_count; i++) {
		unsigned int m = ctx->matches[i];

		if (m + size >= key_len &&
		    memcmp(ctx->key + m, data, key_len - m) == 0)
			return true;
	}
	for (i = 0; i < ctx->match_count; i++) {
		unsigned int m = ctx->matches[i];

		if (m + size < key_len && memcmp(ctx->key + m, data, size) == 0)
			ctx->matches[count++] = m + size;
	}
	if (count > 0 || size < key_len) {
		ctx->match_count = count;
		add_partial_matches(ctx, data, size, 0);
		return false;
	}

	a = 0;
	while (a <= size - key_len) {
		for (j = key_len - 1; j >= 0 && ctx->key[j] == data[a + j]; j--) ;
		if (j < 0)
			return true;
		a += std::max(ctx->goodtab[j],
			      ctx->badtab[data[a + j]] - (int)key_len + 1 + j);
	}
	ctx->match_count = 0;
	add_partial_matches(ctx, data, size, a);
	return false;
}

void str_find_reset(struct str_find_context *ctx)
{
	ctx->match_count = 0;
}
