// Fuzz target: the date parser over any bytes, and the writer's text parsed back.
// A date that parses to a time the writer can express must come back to the same time.
#include "lib.h"
#include "fuzz-common.h"
#include "message-date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	time_t timestamp, timestamp2;
	int offset, offset2;

	fuzz_lib_init(true);

	if (!message_date_parse(data, size, &timestamp, &offset))
		return 0;

	// utc_mktime() finds the signed 32-bit range less its own -1
	if (timestamp < -INT32_MAX || timestamp > INT32_MAX || timestamp == -1)
		return 0;
	T_BEGIN {
		const char *text = message_date_create(timestamp);

		check(message_date_parse((const unsigned char *)text, strlen(text),
					 &timestamp2, &offset2));
		check(timestamp2 == timestamp);
		check(offset2 == 0);
	} T_END;
	return 0;
}
