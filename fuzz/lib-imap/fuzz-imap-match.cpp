// Fuzz target: LIST patterns against mailbox names, both fuzzed. Each match must end within a
// time bound, agree on yes or no with a plain backtracking reference, and not depend on the
// INBOX case bit for names that do not begin with INBOX.
#include "lib.h"
#include "fuzz-common.h"
#include "imap-match.h"

#include <ctime>
#include <string>
#include <vector>

// Bounds that keep the reference's table small; the matcher itself is
// timed on them.
#define PATTERN_MAX 200
#define NAME_MAX_LEN 1000
#define MATCH_SECONDS_MAX 2.0

// Whether pattern[p..] matches name[n..] exactly: "*" takes any bytes, "%"
// any bytes but the separator (none when it is NUL).
static bool reference_match(const std::string &pattern, const std::string &name, char sep,
			    size_t p, size_t n, std::vector<signed char> &memo)
{
	signed char &known = memo[p * (name.size() + 1) + n];
	if (known >= 0)
		return known != 0;

	bool ret;
	if (p == pattern.size())
		ret = n == name.size();
	else if (pattern[p] == '*' || pattern[p] == '%') {
		ret = false;
		for (size_t i = n; i <= name.size() && !ret; i++) {
			ret = reference_match(pattern, name, sep, p + 1, i, memo);
			if (i < name.size() && pattern[p] == '%' && sep != '\0' && name[i] == sep)
				break;
		}
	} else {
		ret = n < name.size() && name[n] == pattern[p] &&
			reference_match(pattern, name, sep, p + 1, n + 1, memo);
	}
	known = ret ? 1 : 0;
	return ret;
}

static double now_seconds(void)
{
	struct timespec ts;

	check(clock_gettime(CLOCK_MONOTONIC, &ts) == 0);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static enum imap_match_result timed_match(const char *pattern, bool inboxcase, char sep,
					  const char *name)
{
	enum imap_match_result ret;

	T_BEGIN {
		struct imap_match_glob *glob =
			imap_match_init(pool_datastack_create(), pattern, inboxcase, sep);
		double start = now_seconds();

		ret = imap_match(glob, name);
		check(now_seconds() - start < MATCH_SECONDS_MAX);
	} T_END;
	return ret;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_lib_init();
	// the separator, then the pattern and the name apart by a NUL
	if (size < 1)
		return 0;
	const char sep = (char)data[0];
	const uint8_t *zero = (const uint8_t *)memchr(data + 1, '\0', size - 1);
	if (zero == NULL)
		return 0;
	const std::string pattern((const char *)data + 1, zero - (data + 1));
	const uint8_t *name_end = (const uint8_t *)memchr(zero + 1, '\0', data + size - (zero + 1));
	const std::string name((const char *)zero + 1,
			       (name_end == NULL ? data + size : name_end) - (zero + 1));
	if (pattern.size() > PATTERN_MAX || name.size() > NAME_MAX_LEN)
		return 0;

	enum imap_match_result ret = timed_match(pattern.c_str(), false, sep, name.c_str());
	check(ret == IMAP_MATCH_YES || (ret & IMAP_MATCH_YES) == 0);
	check((ret & ~(IMAP_MATCH_YES | IMAP_MATCH_CHILDREN | IMAP_MATCH_PARENT)) == 0);

	std::vector<signed char> memo((pattern.size() + 1) * (name.size() + 1), -1);
	check((ret == IMAP_MATCH_YES) == reference_match(pattern, name, sep, 0, 0, memo));

	if (strncasecmp(name.c_str(), "INBOX", 5) != 0)
		check(timed_match(pattern.c_str(), true, sep, name.c_str()) == ret);
	return 0;
}
