// An incremental parser of IMAP argument lines: atoms, strings, literals, nested lists, NIL.
// It works on what the input stream has buffered and never reads it; every state survives "need more".
#ifndef IMAP_PARSER_H
#define IMAP_PARSER_H

#include "array.h"

struct istream;
struct ostream;

enum imap_parser_flags {
	// stop at a literal and return its size
	IMAP_PARSE_FLAG_LITERAL_SIZE = 0x01,
	// leave backslash escapes in quoted strings
	IMAP_PARSE_FLAG_NO_UNESCAPE = 0x02,
	// literals become LITERAL arguments instead of STRING
	IMAP_PARSE_FLAG_LITERAL_TYPE = 0x04,
	// any byte may stand in an atom, and ')' outside a list belongs to it
	IMAP_PARSE_FLAG_ATOM_ALLCHARS = 0x08,
};

constexpr enum imap_parser_flags operator|(enum imap_parser_flags a,
					   enum imap_parser_flags b)
{
	return (enum imap_parser_flags)((unsigned int)a | (unsigned int)b);
}

enum imap_arg_type {
	IMAP_ARG_NIL = 0,
	IMAP_ARG_ATOM,
	IMAP_ARG_STRING,
	IMAP_ARG_LIST,
	IMAP_ARG_LITERAL,
	IMAP_ARG_LITERAL_SIZE,
	IMAP_ARG_LITERAL_SIZE_NONSYNC,
	// ends every list and the line
	IMAP_ARG_EOL
};

struct imap_arg;
ARRAY_DEFINE_TYPE(imap_arg_list, struct imap_arg);

// Lives in the parser's pool until the next reset.
struct imap_arg {
	enum imap_arg_type type;
	// the enclosing LIST argument, NULL at the top level
	struct imap_arg *parent;

	union {
		const char *str;
		uoff_t literal_size;
		ARRAY_TYPE(imap_arg_list) list;
	} _data;
};

// Accessors that treat a wrong type as a programming error.
void imap_arg_type_panic(const char *what, const struct imap_arg *arg) ATTR_NORETURN;

static inline const char *imap_arg_as_string(const struct imap_arg *arg)
{
	if (arg->type != IMAP_ARG_ATOM && arg->type != IMAP_ARG_STRING &&
	    arg->type != IMAP_ARG_LITERAL)
		imap_arg_type_panic("string", arg);
	return arg->_data.str;
}

static inline uoff_t imap_arg_as_literal_size(const struct imap_arg *arg)
{
	if (arg->type != IMAP_ARG_LITERAL_SIZE &&
	    arg->type != IMAP_ARG_LITERAL_SIZE_NONSYNC)
		imap_arg_type_panic("literal size", arg);
	return arg->_data.literal_size;
}

static inline const ARRAY_TYPE(imap_arg_list) *imap_arg_as_list(const struct imap_arg *arg)
{
	if (arg->type != IMAP_ARG_LIST)
		imap_arg_type_panic("list", arg);
	return &arg->_data.list;
}

// The list's elements, ended by an EOL argument.
static inline const struct imap_arg *imap_arg_list_args(const struct imap_arg *arg)
{
	return array_idx(imap_arg_as_list(arg), 0);
}

// The elements without the EOL.
static inline unsigned int imap_arg_list_count(const struct imap_arg *arg)
{
	return array_count(imap_arg_as_list(arg)) - 1;
}

// The text of an ATOM, STRING or LITERAL, "" for NIL, NULL otherwise.
const char *imap_arg_string(const struct imap_arg *arg);

struct imap_parser;

// output (may be NULL) receives the "+ OK" continuation of synchronising
// literals; max_line_size bounds the line with its literals.
struct imap_parser *imap_parser_create(struct istream *input,
				       struct ostream *output,
				       size_t max_line_size);
void imap_parser_destroy(struct imap_parser **parser);

// Starts a new line; needed after every complete line and every error.
void imap_parser_reset(struct imap_parser *parser);

// The count of arguments in *args_r, EOL included, once the line ended,
// count top-level arguments are complete (0: the whole line) or a literal
// size is returned; missing top-level arguments up to count are NIL.
// -2 when more input is needed, -1 on a syntax error (*args_r NULL both).
int imap_parser_read_args(struct imap_parser *parser, unsigned int count,
			  enum imap_parser_flags flags,
			  const struct imap_arg **args_r);
// As imap_parser_read_args() for input that will not grow: an atom at the
// end of the data is complete, and what was read is returned even after a
// syntax error (whose text stays available). -1 when a list is left open.
int imap_parser_finish_line(struct imap_parser *parser, unsigned int count,
			    enum imap_parser_flags flags,
			    const struct imap_arg **args_r);

// *fatal_r (when not NULL) tells that the line cannot be continued.
const char *imap_parser_get_error(struct imap_parser *parser, bool *fatal_r);

// true with the size when the last argument read is a literal size.
bool imap_parser_get_literal_size(struct imap_parser *parser, uoff_t *size_r);
// After a literal size was returned: the next read reads the literal's data
// in its place.
void imap_parser_read_last_literal(struct imap_parser *parser);

// The text up to the next space, CR or LF, skipping it and one following
// space; "" when the data begins with such a byte, NULL when no delimiter
// has arrived yet.
const char *imap_parser_read_word(struct imap_parser *parser);

#endif
