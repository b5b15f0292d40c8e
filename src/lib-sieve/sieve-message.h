// The per-message context that every interpreter of one execution shares (the main script and
// the scripts it includes); extensions cache per-message data in it. Never fails.
#ifndef SIEVE_MESSAGE_H
#define SIEVE_MESSAGE_H

#include "sieve-common.h"
#include "array-decl.h"
#include "mempool.h"

struct sieve_message_context_cleanup {
	void (*free)(void *context);
	void *context;
};

struct sieve_message_context {
	// Replaced by a flush.
	pool_t pool;
	int refcount;
	// Indexed by extension id.
	ARRAY(void *) ext_contexts;
	// Run, last added first, before the pool goes.
	ARRAY(struct sieve_message_context_cleanup) cleanups;
};

// Reference count 1, already flushed.
struct sieve_message_context *sieve_message_context_create(void);
void sieve_message_context_ref(struct sieve_message_context *msgctx);
// Clears the pointer.
void sieve_message_context_unref(struct sieve_message_context **msgctx);
// Drops the pool and every extension's data.
void sieve_message_context_flush(struct sieve_message_context *msgctx);
pool_t sieve_message_context_pool(struct sieve_message_context *msgctx);
// For data an extension keeps outside the pool: free(context) runs when the pool is dropped.
void sieve_message_context_add_cleanup(struct sieve_message_context *msgctx,
				       void (*free)(void *context), void *context);

// Ignored for an extension without id.
void sieve_message_context_extension_set(struct sieve_message_context *msgctx,
					 const struct sieve_extension *ext, void *context);
// NULL for an extension without id or with nothing stored.
void *sieve_message_context_extension_get(struct sieve_message_context *msgctx,
					  const struct sieve_extension *ext);

#endif
