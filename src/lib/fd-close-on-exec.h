// Close-on-exec control of descriptors and a check for descriptors left open.
// Failures of fcntl are fatal; a leaked descriptor is a panic naming what it is.
#ifndef FD_CLOSE_ON_EXEC_H
#define FD_CLOSE_ON_EXEC_H

void fd_close_on_exec(int fd, bool set);
// Panics describing the first open descriptor in [first_fd, last_fd).
void fd_debug_verify_leaks(int first_fd, int last_fd);

#endif
