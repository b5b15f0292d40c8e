// Fuzz target: IMAP date and date-time texts parsed, written and parsed back, and any time
// stamp and zone written and parsed back. A text that parses to an exact time must come back
// to that time and zone, and every text written must be 26 bytes that parse again.
#include "lib.h"
#include "fuzz-common.h"
#include "imap-date.h"

#include <limits>
#include <string>

// Years 1000 to 9999 are the ones the four-digit text can hold.
static bool writable(time_t t)
{
	return t >= (time_t)-30610224000LL + 86400 && t < (time_t)253402300800LL - 86400;
}

static void check_round_trip(time_t timestamp, int offset)
{
	T_BEGIN {
		const char *text = imap_to_datetime_tz(timestamp, offset);
		time_t t2;
		int offset2;

		check(strlen(text) == 26);
		check(imap_parse_datetime(text, &t2, &offset2));
		check(t2 == timestamp);
		check(offset2 == offset);
	} T_END;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_lib_init(true);
	const std::string text((const char *)data, size);
	time_t timestamp;
	int offset;

	if (imap_parse_datetime(text.c_str(), &timestamp, &offset)) {
		check(offset > -24 * 60 && offset < 24 * 60);
		if (timestamp != std::numeric_limits<time_t>::min() &&
		    timestamp != std::numeric_limits<time_t>::max() && writable(timestamp))
			check_round_trip(timestamp, offset);
	}
	if (imap_parse_date(text.c_str(), &timestamp) &&
	    timestamp != std::numeric_limits<time_t>::min() &&
	    timestamp != std::numeric_limits<time_t>::max() && writable(timestamp)) {
		// the start of a day in UTC
		check(timestamp % 86400 == 0);
		check_round_trip(timestamp, 0);
	}

	// any time stamp in range and any zone the text can hold
	if (size >= 10) {
		int64_t raw;
		uint16_t zone;
		memcpy(&raw, data, sizeof(raw));
		memcpy(&zone, data + 8, sizeof(zone));
		time_t t = (time_t)(raw % 253402300800LL);
		if (writable(t))
			check_round_trip(t, (int)(zone % (2 * 1439 + 1)) - 1439);
	}
	return 0;
}
