// The private interface a stream kind implements: its slots, its buffer and the buffer helpers.
// The unread bytes are buffer[skip .. pos) and the first of them is at stream offset v_offset.
#ifndef ISTREAM_PRIVATE_H
#define ISTREAM_PRIVATE_H

#include "iostream-private.h"
#include "istream.h"
#include "str.h"

struct istream_private {
	struct iostream_private iostream;

	ssize_t (*read)(struct istream_private *stream);
	void (*seek)(struct istream_private *stream, uoff_t v_offset, bool mark);
	void (*sync)(struct istream_private *stream);
	const struct stat *(*stat)(struct istream_private *stream, bool exact);

	struct istream istream;

	int fd;
	// Where offset 0 lies in the first stream of the parent chain.
	uoff_t abs_start_offset;
	struct stat statbuf;

	const unsigned char *buffer;
	// The own buffer when there is one; buffer points to it then.
	unsigned char *w_buffer;
	size_t buffer_size, max_buffer_size;
	size_t skip, pos;

	struct istream *parent;
	uoff_t parent_start_offset;

	string_t *line_str;
};

// Completes a kind's zeroed record that has its slots and flags filled in.
// The kind takes its own reference to parent.
struct istream *i_stream_create(struct istream_private *stream,
				struct istream *parent, int fd);

// Makes room at the end of the own buffer by compressing or growing it;
// true when at least one byte is free (their count in size_r).
bool i_stream_get_buffer_space(struct istream_private *stream,
			       size_t wanted_size, size_t *size_r);
void i_stream_grow_buffer(struct istream_private *stream, size_t bytes);
// Moves the unread bytes to the start of the own buffer.
void i_stream_compress(struct istream_private *stream);
// Appends to the own buffer when that much room can be made.
bool i_stream_add_data(struct istream *stream, const unsigned char *data,
		       size_t size);

// A seek slot's forward move for a kind that cannot seek: reads and skips up to v_offset;
// ESPIPE in stream_errno when the data ends before it.
void i_stream_seek_forward_by_reading(struct istream_private *stream, uoff_t v_offset);

// Slots of a kind that reads one parent: the buffer limit is passed on to the
// parent, and the parent's stat is the stream's.
void i_stream_parent_set_max_buffer_size(struct iostream_private *stream, size_t max_size);
const struct stat *i_stream_parent_stat(struct istream_private *stream, bool exact);

// NULL-terminated lists of the inputs a kind reads one after another.
// The copy holds its own reference to each input.
struct istream **i_stream_list_dup(struct istream *const input[], unsigned int count);
void i_stream_list_close(struct istream *const *list);
// Drops the references and frees the list.
void i_stream_list_free(struct istream ***list);
void i_stream_list_set_max_buffer_size(struct istream *const *list, size_t max_size);

#endif
