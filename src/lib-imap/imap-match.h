// Mailbox-name patterns of LIST: "*" and "%" wildcards, the hierarchy separator and INBOX in any case.
// Besides yes and no, a match tells whether names below or above the name could match.
#ifndef IMAP_MATCH_H
#define IMAP_MATCH_H

#include "lib.h"

enum imap_match_result {
	IMAP_MATCH_NO = 0,
	IMAP_MATCH_YES = 1,
	// names below this one may match
	IMAP_MATCH_CHILDREN = 2,
	// the pattern matches a parent of this name
	IMAP_MATCH_PARENT = 4
};

constexpr enum imap_match_result operator|(enum imap_match_result a,
					   enum imap_match_result b)
{
	return (enum imap_match_result)((unsigned int)a | (unsigned int)b);
}

struct imap_match_pattern {
	// normalised: no runs of wildcards
	const char *pattern;
	// names beginning with "INBOX" compare that prefix ignoring case
	bool inboxcase;
};

// One allocation from pool: the record, the patterns and their texts.
struct imap_match_glob {
	pool_t pool;
	// ended by an entry whose pattern is NULL
	struct imap_match_pattern *patterns;
	char sep;
};

struct imap_match_glob *
imap_match_init(pool_t pool, const char *pattern, bool inboxcase, char separator);
// patterns is NULL-terminated.
struct imap_match_glob *
imap_match_init_multiple(pool_t pool, const char *const *patterns,
			 bool inboxcase, char separator);
void imap_match_deinit(struct imap_match_glob **glob);

// YES as soon as one pattern matches, else the CHILDREN and PARENT bits of
// all of them together.
enum imap_match_result imap_match(struct imap_match_glob *glob, const char *data);

#endif
