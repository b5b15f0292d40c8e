// The per-message context shared by the interpreters of one execution. The record lives in the
// system pool so that a flush can replace its pool. Never fails.
#include "lib.h"
#include "array.h"
#include "sieve-extensions.h"
#include "sieve-message.h"

// Keeps a reference-counted record whose pool, extension data and cleanups are replaced together
// by a flush. Creation uses that same flush to build the first set, and dropping the last
// reference runs the cleanups, releases the pool and then frees the record. Extensions reach their
// data by id.
struct sieve_message_context *sieve_message_context_create(void)
{
	struct sieve_message_context *msgctx = i_new(struct sieve_message_context, 1);

	msgctx->refcount = 1;
	sieve_message_context_flush(msgctx);
	return msgctx;
}

static void sieve_message_context_drop_pool(struct sieve_message_context *msgctx)
{
	unsigned int count;
	const struct sieve_message_context_cleanup *cleanups =
		array_get(&msgctx->cleanups, &count);

	// The cleanups array itself lives in the pool, so the callbacks must run before the pool is
	// released. Going backwards lets later data still use what was registered before it.
	while (count > 0) {
		count--;
		cleanups[count].free(cleanups[count].context);
	}
	pool_unref(&msgctx->pool);
}

void sieve_message_context_ref(struct sieve_message_context *msgctx)
{
	msgctx->refcount++;
}

void sieve_message_context_unref(struct sieve_message_context **_msgctx)
{
	struct sieve_message_context *msgctx = *_msgctx;

	i_assert(msgctx->refcount > 0);
	*_msgctx = NULL;
	// The caller's pointer is already cleared here, even when other holders keep the record alive.
	if (--msgctx->refcount != 0)
		return;
	sieve_message_context_drop_pool(msgctx);
	i_free(msgctx);
}

void sieve_message_context_flush(struct sieve_message_context *msgctx)
{
	// On the call from create the pool is still NULL, as i_new zeroes the record, and there are no
	// cleanups to run.
	if (msgctx->pool != NULL)
		sieve_message_context_drop_pool(msgctx);
	// Pointers into the old pool are invalid from here on, while the record and its reference
	// count stay.
	msgctx->pool = pool_alloconly_create("sieve_message_context", 1024);
	array_create(&msgctx->ext_contexts, msgctx->pool, sieve_extensions_get_count());
	array_create(&msgctx->cleanups, msgctx->pool, 2);
}

void sieve_message_context_add_cleanup(struct sieve_message_context *msgctx,
				       void (*free)(void *context), void *context)
{
	struct sieve_message_context_cleanup *cleanup = array_append_space(&msgctx->cleanups);

	cleanup->free = free;
	cleanup->context = context;
}

pool_t sieve_message_context_pool(struct sieve_message_context *msgctx)
{
	return msgctx->pool;
}

void sieve_message_context_extension_set(struct sieve_message_context *msgctx,
					 const struct sieve_extension *ext, void *context)
{
	if (ext->id == NULL || *ext->id < 0)
		return;
	// Setting an id past the end grows the array and zeroes the gap, so skipped ids read back as
	// NULL.
	array_idx_set(&msgctx->ext_contexts, (unsigned int)*ext->id, &context);
}

void *sieve_message_context_extension_get(struct sieve_message_context *msgctx,
					  const struct sieve_extension *ext)
{
	// The array may be shorter than the id, and array_idx must not be asked for an index beyond
	// its count.
	if (ext->id == NULL || *ext->id < 0 ||
	    (unsigned int)*ext->id >= array_count(&msgctx->ext_contexts))
		return NULL;
	return *array_idx(&msgctx->ext_contexts, (unsigned int)*ext->id);
}
