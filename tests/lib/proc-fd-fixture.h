// Test helper: what the open descriptors of the test process refer to, read from /proc.
#ifndef PROC_FD_FIXTURE_H
#define PROC_FD_FIXTURE_H

#include <map>
#include <string>

// Descriptor -> link target ("pipe:[...]", "anon_inode:[eventpoll]", a path).
std::map<int, std::string> open_fd_targets();
// How many open descriptors have a target beginning with prefix.
unsigned int count_open_fds(const std::string &prefix);

#endif
