// Making untrusted text safe for a log line: control bytes become '?' and long text is cut with "...".
// The result never exceeds max_len bytes; clean short text is returned as it is.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"

#include <cstring>

namespace {

constexpr size_t SANITIZE_MAX_INITIAL_SIZE = 256;
constexpr size_t ELLIPSIS_LEN = 3;

bool is_control_byte(char c)
{
	return ((unsigned char)c & 0x7f) < 32;
}

// Appends src from position start_pos on (the bytes before it are already
// in dest, from keep_len on). The "..." never cuts below keep_len, so an
// append does not eat what the caller had in dest.
void sanitize_append_from(string_t *dest, const char *src, size_t start_pos,
			  size_t max_len, size_t keep_len)
{
	size_t i;

	for (i = start_pos; i < max_len && src[i] != '\0'; i++)
		str_append_c(dest, is_control_byte(src[i]) ? '?' : src[i]);
	if (src[i] == '\0')
		return;

	size_t len = str_len(dest);
	size_t cut = len - keep_len >= ELLIPSIS_LEN ? len - ELLIPSIS_LEN : keep_len;
	str_truncate(dest, cut);
	str_append_n(dest, "...", len - cut);
}

} // namespace

size_t str_sanitize_skip_start(const char *src, size_t max_len)
{
	size_t i;

	for (i = 0; i < max_len && src[i] != '\0'; i++) {
		if (is_control_byte(src[i]))
			break;
	}
	return i;
}

void str_sanitize_append(string_t *dest, const char *src, size_t max_len)
{
	size_t keep_len = str_len(dest);
	size_t i = str_sanitize_skip_start(src, max_len);

	str_append_n(dest, src, i);
	sanitize_append_from(dest, src, i, max_len, keep_len);
}

const char *str_sanitize(const char *src, size_t max_len)
{
	if (src == NULL)
		return NULL;

	size_t i = str_sanitize_skip_start(src, max_len);
	if (src[i] == '\0')
		return src;

	string_t *str = t_str_new(max_len < SANITIZE_MAX_INITIAL_SIZE ? max_len : SANITIZE_MAX_INITIAL_SIZE);
	str_append_n(str, src, i);
	sanitize_append_from(str, src, i, max_len, 0);
	return str_c(str);
}
