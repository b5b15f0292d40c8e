// Sizes of a header or a body as stored and as seen with CR LF line ends, counted from a stream.
// A line end split between two reads counts the same as one read whole.
#include "lib.h"
#include "istream.h"
#include "message-size.h"

void message_get_header_size(struct istream *input, struct message_size *hdr,
			     bool *has_nuls_r)
{
	const unsigned char *data;
	size_t size;
	// The bytes before the scanned data; the start counts as a line end so
	// that an empty first line ends the header.
	unsigned char prev1 = '\n', prev2 = '\n';
	bool has_nuls = false;

	memset(hdr, 0, sizeof(*hdr));
	while (i_stream_read_data(input, &data, &size, 0) > 0) {
		size_t i, start = 0;
		bool end_found = false;

		for (;;) {
			const unsigned char *lf = (const unsigned char *)
				memchr(data + start, '\n', size - start);
			if (lf == NULL) {
				i = size;
				break;
			}
			i = lf - data;
			unsigned char b1 = i > 0 ? data[i - 1] : prev1;
			unsigned char b2 = i > 1 ? data[i - 2] : (i == 1 ? prev1 : prev2);

			hdr->lines++;
			if (b1 != '\r')
				hdr->virtual_size++;
			if (b1 == '\n' || (b1 == '\r' && b2 == '\n')) {
				i++;
				end_found = true;
				break;
			}
			start = i + 1;
		}
		if (!has_nuls && memchr(data, '\0', i) != NULL)
			has_nuls = true;
		if (i >= 2) {
			prev2 = data[i - 2];
			prev1 = data[i - 1];
		} else if (i == 1) {
			prev2 = prev1;
			prev1 = data[0];
		}
		hdr->physical_size += i;
		hdr->virtual_size += i;
		i_stream_skip(input, i);
		if (end_found)
			break;
	}
	if (has_nuls_r != NULL)
		*has_nuls_r = has_nuls;
}

void message_get_body_size(struct istream *input, struct message_size *body,
			   bool *has_nuls_r)
{
	const unsigned char *data;
	size_t size;
	// the start counts as a line start: an LF there has no CR before it
	unsigned char prev = '\n';
	bool has_nuls = false;

	memset(body, 0, sizeof(*body));
	while (i_stream_read_data(input, &data, &size, 0) > 0) {
		const unsigned char *p = data, *end = data + size;
		const unsigned char *lf;

		while ((lf = (const unsigned char *)memchr(p, '\n', end - p)) != NULL) {
			body->lines++;
			if ((lf == data ? prev : lf[-1]) != '\r')
				body->virtual_size++;
			p = lf + 1;
		}
		if (!has_nuls && memchr(data, '\0', size) != NULL)
			has_nuls = true;
		prev = data[size - 1];
		body->physical_size += size;
		body->virtual_size += size;
		i_stream_skip(input, size);
	}
	if (has_nuls_r != NULL)
		*has_nuls_r = has_nuls;
}

void message_size_add(struct message_size *dest, const struct message_size *src)
{
	dest->physical_size += src->physical_size;
	dest->virtual_size += src->virtual_size;
	dest->lines += src->lines;
}
