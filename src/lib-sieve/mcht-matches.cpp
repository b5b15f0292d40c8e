// The "matches" match type: wildcard matching of the whole value, "*" for any run of
// characters and "?" for exactly one, a backslash making the next key character literal. With
// match values enabled, ${0} is the value and every wildcard records what it covered. The key is
// never read past its end; a lone backslash at its end stands for itself. Never fails.
#include "lib.h"
#include "str.h"
#include "buffer.h"
#include "sieve-comparators.h"
#include "sieve-match.h"
#include "sieve-match-types.h"

namespace {

enum mtch_token_type {
	MTCH_TOKEN_TEXT,
	MTCH_TOKEN_ANY_CHAR,
	MTCH_TOKEN_STAR
};

struct mtch_token {
	enum mtch_token_type type;
	// Literal text, unescaped.
	const char *text;
	size_t len;
};

struct mtch_key {
	struct mtch_token *tokens;
	unsigned int count;
};

// Every token takes at least one key byte, so key_size + 1 entries always suffice.
void mtch_key_parse(const char *key, size_t key_size, struct mtch_key *parsed)
{
	string_t *text = t_str_new(key_size + 1);
	size_t text_start = 0;

	parsed->tokens = t_new(struct mtch_token, key_size + 1);
	parsed->count = 0;

	auto flush_text = [&]() {
		if (str_len(text) > text_start) {
			struct mtch_token *tok = &parsed->tokens[parsed->count++];

			tok->type = MTCH_TOKEN_TEXT;
			tok->text = (const char *)str_data(text) + text_start;
			tok->len = str_len(text) - text_start;
			text_start = str_len(text);
		}
	};

	for (size_t i = 0; i < key_size; i++) {
		switch (key[i]) {
		case '\\':
			if (i + 1 < key_size)
				i++;
			str_append_c(text, key[i]);
			break;
		case '*':
		case '?':
			flush_text();
			parsed->tokens[parsed->count++].type =
				key[i] == '*' ? MTCH_TOKEN_STAR : MTCH_TOKEN_ANY_CHAR;
			break;
		default:
			str_append_c(text, key[i]);
			break;
		}
	}
	flush_text();
}

// The tokens [first, last) at val: the end of the covered value, or NULL. With mvalues each
// "?" records its character.
const char *mtch_segment_match(const struct sieve_comparator *cmp,
			       const struct mtch_key *key, unsigned int first,
			       unsigned int last, const char *val, const char *val_end,
			       struct sieve_match_values *mvalues)
{
	bool (*skip)(const struct sieve_comparator *, const char **, const char *) =
		cmp->char_skip != NULL ? cmp->char_skip : sieve_comparator_octet_skip;

	for (unsigned int i = first; i < last; i++) {
		const struct mtch_token *tok = &key->tokens[i];

		if (tok->type == MTCH_TOKEN_ANY_CHAR) {
			const char *start = val;

			if (!skip(cmp, &val, val_end))
				return NULL;
			if (mvalues != NULL) {
				string_t *chr = t_str_new(8);

				buffer_append(chr, start, (size_t)(val - start));
				sieve_match_values_add(mvalues, chr);
			}
		} else {
			const char *k = tok->text;

			if (!cmp->char_match(cmp, &val, val_end, &k, tok->text + tok->len))
				return NULL;
		}
	}
	return val;
}

} // namespace

static int mcht_matches_match(struct sieve_match_context *mctx, const char *val,
			      size_t val_size, const char *key, size_t key_size,
			      int key_index ATTR_UNUSED)
{
	const struct sieve_comparator *cmp = mctx->comparator;

	if (cmp->char_match == NULL)
		return 0;
	if (val == NULL) {
		val = "";
		val_size = 0;
	}

	struct mtch_key parsed;

	mtch_key_parse(key, key_size, &parsed);

	// Segments are the token runs between stars; seg_first[s] is the first token of segment s.
	unsigned int nsegs = 1;

	for (unsigned int i = 0; i < parsed.count; i++) {
		if (parsed.tokens[i].type == MTCH_TOKEN_STAR)
			nsegs++;
	}

	unsigned int *seg_first = t_new(unsigned int, nsegs + 1);
	const char **seg_pos = t_new(const char *, nsegs);

	for (unsigned int i = 0, s = 1; i < parsed.count; i++) {
		if (parsed.tokens[i].type == MTCH_TOKEN_STAR)
			seg_first[s++] = i + 1;
	}
	seg_first[nsegs] = parsed.count + 1;

	auto seg_end = [&](unsigned int s) { return seg_first[s + 1] - 1; };
	const char *val_end = val + val_size;
	const char *pos = mtch_segment_match(cmp, &parsed, 0, seg_end(0), val, val_end, NULL);

	if (pos == NULL || (nsegs == 1 && pos != val_end))
		return 0;
	seg_pos[0] = val;

	// Every middle segment at its leftmost place; the last one ends the value.
	for (unsigned int s = 1; s < nsegs; s++) {
		bool last = s == nsegs - 1;
		const char *found = NULL;

		if (last && seg_first[s] == seg_end(s)) {
			seg_pos[s] = val_end;
			break;
		}
		for (size_t q = (size_t)(pos - val); q <= val_size && found == NULL; q++) {
			const char *end = mtch_segment_match(cmp, &parsed, seg_first[s], seg_end(s),
							     val + q, val_end, NULL);

			if (end != NULL && (!last || end == val_end)) {
				found = val + q;
				pos = end;
			}
		}
		if (found == NULL)
			return 0;
		seg_pos[s] = found;
	}

	struct sieve_match_values *mvalues = sieve_match_values_start(mctx->interp);

	if (mvalues != NULL) {
		string_t *part = t_str_new(val_size + 1);

		buffer_append(part, val, val_size);
		sieve_match_values_add(mvalues, part);

		const char *prev_end = NULL;

		for (unsigned int s = 0; s < nsegs; s++) {
			if (s > 0) {
				str_truncate(part, 0);
				buffer_append(part, prev_end, (size_t)(seg_pos[s] - prev_end));
				sieve_match_values_add(mvalues, part);
			}
			prev_end = mtch_segment_match(cmp, &parsed, seg_first[s], seg_end(s),
						      seg_pos[s], val_end, mvalues);
		}
		sieve_match_values_commit(mctx->interp, &mvalues);
	}
	return 1;
}

const struct sieve_match_type matches_match_type = {
	.object = { "matches", &match_type_operand, 2 },
	.is_iterative = true,
	.allow_key_extract = false,
	.validate_context = sieve_match_substring_validate_context,
	.match = mcht_matches_match
};
