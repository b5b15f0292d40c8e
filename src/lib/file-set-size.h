// Making a file exactly a given size, with the space reserved on disk.
// Growth reserves the range (or writes zeros), so later writes find room.
#ifndef FILE_SET_SIZE_H
#define FILE_SET_SIZE_H

#include <sys/types.h>

// 0, or -1 with errno; ENOSPC and EDQUOT are left to the caller to report.
int file_set_size(int fd, off_t size);

#endif
