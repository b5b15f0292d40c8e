// Test helpers for search arguments: IMAP argument lines parsed from text, and a
// compact text form of a search tree to compare against.
#ifndef SEARCH_FIXTURE_H
#define SEARCH_FIXTURE_H

#include "lib.h"
#include "mail-search.h"

#include <string>

struct imap_arg;
struct imap_parser;
struct istream;

// The arguments of one line, valid while the object lives.
class imap_line {
public:
	explicit imap_line(const std::string &line);
	~imap_line();
	imap_line(const imap_line &) = delete;
	imap_line &operator=(const imap_line &) = delete;

	const struct imap_arg *args = NULL;

private:
	std::string text;
	struct istream *input;
	struct imap_parser *parser;
};

// "1-3,5" for a set of ranges, "(none)" for an array not created.
std::string seq_ranges_dump(const ARRAY_TYPE(seq_range) *arr);

// "SUB(FLAGS(8) !FLAGS(32))": each argument as TYPE(values), '!' when negated,
// siblings separated by spaces.
std::string search_args_dump(const struct mail_search_arg *args);

#endif
