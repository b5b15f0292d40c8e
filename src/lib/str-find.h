// Streaming Boyer-Moore substring search over a sequence of blocks.
// Finds a key also when it spans block boundaries.
#ifndef STR_FIND_H
#define STR_FIND_H

#include <cstddef>

struct pool;
typedef struct pool *pool_t;

struct str_find_context;

// key must not be empty
struct str_find_context *str_find_init(pool_t pool, const char *key);
void str_find_deinit(struct str_find_context **ctx);

// true once the key occurred in the data fed since init or the last reset
bool str_find_more(struct str_find_context *ctx, const unsigned char *data, size_t size);
void str_find_reset(struct str_find_context *ctx);

#endif
