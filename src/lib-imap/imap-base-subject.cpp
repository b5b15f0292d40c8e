// Reducing a Subject value to its base subject: decoded, white space folded, markers stripped.
// The work is done in place in one buffer, so the result costs a single allocation.
#include "lib.h"
#include "str.h"
#include "message-header-decode.h"
#include "imap-base-subject.h"

namespace {

struct base_subject {
	char *data;
	size_t start, end;
	bool reply_or_forward;
};

// Runs of spaces, tabs, CR and LF become one space; the new length.
size_t fold_white_space(char *data, size_t len)
{
	size_t dest = 0;
	bool in_space = false;

	for (size_t i = 0; i < len; i++) {
		char c = data[i];

		if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
			if (in_space)
				continue;
			in_space = true;
			c = ' ';
		} else {
			in_space = false;
		}
		data[dest++] = c;
	}
	return dest;
}

bool has_text_at(const struct base_subject *subj, size_t pos, const char *text)
{
	size_t len = strlen(text);

	return subj->end - pos >= len && memcmp(subj->data + pos, text, len) == 0;
}

// The position after a "[...]" blob at pos, or 0 when there is none.
size_t skip_blob(const struct base_subject *subj, size_t pos)
{
	if (pos >= subj->end || subj->data[pos] != '[')
		return 0;
	for (size_t i = pos + 1; i < subj->end; i++) {
		if (subj->data[i] == ']')
			return i + 1;
		if (subj->data[i] == '[')
			return 0;
	}
	return 0;
}

void remove_trailers(struct base_subject *subj)
{
	while (subj->end > subj->start) {
		if (subj->data[subj->end - 1] == ' ') {
			subj->end--;
		} else if (subj->end - subj->start >= 5 &&
			   has_text_at(subj, subj->end - 5, "(FWD)")) {
			subj->end -= 5;
			subj->reply_or_forward = true;
		} else {
			break;
		}
	}
}

// Blobs, then "RE", "FWD" or "FW", an optional space and blob, and a colon.
bool remove_leader(struct base_subject *subj)
{
	size_t pos = subj->start, next;

	while ((next = skip_blob(subj, pos)) != 0) {
		pos = next;
		if (pos < subj->end && subj->data[pos] == ' ')
			pos++;
	}

	if (has_text_at(subj, pos, "RE"))
		pos += 2;
	else if (has_text_at(subj, pos, "FWD"))
		pos += 3;
	else if (has_text_at(subj, pos, "FW"))
		pos += 2;
	else
		return false;

	if (pos < subj->end && subj->data[pos] == ' ')
		pos++;
	if ((next = skip_blob(subj, pos)) != 0)
		pos = next;
	if (pos >= subj->end || subj->data[pos] != ':')
		return false;

	subj->start = pos + 1;
	subj->reply_or_forward = true;
	return true;
}

// A leading blob goes only when something is left after it.
bool remove_blob(struct base_subject *subj)
{
	size_t next = skip_blob(subj, subj->start);

	if (next == 0 || next >= subj->end)
		return false;
	subj->start = next;
	return true;
}

void remove_leaders_and_blobs(struct base_subject *subj)
{
	bool removed;

	do {
		if (subj->start < subj->end && subj->data[subj->start] == ' ')
			subj->start++;
		removed = remove_leader(subj);
		if (remove_blob(subj))
			removed = true;
	} while (removed);
}

// "[FWD: ...]" around the whole rest.
bool remove_fwd_wrapper(struct base_subject *subj)
{
	if (!has_text_at(subj, subj->start, "[FWD:") ||
	    subj->end - subj->start < 6 || subj->data[subj->end - 1] != ']')
		return false;
	subj->start += 5;
	subj->end--;
	subj->reply_or_forward = true;
	return true;
}

} // namespace

const char *imap_get_base_subject_cased(pool_t pool, const char *subject,
					bool *is_reply_or_forward_r)
{
	size_t subject_len = strlen(subject);
	string_t *buf = str_new(pool, subject_len + 1);

	message_header_decode_utf8((const unsigned char *)subject, subject_len,
				   buf, true);
	struct base_subject subj;
	subj.data = str_c_modifiable(buf);
	subj.start = 0;
	subj.end = fold_white_space(subj.data, str_len(buf));
	subj.reply_or_forward = false;

	do {
		remove_trailers(&subj);
		remove_leaders_and_blobs(&subj);
	} while (remove_fwd_wrapper(&subj));

	subj.data[subj.end] = '\0';
	if (is_reply_or_forward_r != NULL)
		*is_reply_or_forward_r = subj.reply_or_forward;
	return subj.data + subj.start;
}
