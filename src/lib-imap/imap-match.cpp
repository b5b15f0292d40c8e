// Matching mailbox names against compiled LIST patterns.
// The CHILDREN and PARENT hints let a listing skip whole subtrees without missing a match.
#include "lib.h"
#include "imap-match.h"

#include <cctype>

struct imap_match_context {
	// the name's "INBOX" prefix up to here compares ignoring case
	const char *inboxcase_end;
	// The result of matching the pattern after its n-th wildcard (n from 1)
	// against the name from offset i, at (n - 1) * (name_len + 1) + i, with
	// MATCH_KNOWN set once known: without it, each wildcard multiplies the
	// work by the name's length. NULL when the pattern has one wildcard.
	unsigned char *memo;
	const char *name;
	size_t name_len;
	char sep;
	bool inboxcase;
};

#define MATCH_KNOWN 0x80

// A run of wildcards becomes "*" when it holds one, else "%".
static char *pattern_normalise(const char *pattern)
{
	char *dest = (char *)t_malloc(strlen(pattern) + 1), *p = dest;

	while (*pattern != '\0') {
		if (*pattern != '%' && *pattern != '*') {
			*p++ = *pattern++;
			continue;
		}
		bool star = false;
		for (; *pattern == '%' || *pattern == '*'; pattern++) {
			if (*pattern == '*')
				star = true;
		}
		*p++ = star ? '*' : '%';
	}
	*p = '\0';
	return dest;
}

// Whether the rest of the pattern can match the rest of "INBOX" (or a name
// below it); a "*" or the separator settles it at once.
static bool pattern_matches_inbox(const char *pattern, const char *inbox, char sep)
{
	for (; *pattern != '\0'; pattern++) {
		if (*pattern == '*' || *pattern == sep)
			return true;
		if (*pattern == '%') {
			for (const char *p = inbox; ; p++) {
				if (pattern_matches_inbox(pattern + 1, p, sep))
					return true;
				if (*p == '\0')
					return false;
			}
		}
		if (*inbox == '\0' || toupper((unsigned char)*pattern) != *inbox)
			return false;
		inbox++;
	}
	return *inbox == '\0';
}

struct imap_match_glob *
imap_match_init_multiple(pool_t pool, const char *const *patterns,
			 bool inboxcase, char separator)
{
	unsigned int count = str_array_length(patterns);
	struct imap_match_glob *glob;

	// the working texts must not outlive the caller's data-stack frame
	bool own_frame = !pool->datastack_pool;
	unsigned int frame = own_frame ? t_push() : 0;

	char **normalised = t_new(char *, count);
	size_t text_size = 0;
	for (unsigned int i = 0; i < count; i++) {
		normalised[i] = pattern_normalise(patterns[i]);
		text_size += strlen(normalised[i]) + 1;
	}

	size_t header_size = MEM_ALIGN(sizeof(*glob));
	size_t patterns_size = sizeof(struct imap_match_pattern) * (count + 1);
	glob = (struct imap_match_glob *)
		p_malloc(pool, header_size + patterns_size + text_size);
	glob->pool = pool;
	glob->sep = separator;
	glob->patterns = (struct imap_match_pattern *)PTR_OFFSET(glob, header_size);

	char *text = (char *)PTR_OFFSET(glob->patterns, patterns_size);
	for (unsigned int i = 0; i < count; i++) {
		size_t len = strlen(normalised[i]);

		memcpy(text, normalised[i], len + 1);
		glob->patterns[i].pattern = text;
		glob->patterns[i].inboxcase = inboxcase &&
			pattern_matches_inbox(text, "INBOX", separator);
		text += len + 1;
	}
	glob->patterns[count].pattern = NULL;

	if (own_frame)
		t_pop_check(&frame);
	return glob;
}

struct imap_match_glob *
imap_match_init(pool_t pool, const char *pattern, bool inboxcase, char separator)
{
	const char *patterns[] = { pattern, NULL };

	return imap_match_init_multiple(pool, patterns, inboxcase, separator);
}

void imap_match_deinit(struct imap_match_glob **glob)
{
	pool_t pool = (*glob)->pool;

	p_free(pool, *glob);
}

// A name without hierarchy has '\0' as its separator, which never matches.
static bool is_sep(const struct imap_match_context *ctx, char c)
{
	return c == ctx->sep && c != '\0';
}

static bool match_chr(const struct imap_match_context *ctx, const char *data,
		      char pattern_chr)
{
	if (data < ctx->inboxcase_end)
		return toupper((unsigned char)*data) == toupper((unsigned char)pattern_chr);
	return *data == pattern_chr;
}

// Matches the literal characters before the next wildcard. prev is the
// pattern character before them ('\0' at the pattern's start).
static enum imap_match_result
match_literal(const struct imap_match_context *ctx, const char **data_p,
	      const char **pattern_p, char prev)
{
	const char *data = *data_p, *pattern = *pattern_p;

	for (; *pattern != '\0' && *pattern != '*' && *pattern != '%'; pattern++) {
		if (*data == '\0') {
			return is_sep(ctx, *pattern) || is_sep(ctx, prev) ?
				IMAP_MATCH_CHILDREN : IMAP_MATCH_NO;
		}
		if (!match_chr(ctx, data, *pattern))
			return IMAP_MATCH_NO;
		prev = *pattern;
		data++;
	}
	*data_p = data;
	*pattern_p = pattern;
	return IMAP_MATCH_YES;
}

static enum imap_match_result
match_sub(const struct imap_match_context *ctx, const char *data,
	  const char *pattern, char prev, unsigned int wildcards);

// match_sub() after the pattern's n-th wildcard, each pair of positions
// worked out once.
static enum imap_match_result
match_after_wildcard(const struct imap_match_context *ctx, const char *data,
		     const char *pattern, char wildcard, unsigned int n)
{
	if (ctx->memo == NULL)
		return match_sub(ctx, data, pattern, wildcard, n);

	unsigned char *known = &ctx->memo[(size_t)(n - 1) * (ctx->name_len + 1) +
					  (data - ctx->name)];
	if ((*known & MATCH_KNOWN) == 0)
		*known = MATCH_KNOWN | match_sub(ctx, data, pattern, wildcard, n);
	return (enum imap_match_result)(*known & ~MATCH_KNOWN);
}

// prev is the pattern character before pattern ('\0' at its start), and
// wildcards the number of wildcards before it.
static enum imap_match_result
match_sub(const struct imap_match_context *ctx, const char *data,
	  const char *pattern, char prev, unsigned int wildcards)
{
	enum imap_match_result ret = match_literal(ctx, &data, &pattern, prev);
	if (ret != IMAP_MATCH_YES)
		return ret;

	if (*pattern == '\0') {
		if (*data == '\0')
			return IMAP_MATCH_YES;
		return is_sep(ctx, *data) ? IMAP_MATCH_PARENT : IMAP_MATCH_NO;
	}

	enum imap_match_result found = IMAP_MATCH_NO;
	if (*pattern == '%') {
		pattern++;
		if (*pattern == '\0') {
			return ctx->sep == '\0' || strchr(data, ctx->sep) == NULL ?
				IMAP_MATCH_YES : IMAP_MATCH_PARENT;
		}
		for (;; data++) {
			ret = match_after_wildcard(ctx, data, pattern, '%', wildcards + 1);
			if (ret == IMAP_MATCH_YES)
				return ret;
			found = found | ret;
			if (*data == '\0' || is_sep(ctx, *data))
				break;
		}
		return found;
	}

	// '*': whatever follows, deeper names may still match
	pattern++;
	if (*pattern == '\0')
		return IMAP_MATCH_YES;
	for (;; data++) {
		ret = match_after_wildcard(ctx, data, pattern, '*', wildcards + 1);
		if (ret == IMAP_MATCH_YES)
			return ret;
		found = found | ret;
		if (*data == '\0')
			break;
	}
	return found | IMAP_MATCH_CHILDREN;
}

static enum imap_match_result
imap_match_pattern(struct imap_match_context *ctx, const char *data,
		   const char *pattern)
{
	enum imap_match_result ret;
	unsigned int wildcards = 0;

	ctx->inboxcase_end = data;
	if (ctx->inboxcase && strncasecmp(data, "INBOX", 5) == 0 &&
	    (data[5] == '\0' || data[5] == ctx->sep))
		ctx->inboxcase_end = data + 5;

	for (const char *p = pattern; *p != '\0'; p++) {
		if (*p == '*' || *p == '%')
			wildcards++;
	}
	if (wildcards < 2) {
		ctx->memo = NULL;
		return match_sub(ctx, data, pattern, '\0', 0);
	}
	T_BEGIN {
		ctx->name = data;
		ctx->name_len = strlen(data);
		ctx->memo = t_new(unsigned char, (size_t)wildcards * (ctx->name_len + 1));
		ret = match_sub(ctx, data, pattern, '\0', 0);
		ctx->memo = NULL;
	} T_END;
	return ret;
}

enum imap_match_result imap_match(struct imap_match_glob *glob, const char *data)
{
	struct imap_match_context ctx;
	enum imap_match_result result = IMAP_MATCH_NO;

	ctx.sep = glob->sep;
	for (const struct imap_match_pattern *p = glob->patterns; p->pattern != NULL; p++) {
		ctx.inboxcase = p->inboxcase;
		enum imap_match_result ret = imap_match_pattern(&ctx, data, p->pattern);
		if (ret == IMAP_MATCH_YES)
			return ret;
		result = result | ret;
	}
	return result;
}
