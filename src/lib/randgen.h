// Random bytes: a strong source read from /dev/urandom and a weak one from rand().
// The strong source stays open while it has users; a fill always delivers every byte asked for.
#ifndef RANDGEN_H
#define RANDGEN_H

#include <cstddef>

// Counted: the first call opens /dev/urandom and seeds rand(), the last
// random_deinit closes it again.
void random_init(void);
void random_deinit(void);

// Needs random_init; a failing source is fatal.
void random_fill(void *buf, size_t size);
// Low byte of one rand() call per byte; needs no initialisation.
void random_fill_weak(void *buf, size_t size);

#endif
