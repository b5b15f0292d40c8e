// Switching a descriptor between blocking and non-blocking mode.
// Only O_NONBLOCK changes; the other status flags are kept as they were.
#ifndef FD_SET_NONBLOCK_H
#define FD_SET_NONBLOCK_H

// Sets (nonblock true) or clears O_NONBLOCK; 0, or -1 after logging.
int fd_set_nonblock(int fd, bool nonblock);

#endif
