// Deleting a directory's old files by name prefix.
// The directory's access time afterwards records when the scan happened.
#ifndef UNLINK_OLD_FILES_H
#define UNLINK_OLD_FILES_H

#include <time.h>

// Deletes the non-directories named prefix* whose change time is before
// min_time; 0, or -1 when dir cannot be opened.
int unlink_old_files(const char *dir, const char *prefix, time_t min_time);

#endif
