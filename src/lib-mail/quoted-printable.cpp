// Quoted-printable decoding of bodies, and the Q encoding of header encoded words.
// Never reads past src_size; every byte is either decoded, copied or left to the caller.
#include "lib.h"
#include "buffer.h"
#include "quoted-printable.h"

static int qp_hex_value(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

static void qp_decode(const unsigned char *src, size_t src_size,
		      size_t *src_pos_r, bool underscore_space, buffer_t *dest)
{
	size_t pos, start = 0;

	for (pos = 0; pos < src_size; pos++) {
		if (!underscore_space) {
			// bodies are mostly plain text: jump to the next escape
			const unsigned char *eq = (const unsigned char *)
				memchr(src + pos, '=', src_size - pos);
			if (eq == NULL) {
				pos = src_size;
				break;
			}
			pos = eq - src;
		}
		unsigned char c = src[pos];

		if (c != '=' && c != '_')
			continue;
		if (pos > start)
			buffer_append(dest, src + start, pos - start);
		start = pos + 1;
		if (c == '_') {
			buffer_append_c(dest, ' ');
			continue;
		}
		if (pos + 1 < src_size && src[pos + 1] == '\n') {
			// soft line break
			start = ++pos + 1;
			continue;
		}
		if (pos + 2 >= src_size) {
			// cut off at the end (maybe a split soft line break)
			break;
		}
		if (src[pos + 1] == '\r' && src[pos + 2] == '\n') {
			pos += 2;
			start = pos + 1;
			continue;
		}
		int hi = qp_hex_value(src[pos + 1]), lo = qp_hex_value(src[pos + 2]);
		if (hi < 0 || lo < 0) {
			// not an escape: an ordinary "="
			buffer_append_c(dest, '=');
			continue;
		}
		buffer_append_c(dest, (unsigned char)(hi * 16 + lo));
		pos += 2;
		start = pos + 1;
	}
	if (pos < src_size) {
		// pos is at an escape cut off by the end
		if (src_pos_r != NULL) {
			*src_pos_r = pos;
			return;
		}
		start = pos;
	}
	if (src_size > start)
		buffer_append(dest, src + start, src_size - start);
	if (src_pos_r != NULL)
		*src_pos_r = src_size;
}

void quoted_printable_decode(const unsigned char *src, size_t src_size,
			     size_t *src_pos_r, buffer_t *dest)
{
	qp_decode(src, src_size, src_pos_r, false, dest);
}

void quoted_printable_q_decode(const unsigned char *src, size_t src_size,
			       buffer_t *dest)
{
	qp_decode(src, src_size, NULL, true, dest);
}
