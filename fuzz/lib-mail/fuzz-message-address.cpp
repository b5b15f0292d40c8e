// Fuzz target: the address-list parser and writer over any bytes.
// The list must always be well formed: complete plain addresses, groups opened and closed in pairs.
#include "lib.h"
#include "fuzz-common.h"
#include "str.h"
#include "message-address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_lib_init();
	if (size < 1)
		return 0;

	// first byte: fill_missing and the item limit (0 means none)
	bool fill_missing = (data[0] & 1) != 0;
	unsigned int max_addresses = data[0] >> 1;
	if (max_addresses == 0)
		max_addresses = (unsigned int)-1;
	data++;
	size--;

	pool_t pool = pool_alloconly_create("fuzz message address", 1024);
	struct message_address *addr =
		message_address_parse(pool, data, size, max_addresses, fill_missing);

	bool in_group = false;
	unsigned int items = 0;
	for (const struct message_address *a = addr; a != NULL; a = a->next) {
		if (a->domain != NULL) {
			check(a->mailbox != NULL);
			if (!in_group)
				items++;
		} else if (!in_group) {
			check(a->mailbox != NULL);
			in_group = true;
			items++;
		} else {
			check(a->mailbox == NULL);
			in_group = false;
		}
	}
	check(!in_group);
	check(items <= max_addresses);

	string_t *str = str_new(pool, 128);
	message_address_write(str, addr);
	check(str_len(str) > 0 || addr == NULL);

	pool_unref(&pool);
	return 0;
}
