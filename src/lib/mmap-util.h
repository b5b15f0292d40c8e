// Thin wrappers over anonymous and whole-file memory mappings.
// Failures come back as MAP_FAILED with errno; nothing is logged here.
#ifndef MMAP_UTIL_H
#define MMAP_UTIL_H

#include <sys/mman.h>

size_t mmap_get_page_size(void);

void *mmap_anon(size_t length);
void *mremap_anon(void *old_address, size_t old_size, size_t new_size,
		  unsigned long flags);
int munmap_anon(void *start, size_t length);

// Maps the whole file shared. An empty file gives NULL with length 0.
void *mmap_file(int fd, size_t *length, int prot);
void *mmap_ro_file(int fd, size_t *length);
void *mmap_rw_file(int fd, size_t *length);

#endif
