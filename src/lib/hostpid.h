// The host name and the decimal process id as texts, for lock files and unique names.
// Both are set once by hostpid_init at start-up and never change afterwards.
#ifndef HOSTPID_H
#define HOSTPID_H

// "unknown" when the host name cannot be read.
extern const char *my_hostname;
extern const char *my_pid;

void hostpid_init(void);

#endif
