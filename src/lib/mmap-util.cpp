// Thin wrappers over anonymous and whole-file memory mappings.
// Failures come back as MAP_FAILED with errno; nothing is logged here.
#include "lib.h"
#include "mmap-util.h"

#include <sys/stat.h>
#include <unistd.h>

// Files this large are not mapped as a whole.
static constexpr off_t MMAP_FILE_MAX_SIZE = 2147483647;

static size_t page_size;

size_t mmap_get_page_size(void)
{
	if (page_size == 0)
		page_size = static_cast<size_t>(getpagesize());
	return page_size;
}

void *mmap_anon(size_t length)
{
	return mmap(NULL, length, PROT_READ | PROT_WRITE,
		    MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
}

void *mremap_anon(void *old_address, size_t old_size, size_t new_size,
		  unsigned long flags)
{
	return mremap(old_address, old_size, new_size, static_cast<int>(flags));
}

int munmap_anon(void *start, size_t length)
{
	return munmap(start, length);
}

void *mmap_file(int fd, size_t *length, int prot)
{
	struct stat st;

	if (fstat(fd, &st) < 0)
		return MAP_FAILED;
	if (st.st_size >= MMAP_FILE_MAX_SIZE) {
		errno = EFBIG;
		return MAP_FAILED;
	}
	*length = static_cast<size_t>(st.st_size);
	if (*length == 0)
		return NULL;
	return mmap(NULL, *length, prot, MAP_SHARED, fd, 0);
}

void *mmap_ro_file(int fd, size_t *length)
{
	return mmap_file(fd, length, PROT_READ);
}

void *mmap_rw_file(int fd, size_t *length)
{
	return mmap_file(fd, length, PROT_READ | PROT_WRITE);
}
