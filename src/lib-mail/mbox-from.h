// The "From " line that separates messages in an mbox file: writing it and reading it back.
// Reading never partially succeeds: any malformed element fails the whole line.
#ifndef MBOX_FROM_H
#define MBOX_FROM_H

#include <ctime>

#include "lib.h"

// "From ", sender, two spaces, the local time and LF; a data-stack string.
const char *mbox_from_create(const char *sender, time_t timestamp);

// Parses the size bytes after "From ". 0 with the UTC time stamp, the zone
// offset in minutes east and the sender (i_malloc'ed, the caller frees it);
// -1 when malformed, with *time_r -1 and *sender_r NULL.
int mbox_from_parse(const unsigned char *msg, size_t size, time_t *time_r,
		    int *tz_offset_r, char **sender_r);
// The same without copying: the sender is the first *sender_len_r bytes of
// msg; on failure only *time_r (-1) is set.
int mbox_from_parse_in_place(const unsigned char *msg, size_t size, time_t *time_r,
			     int *tz_offset_r, size_t *sender_len_r);

#endif
