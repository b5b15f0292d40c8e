// Base64 encoding and decoding into growable buffers.
// Decoding consumes whole groups only, so it can continue across calls.
#include "lib.h"
#include "buffer.h"
#include "base64.h"

static constexpr char b64enc[] =
	"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks characters outside the alphabet, '=' and white space included. Real values end at 63, so
// it cannot clash with one.
#define XX 0xff
static constexpr auto b64dec = [] {
	struct table { unsigned char v[256]; } t{};
	for (unsigned int i = 0; i < 256; i++)
		t.v[i] = XX;
	// Stops at 64 so that the string's terminating NUL stays invalid.
	for (unsigned int i = 0; i < 64; i++)
		t.v[(unsigned char)b64enc[i]] = i;
	return t;
}();

// Each 3 bytes become four 6-bit indexes: 4d 61 6e gives 19, 22, 5, 46, or "TWFu". When encoding
// in pieces, only the last may have a length not divisible by 3, since each call pads its own end.
void base64_encode(const void *src, size_t src_size, buffer_t *dest)
{
	const unsigned char *s = (const unsigned char *)src;
	char out[4];
	size_t i;

	for (i = 0; i + 3 <= src_size; i += 3) {
		out[0] = b64enc[s[i] >> 2];
		out[1] = b64enc[((s[i] & 0x03) << 4) | (s[i + 1] >> 4)];
		out[2] = b64enc[((s[i + 1] & 0x0f) << 2) | (s[i + 2] >> 6)];
		out[3] = b64enc[s[i + 2] & 0x3f];
		buffer_append(dest, out, 4);
	}
	if (i == src_size)
		return;

	// One or two bytes remain: 4d alone gives "TQ==", 4d 61 gives "TWE=".
	out[0] = b64enc[s[i] >> 2];
	if (i + 1 == src_size) {
		out[1] = b64enc[(s[i] & 0x03) << 4];
		out[2] = '=';
	} else {
		out[1] = b64enc[((s[i] & 0x03) << 4) | (s[i + 1] >> 4)];
		out[2] = b64enc[(s[i + 1] & 0x0f) << 2];
	}
	out[3] = '=';
	buffer_append(dest, out, 4);
}

static bool is_b64_space(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int base64_decode(const void *src, size_t src_size, size_t *src_pos_r, buffer_t *dest)
{
	const unsigned char *s = (const unsigned char *)src;
	// output is collected here and appended in chunks
	unsigned char chunk[3 * 256], *out = chunk;
	unsigned char in[4];
	size_t pos = 0;
	int ret = 1;

	while (src_size - pos >= 4) {
		// Flushing before a group guarantees room for its three bytes.
		if (out == chunk + sizeof(chunk)) {
			buffer_append(dest, chunk, sizeof(chunk));
			out = chunk;
		}
		in[0] = b64dec.v[s[pos]];
		if (in[0] == XX) {
			// White space is accepted between groups only; inside one it is an error.
			if (is_b64_space(s[pos])) {
				pos++;
				continue;
			}
			ret = -1;
			break;
		}
		in[1] = b64dec.v[s[pos + 1]];
		if (in[1] == XX) {
			ret = -1;
			break;
		}
		// out moves on only once the whole group is accepted, so a bad group adds nothing.
		out[0] = (in[0] << 2) | (in[1] >> 4);

		in[2] = b64dec.v[s[pos + 2]];
		if (in[2] == XX) {
			// A '=' in third place needs another in fourth.
			if (s[pos + 2] != '=' || s[pos + 3] != '=') {
				ret = -1;
				break;
			}
			out += 1;
			pos += 4;
			ret = 0;
			break;
		}
		out[1] = (in[1] << 4) | (in[2] >> 2);

		in[3] = b64dec.v[s[pos + 3]];
		if (in[3] == XX) {
			if (s[pos + 3] != '=') {
				ret = -1;
				break;
			}
			out += 2;
			pos += 4;
			ret = 0;
			break;
		}
		out[2] = (in[2] << 6) | in[3];
		out += 3;
		pos += 4;
	}
	// Groups decoded before an error are still delivered.
	buffer_append(dest, chunk, out - chunk);

	// Trailing white space is consumed, so a caller can compare the position with src_size.
	while (pos < src_size && is_b64_space(s[pos]))
		pos++;
	if (src_pos_r != NULL)
		*src_pos_r = pos;
	return ret;
}

buffer_t *t_base64_decode_str(const char *str)
{
	size_t len = strlen(str);
	// Rounded up: 8 characters reserve 9 bytes.
	buffer_t *buf = buffer_create_dynamic(pool_datastack_create(), len / 4 * 3 + 3);

	(void)base64_decode(str, len, NULL, buf);
	return buf;
}
