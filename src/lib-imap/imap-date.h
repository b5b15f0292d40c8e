// IMAP date ("1-Jan-2008") and date-time ("01-Jan-2008 12:00:00 +0200") texts, written and read.
// Parsers accept exactly these forms; writers always give the 26-byte date-time text.
#ifndef IMAP_DATE_H
#define IMAP_DATE_H

#include <ctime>

// The date-time text in the local time zone, on the data stack.
const char *imap_to_datetime(time_t timestamp);
// The same for a zone east of UTC by timezone_offset minutes.
const char *imap_to_datetime_tz(time_t timestamp, int timezone_offset);

// "D-Mon-YYYY" or "DD-Mon-YYYY" after at most one space; the time stamp is
// the start of that day in UTC.
bool imap_parse_date(const char *str, time_t *timestamp_r);
// The date, " HH:MM:SS" and " +HHMM" or " -HHMM" (any other zone text
// counts as UTC); the UTC time stamp and the zone in minutes.
bool imap_parse_datetime(const char *str, time_t *timestamp_r,
			 int *timezone_offset_r);

#endif
