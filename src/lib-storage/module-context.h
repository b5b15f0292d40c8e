// Per-module data on shared objects: a module's key takes an id from a register on
// first use, and that id indexes the object's module_contexts array. Never fails.
#ifndef MODULE_CONTEXT_H
#define MODULE_CONTEXT_H

#include "array.h"

// A register is any record whose first member is an unsigned counter "id".
struct module_context_id {
	unsigned int *module_id_register;
	unsigned int module_id;
	bool module_id_set;
};

static inline unsigned int module_get_context_id(struct module_context_id *id)
{
	if (!id->module_id_set) {
		id->module_id = *id->module_id_register;
		id->module_id_set = true;
		*id->module_id_register += 1;
	}
	return id->module_id;
}

// The module's context on an object, NULL when it has none.
template <typed_array A>
static inline array_elem_t<A> module_context_get(A *contexts, struct module_context_id *id)
{
	unsigned int idx = module_get_context_id(id);

	return idx < array_count(contexts) ? *array_idx(contexts, idx) : NULL;
}

template <typed_array A>
static inline void module_context_set(A *contexts, struct module_context_id *id,
				      array_elem_t<A> ctx)
{
	array_idx_set(contexts, module_get_context_id(id), &ctx);
}

#define MODULE_CONTEXT_DEFINE(_name, _reg) \
	struct _name { \
		struct module_context_id id; \
	}
#define MODULE_CONTEXT_DEFINE_INIT(_name, _reg) \
	struct _name _name = { { &(_reg)->id, 0, false } }

// ctx is a module record that begins with the object kind's context union.
#define MODULE_CONTEXT(obj, id_ctx) \
	module_context_get(&(obj)->module_contexts, &(id_ctx).id)
#define MODULE_CONTEXT_SET_SELF(obj, id_ctx, ctx) \
	module_context_set(&(obj)->module_contexts, &(id_ctx).id, ctx)
#define MODULE_CONTEXT_SET(obj, id_ctx, ctx) \
	MODULE_CONTEXT_SET_SELF(obj, id_ctx, &(ctx)->module_ctx)

#endif
