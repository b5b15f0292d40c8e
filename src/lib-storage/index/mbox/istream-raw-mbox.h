// An input stream over an mbox file that shows one message at a time.
// Each message's From_ line is parsed (sender and time kept) and not shown;
// the stream then gives the header and body and ends where the next
// message's separator line begins (the line end before "From " belongs to the
// separator). Offsets are the file's offsets. Bodies are given as stored.
// A missing or unparsable From_ line where a message must start, or data past
// a known message end without a separator there, marks the stream corrupted
// (read gives -1 with EINVAL); parent read errors pass through as the
// stream's error.
#ifndef ISTREAM_RAW_MBOX_H
#define ISTREAM_RAW_MBOX_H

#include <ctime>

#include "lib.h"
#include "istream.h"

// input must stand at offset 0; path names the file in messages. Takes a
// reference on input.
struct istream *i_stream_create_raw_mbox(struct istream *input, const char *path);

// Positions on the message whose separator is at offset (a start offset) and
// parses its From_ line. 0, or -1 when the stream is corrupted there.
int istream_raw_mbox_seek(struct istream *stream, uoff_t offset);
// Moves to the message after the current one. expected_body_size is
// (uoff_t)-1 or the size the caller believes the body has (Content-Length).
// Nothing moves at the end of the file; a message whose end cannot be found
// leaves the stream corrupted.
void istream_raw_mbox_next(struct istream *stream, uoff_t expected_body_size);

// Offset of the current message's separator: 0 for the first message, else
// the line end (LF, or the CR of CR LF) before its "From ".
uoff_t istream_raw_mbox_get_start_offset(struct istream *stream);
// The first header byte, after the From_ line; (uoff_t)-1 when corrupted.
uoff_t istream_raw_mbox_get_header_offset(struct istream *stream);
// The first body byte, after the header's blank line (reading through the
// header if needed, the position is kept); (uoff_t)-1 when corrupted.
uoff_t istream_raw_mbox_get_body_offset(struct istream *stream);
// The body's size; expected_body_size as for istream_raw_mbox_next(), and
// taken when the file has a valid message end there. The position is kept.
// (uoff_t)-1 when corrupted or on a read error.
uoff_t istream_raw_mbox_get_body_size(struct istream *stream,
				      uoff_t expected_body_size);

// The From_ line's sender, "" when unknown.
const char *istream_raw_mbox_get_sender(struct istream *stream);
// The From_ line's time, (time_t)-1 when unknown.
time_t istream_raw_mbox_get_received_time(struct istream *stream);

// The caller knows the next separator is at offset (the From_ line is
// parsed first if needed); an offset at the LF of a CR LF leaves the CR to
// the body. An offset inside the known header marks the
// stream corrupted.
void istream_raw_mbox_set_next_offset(struct istream *stream, uoff_t offset);

// Where a message that runs to the end of a file of file_size bytes ends: before the
// file's final line end (LF or CR LF) when it has one. The position is kept.
uoff_t istream_raw_mbox_get_file_end(struct istream *stream, uoff_t file_size);

// The separator (or the file's final line end) was CR LF.
bool istream_raw_mbox_has_crlf_ending(struct istream *stream);
// No message at the position: the end of the file came at a message start.
bool istream_raw_mbox_is_eof(struct istream *stream);
// The message structure was lost; callers resynchronise.
bool istream_raw_mbox_is_corrupted(struct istream *stream);

#endif
