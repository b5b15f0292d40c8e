// RFC 5322 dates (with the obsolete zone names): parsed into a UTC time stamp and written.
// A value that is not a date is refused as a whole; an unknown zone counts as UTC.
#ifndef MESSAGE_DATE_H
#define MESSAGE_DATE_H

#include "lib.h"

#include <ctime>

// timezone_offset_r: minutes east of UTC. The outputs are left alone when
// false is returned.
bool message_date_parse(const unsigned char *data, size_t size,
			time_t *timestamp_r, int *timezone_offset_r);

// The date text of timestamp in the local time zone, on the data stack.
const char *message_date_create(time_t timestamp);

#endif
