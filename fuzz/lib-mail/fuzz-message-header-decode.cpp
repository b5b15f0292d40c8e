// Fuzz target: encoded-word decoding of any header value into a heap destination and into
// a data-stack destination that must grow; both must hold the same bytes, and plain text
// handed out must be the input's own bytes.
#include "lib.h"
#include "fuzz-common.h"
#include "buffer.h"
#include "message-header-decode.h"

#include <string>

struct plain_check {
	const uint8_t *data;
	size_t size;
};

static bool check_plain(const unsigned char *data, size_t size, const char *charset,
			void *context)
{
	struct plain_check *ctx = (struct plain_check *)context;

	check(size > 0);
	if (charset == NULL) {
		// a piece of the value itself, not a copy
		check(data >= ctx->data && data + size <= ctx->data + ctx->size);
	}
	return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_lib_init();
	if (size < 1)
		return 0;
	const bool dtcase = (data[0] & 1) != 0;
	data++;
	size--;

	struct plain_check plain = { data, size };
	message_header_decode(data, size, check_plain, &plain);

	buffer_t *heap = buffer_create_dynamic(default_pool, 1);
	bool heap_changed = message_header_decode_utf8(data, size, heap, dtcase);
	std::string heap_text((const char *)heap->data, heap->used);
	buffer_free(&heap);
	if (!heap_changed && !dtcase)
		check(heap_text == std::string((const char *)data, size));

	T_BEGIN {
		buffer_t *stack = buffer_create_dynamic(pool_datastack_create(), 1);
		bool stack_changed = message_header_decode_utf8(data, size, stack, dtcase);

		check(stack_changed == heap_changed);
		check(std::string((const char *)stack->data, stack->used) == heap_text);
	} T_END;
	return 0;
}
