// The IMAP argument-line parser: a state machine over the input stream's buffered bytes.
// Partial arguments keep their scan position, so feeding the line in any chunks gives the same result.
#include "lib.h"
#include "array.h"
#include "istream.h"
#include "ostream.h"
#include "imap-parser.h"

// Splits an IMAP line into a tree of arguments: atoms, strings, literals, NILs and nested lists.
// The reading loop starts an argument by its first byte, then hands the buffered data to the
// reader for that kind, which either completes it or keeps its state until more data arrives.
// Finished arguments are copied into the parser's pool and appended to the innermost open list,
// and their bytes leave the stream. Before arguments are returned, the root and the open lists get
// an end marker, which is taken off again when the same line is read further. imap_parser_reset()
// starts a new line and frees all arguments of the old one.
#define LIST_INIT_COUNT 7

enum arg_parse_type {
	ARG_PARSE_NONE = 0,
	ARG_PARSE_ATOM,
	ARG_PARSE_STRING,
	// the size in braces
	ARG_PARSE_LITERAL,
	// The size has been read and the line break or the data is still due. With
	// IMAP_PARSE_FLAG_LITERAL_SIZE the size is returned in this state instead of the data.
	ARG_PARSE_LITERAL_DATA,
	// the data of a literal whose size was already returned
	ARG_PARSE_LITERAL_DATA_FORCED
};

struct imap_parser {
	// every argument and text of the current line
	pool_t pool;
	struct istream *input;
	// May be NULL; then no continuation is sent for literals.
	struct ostream *output;
	// Compared with line_size after each argument, and with a literal's size before its data is
	// read.
	size_t max_line_size;
	enum imap_parser_flags flags;

	// bytes of the line consumed so far
	size_t line_size;
	ARRAY_TYPE(imap_arg_list) root_list;
	// The list that takes new arguments: root_list, or the list inside list_arg when one is open.
	// The two have to change together.
	ARRAY_TYPE(imap_arg_list) *cur_list;
	// the innermost open list
	struct imap_arg *list_arg;

	enum arg_parse_type cur_type;
	// bytes of the current argument already scanned
	size_t cur_pos;
	// Index of the first backslash counted from the opening quote, or -1 when there is none.
	ssize_t str_first_escape;
	uoff_t literal_size;

	// Once set, imap_parser_read_args() keeps failing until the parser is reset.
	const char *error;

	// The line break after a literal's closing brace has not been consumed yet.
	bool literal_skip_crlf:1;
	bool literal_nonsync:1;
	// Reading stopped at a literal's size, so the arguments are returned although neither the
	// count nor the line's end was reached.
	bool literal_size_return:1;
	bool eol:1;
	bool fatal_error:1;
};

void imap_arg_type_panic(const char *what, const struct imap_arg *arg)
{
	i_panic("Tried to access imap_arg type %d as %s", arg->type, what);
}

// NIL gives the same "" as an empty string; NULL means the argument is no text at all, such as a
// list or the end marker.
const char *imap_arg_string(const struct imap_arg *arg)
{
	switch (arg->type) {
	case IMAP_ARG_NIL:
		return "";
	case IMAP_ARG_ATOM:
	case IMAP_ARG_STRING:
	case IMAP_ARG_LITERAL:
		return arg->_data.str;
	default:
		return NULL;
	}
}

struct imap_parser *imap_parser_create(struct istream *input,
				       struct ostream *output,
				       size_t max_line_size)
{
	struct imap_parser *parser = i_new(struct imap_parser, 1);

	parser->pool = pool_alloconly_create("GROWING-IMAP parser", 10240);
	parser->input = input;
	i_stream_ref(input);
	parser->output = output;
	if (output != NULL)
		o_stream_ref(output);
	parser->max_line_size = max_line_size;
	// Creates the root list, so the pool has to exist by now.
	imap_parser_reset(parser);
	return parser;
}

void imap_parser_destroy(struct imap_parser **_parser)
{
	struct imap_parser *parser = *_parser;

	*_parser = NULL;
	// Frees every argument ever returned for the current line; callers copy what they still need.
	pool_unref(&parser->pool);
	i_stream_unref(&parser->input);
	if (parser->output != NULL)
		o_stream_unref(&parser->output);
	i_free(parser);
}

// Consumes nothing from the stream. A line end that is still unread there would make the next line
// end at once without arguments.
void imap_parser_reset(struct imap_parser *parser)
{
	p_clear(parser->pool);
	// The old array's memory went with the pool's contents, so it has to be created anew before
	// anything is appended.
	array_create(&parser->root_list, parser->pool, LIST_INIT_COUNT);
	parser->cur_list = &parser->root_list;
	parser->list_arg = NULL;
	parser->line_size = 0;
	parser->cur_type = ARG_PARSE_NONE;
	parser->cur_pos = 0;
	parser->str_first_escape = -1;
	parser->literal_size = 0;
	parser->error = NULL;
	parser->literal_skip_crlf = false;
	parser->literal_size_return = false;
	parser->eol = false;
}

const char *imap_parser_get_error(struct imap_parser *parser, bool *fatal_r)
{
	if (fatal_r != NULL)
		*fatal_r = parser->fatal_error;
	return parser->error;
}

// All consumption goes through here, which keeps line_size equal to the bytes taken since the
// reset.
static void imap_parser_skip(struct imap_parser *parser, size_t count)
{
	i_stream_skip(parser->input, count);
	parser->line_size += count;
}

static struct imap_arg *imap_arg_create(struct imap_parser *parser,
					enum imap_arg_type type)
{
	// Appending may move the elements of the current list, and with them closed lists whose
	// children point back at them. imap_args_fix_parents() repairs those pointers before arguments
	// are returned.
	struct imap_arg *arg = array_append_space(parser->cur_list);

	arg->type = type;
	arg->parent = parser->list_arg;
	return arg;
}

// The current argument is complete: its bytes leave the stream.
static void imap_parser_arg_done(struct imap_parser *parser)
{
	imap_parser_skip(parser, parser->cur_pos);
	parser->cur_pos = 0;
	parser->cur_type = ARG_PARSE_NONE;
}

static char *imap_parser_copy(struct imap_parser *parser,
			      const unsigned char *data, size_t size)
{
	// Memory from the pool is zeroed, so the extra byte ends the text.
	char *str = (char *)p_malloc(parser->pool, size + 1);

	// an empty literal may come before the stream has any data
	if (size > 0)
		memcpy(str, data, size);
	return str;
}

// Drops the backslash of every escape from the first one on.
static void str_unescape_from(char *str, size_t pos)
{
	char *dest = str + pos;

	// Works in place, as dest never overtakes src. With pos 1, the text a\"b becomes a"b. A
	// backslash that is the last character is kept.
	for (const char *src = str + pos; *src != '\0'; src++) {
		if (*src == '\\' && src[1] != '\0')
			src++;
		*dest++ = *src;
	}
	*dest = '\0';
}

static void imap_parser_save_atom(struct imap_parser *parser,
				  const unsigned char *data, size_t size)
{
	// Only the bare word becomes NIL; a quoted "NIL" goes through imap_parser_save_string() and
	// stays a string.
	if (size == 3 && memcmp(data, "NIL", 3) == 0) {
		(void)imap_arg_create(parser, IMAP_ARG_NIL);
		return;
	}
	struct imap_arg *arg = imap_arg_create(parser, IMAP_ARG_ATOM);
	arg->_data.str = imap_parser_copy(parser, data, size);
}

static void imap_parser_save_string(struct imap_parser *parser,
				    const unsigned char *data, size_t size)
{
	struct imap_arg *arg = imap_arg_create(parser, IMAP_ARG_STRING);
	char *str = imap_parser_copy(parser, data, size);

	// the escape position counts the opening quote
	if (parser->str_first_escape >= 0 &&
	    (parser->flags & IMAP_PARSE_FLAG_NO_UNESCAPE) == 0)
		str_unescape_from(str, parser->str_first_escape - 1);
	arg->_data.str = str;
}

static void imap_parser_save_literal(struct imap_parser *parser,
				     const unsigned char *data, size_t size)
{
	struct imap_arg *arg = imap_arg_create(parser,
		(parser->flags & IMAP_PARSE_FLAG_LITERAL_TYPE) != 0 ?
		IMAP_ARG_LITERAL : IMAP_ARG_STRING);

	arg->_data.str = imap_parser_copy(parser, data, size);
}

static bool imap_parser_read_atom(struct imap_parser *parser,
				  const unsigned char *data, size_t data_size)
{
	bool allchars = (parser->flags & IMAP_PARSE_FLAG_ATOM_ALLCHARS) != 0;
	size_t i;

	for (i = parser->cur_pos; i < data_size; i++) {
		unsigned char c = data[i];

		if (c == ' ' || c == '\r' || c == '\n')
			break;
		// Inside a list the parenthesis closes it, whatever the flags. Outside one it is an
		// ordinary character with ATOM_ALLCHARS; without the flag it ends the atom, and
		// imap_parser_begin_arg() then reports it.
		if (c == ')' && (parser->list_arg != NULL || !allchars))
			break;
		if (allchars)
			continue;
		if (c >= 0x80) {
			parser->error = "8bit data in atom";
			return false;
		}
		if (c < ' ' || c == '"' || c == '(' || c == ')' || c == '{' ||
		    c == 0x7f) {
			parser->error = "Invalid characters in atom";
			return false;
		}
	}
	parser->cur_pos = i;
	// An atom is known to be complete only when the byte after it is there. With just "FOO"
	// buffered, cur_pos becomes 3 and the next call goes on from there; imap_parser_finish_line()
	// handles the case where nothing follows.
	if (i == data_size)
		return false;
	// Copy first, skip after: the data pointer belongs to the stream's buffer.
	imap_parser_save_atom(parser, data, i);
	imap_parser_arg_done(parser);
	return true;
}

static bool imap_parser_read_string(struct imap_parser *parser,
				    const unsigned char *data, size_t data_size)
{
	size_t i;

	for (i = parser->cur_pos; i < data_size; i++) {
		unsigned char c = data[i];

		if (c == '"') {
			// The text without its quotes. For "a\"b" the closing quote is at i = 5, so four bytes
			// are copied, and the first escape at index 2 becomes position 1 in the copy.
			imap_parser_save_string(parser, data + 1, i - 1);
			parser->cur_pos = i + 1;
			imap_parser_arg_done(parser);
			return true;
		}
		if (c == '\\') {
			// the escaped byte decides, so wait for it
			if (i + 1 == data_size)
				break;
			// Taking the escaped byte here, after the test for a closing quote, keeps \" from
			// ending the string. A line break is still refused below, even after a backslash.
			c = data[++i];
			if (parser->str_first_escape < 0)
				parser->str_first_escape = i - 1;
		}
		if (c == '\r' || c == '\n') {
			parser->error = "Missing '\"'";
			return false;
		}
	}
	// When the data ended in a backslash, this is its index, so the next call sees it again
	// together with the byte it escapes.
	parser->cur_pos = i;
	return false;
}

// Reads "{size}" or "{size+}"; true once the closing brace was read.
static bool imap_parser_read_literal_size(struct imap_parser *parser,
					  const unsigned char *data,
					  size_t data_size)
{
	size_t i;

	for (i = parser->cur_pos; i < data_size; i++) {
		unsigned char c = data[i];

		if (c == '}') {
			if (i == 1 || (parser->literal_nonsync && i == 2)) {
				parser->error = "Invalid literal size";
				return false;
			}
			parser->cur_pos = i + 1;
			// The size leaves the stream now, which makes the data start at position 0 for the
			// steps that follow.
			imap_parser_skip(parser, parser->cur_pos);
			parser->cur_pos = 0;
			return true;
		}
		if (parser->literal_nonsync) {
			parser->error = "Expecting '}' after '+'";
			return false;
		}
		// Index 0 is the opening brace, so i > 1 demands at least one digit before the '+'.
		if (c == '+' && i > 1) {
			parser->literal_nonsync = true;
			continue;
		}
		if (c < '0' || c > '9') {
			parser->error = "Invalid literal size";
			return false;
		}
		// Tests before multiplying, so the sum cannot wrap: after 1844674407370955161 a 5 still
		// fits and gives UINT64_MAX, while a 6 is refused.
		if (parser->literal_size > (UINT64_MAX - (c - '0')) / 10) {
			parser->error = "Literal size too large";
			return false;
		}
		parser->literal_size = parser->literal_size * 10 + (c - '0');
	}
	parser->cur_pos = i;
	return false;
}

// A literal must fit in the line; the client of a synchronising one
// waits for the continuation.
static bool imap_parser_literal_accept(struct imap_parser *parser)
{
	// The caller gets the size and decides, so neither the limit nor the continuation applies
	// here.
	if ((parser->flags & IMAP_PARSE_FLAG_LITERAL_SIZE) != 0)
		return true;

	// The first comparison keeps the unsigned subtraction from wrapping, since line_size may
	// already be past the limit: the reading loop tests it only after a whole argument.
	if (parser->line_size >= parser->max_line_size ||
	    parser->literal_size > parser->max_line_size - parser->line_size) {
		parser->error = "Literal size too large";
		parser->fatal_error = true;
		return false;
	}
	if (!parser->literal_nonsync && parser->output != NULL) {
		(void)o_stream_send(parser->output, "+ OK\r\n", 6);
		(void)o_stream_flush(parser->output);
	}
	return true;
}

static bool imap_parser_read_literal_data(struct imap_parser *parser)
{
	const unsigned char *data;
	size_t data_size;

	data = i_stream_get_data(parser->input, &data_size);
	if (parser->literal_skip_crlf) {
		size_t pos = 0;

		// The CR is optional. If nothing follows it yet, it is left unconsumed and looked at again
		// with the next data.
		if (data_size > 0 && data[0] == '\r')
			pos++;
		if (pos == data_size)
			return false;
		if (data[pos] != '\n') {
			parser->error = "Missing LF after literal size";
			return false;
		}
		imap_parser_skip(parser, pos + 1);
		parser->literal_skip_crlf = false;
		// Skipping moved the stream, so the old pointer and size no longer describe what is left.
		data = i_stream_get_data(parser->input, &data_size);
	}

	// The line break is already consumed, so the stream stands at the literal's first byte when
	// the caller gets the size. Returning false stops the reading loop, and literal_size_return
	// tells it that this was no lack of data.
	if (parser->cur_type == ARG_PARSE_LITERAL_DATA &&
	    (parser->flags & IMAP_PARSE_FLAG_LITERAL_SIZE) != 0) {
		struct imap_arg *arg = imap_arg_create(parser,
			parser->literal_nonsync ? IMAP_ARG_LITERAL_SIZE_NONSYNC :
			IMAP_ARG_LITERAL_SIZE);
		arg->_data.literal_size = parser->literal_size;
		parser->literal_size_return = true;
		parser->cur_type = ARG_PARSE_NONE;
		return false;
	}

	// The literal is taken in one piece, so the whole of it has to be buffered. One of size 0
	// completes at once, even without data.
	if (data_size < parser->literal_size)
		return false;
	imap_parser_save_literal(parser, data, parser->literal_size);
	parser->cur_pos = parser->literal_size;
	imap_parser_arg_done(parser);
	return true;
}

static void imap_parser_open_list(struct imap_parser *parser)
{
	struct imap_arg *arg = imap_arg_create(parser, IMAP_ARG_LIST);

	// The list argument was appended to the outer list first; from here on new arguments go into
	// its own array.
	array_create(&arg->_data.list, parser->pool, LIST_INIT_COUNT);
	parser->list_arg = arg;
	parser->cur_list = &arg->_data.list;
}

static void imap_parser_close_list(struct imap_parser *parser)
{
	(void)imap_arg_create(parser, IMAP_ARG_EOL);
	// The end marker has to be appended before this step, while cur_list is still the list being
	// closed. The parent pointer is valid because the outer arrays do not grow while an inner list
	// is read.
	parser->list_arg = parser->list_arg->parent;
	parser->cur_list = parser->list_arg == NULL ? &parser->root_list :
		&parser->list_arg->_data.list;
}

// Skips spaces and starts the next argument; parentheses are whole
// arguments of their own. false when the data ran out, the line ended or
// an error occurred.
static bool imap_parser_begin_arg(struct imap_parser *parser)
{
	const unsigned char *data;
	size_t data_size, i;

	data = i_stream_get_data(parser->input, &data_size);
	for (i = 0; i < data_size && data[i] == ' '; i++) ;
	// Spaces are consumed at once, so an argument's first byte is at index 0, where the readers
	// expect it.
	imap_parser_skip(parser, i);
	if (i == data_size)
		return false;

	switch (data[i]) {
	case '\r':
	case '\n':
		// The line end stays in the stream for the caller to consume.
		parser->eol = true;
		return false;
	case '"':
		parser->cur_type = ARG_PARSE_STRING;
		parser->str_first_escape = -1;
		parser->cur_pos = 1;
		break;
	case '{':
		parser->cur_type = ARG_PARSE_LITERAL;
		// The size is built up digit by digit over several calls, so it is cleared at the brace
		// and not in the reader.
		parser->literal_size = 0;
		parser->literal_nonsync = false;
		parser->cur_pos = 1;
		break;
	case '(':
		// cur_type stays ARG_PARSE_NONE, which tells imap_parser_read_arg() that the step is
		// finished without a reader.
		imap_parser_open_list(parser);
		imap_parser_skip(parser, 1);
		break;
	case ')':
		if (parser->list_arg != NULL) {
			imap_parser_close_list(parser);
			imap_parser_skip(parser, 1);
			break;
		}
		if ((parser->flags & IMAP_PARSE_FLAG_ATOM_ALLCHARS) == 0) {
			parser->error = "Unexpected ')'";
			return false;
		}
		parser->cur_type = ARG_PARSE_ATOM;
		break;
	default:
		parser->cur_type = ARG_PARSE_ATOM;
		break;
	}
	return true;
}

// true when an argument was completed or a list opened or closed.
static bool imap_parser_read_arg(struct imap_parser *parser)
{
	const unsigned char *data;
	size_t data_size;

	if (parser->cur_type == ARG_PARSE_NONE) {
		if (!imap_parser_begin_arg(parser))
			return false;
		if (parser->cur_type == ARG_PARSE_NONE)
			return true;
	}

	data = i_stream_get_data(parser->input, &data_size);
	switch (parser->cur_type) {
	case ARG_PARSE_ATOM:
		return imap_parser_read_atom(parser, data, data_size);
	case ARG_PARSE_STRING:
		return imap_parser_read_string(parser, data, data_size);
	case ARG_PARSE_LITERAL:
		if (!imap_parser_read_literal_size(parser, data, data_size) ||
		    !imap_parser_literal_accept(parser))
			return false;
		// Changed right after the literal was accepted, so the continuation is not sent again when
		// its data comes in several chunks.
		parser->cur_type = ARG_PARSE_LITERAL_DATA;
		parser->literal_skip_crlf = true;
		return imap_parser_read_literal_data(parser);
	case ARG_PARSE_LITERAL_DATA:
	case ARG_PARSE_LITERAL_DATA_FORCED:
		return imap_parser_read_literal_data(parser);
	case ARG_PARSE_NONE:
		break;
	}
	i_unreached();
}

static bool imap_parser_count_done(struct imap_parser *parser, unsigned int count)
{
	// A count of 0 reads to the line's end. The count covers the whole line, not just this call,
	// and a list counts as one argument once it is closed. A literal waiting for its data holds
	// the count back through cur_type.
	return count > 0 && parser->list_arg == NULL &&
		parser->cur_type == ARG_PARSE_NONE &&
		array_count(&parser->root_list) >= count;
}

// Every EOL that ended an open list for the caller goes again; taking
// elements away never moves the arrays.
static void imap_parser_remove_eols(struct imap_parser *parser)
{
	ARRAY_TYPE(imap_arg_list) *list = &parser->root_list;
	struct imap_arg *arg = parser->list_arg;

	// Visits the root, then the open lists from the innermost outwards. Closed lists are not
	// touched and keep their end marker.
	for (;;) {
		unsigned int count = array_count(list);

		if (count > 0 && array_idx(list, count - 1)->type == IMAP_ARG_EOL)
			array_delete(list, count - 1, 1);
		if (arg == NULL)
			break;
		list = &arg->_data.list;
		arg = arg->parent;
	}
}

// Growing an array may have moved the lists in it: every parent pointer
// is set again, walking down and back up without recursion.
static void imap_args_fix_parents(ARRAY_TYPE(imap_arg_list) *root)
{
	ARRAY_TYPE(imap_arg_list) *list = root;
	struct imap_arg *parent = NULL;
	unsigned int idx = 0;

	for (;;) {
		unsigned int count;
		struct imap_arg *args = array_get_modifiable(list, &count);

		for (; idx < count; idx++) {
			args[idx].parent = parent;
			if (args[idx].type == IMAP_ARG_LIST)
				break;
		}
		if (idx < count) {
			parent = &args[idx];
			list = &parent->_data.list;
			idx = 0;
			continue;
		}
		if (parent == NULL)
			break;
		struct imap_arg *child = parent;
		parent = child->parent;
		list = parent == NULL ? root : &parent->_data.list;
		// The child's index in its list, plus one, is where the walk goes on after coming back up.
		idx = (child - array_get_modifiable(list, NULL)) + 1;
	}
}

// Ends the root list and every open list with an EOL for the caller.
static void imap_parser_terminate_lists(struct imap_parser *parser)
{
	unsigned int depth = 0;

	// The depth is counted before anything is appended, because afterwards the parent pointers may
	// be stale.
	for (struct imap_arg *arg = parser->list_arg; arg != NULL; arg = arg->parent)
		depth++;

	ARRAY_TYPE(imap_arg_list) *list = &parser->root_list;
	struct imap_arg *open_arg = NULL;
	// Goes from the root inwards, since each append may move the next open list. For "(A (B" the
	// depth is 2, so the root, the outer and the inner list each get an end marker.
	for (;;) {
		parser->cur_list = list;
		(void)imap_arg_create(parser, IMAP_ARG_EOL);
		if (depth-- == 0)
			break;
		// the open list is the last element before the new EOL
		open_arg = array_idx_modifiable(list, array_count(list) - 2);
		i_assert(open_arg->type == IMAP_ARG_LIST);
		list = &open_arg->_data.list;
	}
	// Also corrects the end markers just added, which all got the old innermost list as their
	// parent.
	imap_args_fix_parents(&parser->root_list);
	parser->list_arg = open_arg;
	parser->cur_list = list;
}

static int imap_parser_finish(struct imap_parser *parser, unsigned int count,
			      const struct imap_arg **args_r)
{
	// An error found earlier is kept, as it tells more than the missing parenthesis.
	if (parser->eol && parser->list_arg != NULL &&
	    !parser->literal_size_return) {
		if (parser->error == NULL)
			parser->error = "Missing ')'";
		return -1;
	}
	if (parser->eol) {
		// At the line's end missing arguments become NIL, so a caller that asked for three can use
		// args[0] to args[2] after a line with one.
		while (array_count(&parser->root_list) < count)
			(void)imap_arg_create(parser, IMAP_ARG_NIL);
	}
	// The pointer for the caller is taken after this, because appending the end marker may move
	// the root's elements.
	imap_parser_terminate_lists(parser);
	*args_r = array_idx(&parser->root_list, 0);
	return (int)array_count(&parser->root_list);
}

// Continues the line after an earlier return: the caller's EOLs go.
static void imap_parser_continue(struct imap_parser *parser)
{
	imap_parser_remove_eols(parser);
	parser->literal_size_return = false;
}

// Returns 0 when there is something to return, -1 after an error and -2 when more data is needed.
static int imap_parser_read_args_internal(struct imap_parser *parser,
					  unsigned int count)
{
	while (!parser->eol && !imap_parser_count_done(parser, count)) {
		if (!imap_parser_read_arg(parser))
			break;
		if (parser->line_size > parser->max_line_size) {
			parser->error = "IMAP command line too large";
			break;
		}
	}
	if (parser->error != NULL) {
		// After a failed scan cur_pos is still where that scan began, because the readers store it
		// only when they finish or run out of data. The offending byte therefore stays in the
		// stream.
		imap_parser_skip(parser, parser->cur_pos);
		parser->cur_pos = 0;
		return -1;
	}
	if (!parser->eol && !parser->literal_size_return &&
	    !imap_parser_count_done(parser, count))
		return -2;
	return 0;
}

int imap_parser_read_args(struct imap_parser *parser, unsigned int count,
			  enum imap_parser_flags flags,
			  const struct imap_arg **args_r)
{
	*args_r = NULL;
	if (parser->error != NULL)
		return -1;
	parser->flags = flags;
	// Also runs when the last call returned -2; there are no end markers then, and nothing is
	// removed.
	imap_parser_continue(parser);

	int ret = imap_parser_read_args_internal(parser, count);
	if (ret < 0)
		return ret;
	return imap_parser_finish(parser, count, args_r);
}

// Treats the end of the buffered data as the end of the line. After an error outside any list it
// still returns arguments, so callers have to ask imap_parser_get_error() too.
int imap_parser_finish_line(struct imap_parser *parser, unsigned int count,
			    enum imap_parser_flags flags,
			    const struct imap_arg **args_r)
{
	*args_r = NULL;
	parser->flags = flags;
	if (parser->error == NULL) {
		imap_parser_continue(parser);
		int ret = imap_parser_read_args_internal(parser, count);
		if (ret == 0)
			return imap_parser_finish(parser, count, args_r);
		if (ret == -2 && parser->cur_type == ARG_PARSE_ATOM) {
			const unsigned char *data;
			size_t data_size;

			// the data ends the atom
			data = i_stream_get_data(parser->input, &data_size);
			// The bytes were already checked by imap_parser_read_atom(), which stopped for lack of
			// data and not at a bad character.
			imap_parser_save_atom(parser, data, data_size);
			parser->cur_pos = data_size;
			imap_parser_arg_done(parser);
		}
	} else {
		imap_parser_remove_eols(parser);
	}
	// Makes imap_parser_finish() add the missing NILs and refuse a list that is still open.
	parser->eol = true;
	return imap_parser_finish(parser, count, args_r);
}

bool imap_parser_get_literal_size(struct imap_parser *parser, uoff_t *size_r)
{
	unsigned int count = array_count(parser->cur_list);

	// Looks past the end marker that was added when the arguments were returned.
	if (count > 0 && array_idx(parser->cur_list, count - 1)->type == IMAP_ARG_EOL)
		count--;
	if (count == 0)
		return false;

	const struct imap_arg *arg = array_idx(parser->cur_list, count - 1);
	if (arg->type != IMAP_ARG_LITERAL_SIZE &&
	    arg->type != IMAP_ARG_LITERAL_SIZE_NONSYNC)
		return false;
	*size_r = arg->_data.literal_size;
	return true;
}

void imap_parser_read_last_literal(struct imap_parser *parser)
{
	uoff_t size;
	bool have_size = imap_parser_get_literal_size(parser, &size);

	// Valid only between the return of a size and the next read, which clears literal_size_return.
	i_assert(parser->literal_size_return && have_size);
	// the data takes the size argument's place
	imap_parser_remove_eols(parser);
	array_delete(parser->cur_list, array_count(parser->cur_list) - 1, 1);
	// The next read goes straight to the data, using the size still held in literal_size, and does
	// not return the size a second time.
	parser->cur_type = ARG_PARSE_LITERAL_DATA_FORCED;
}

const char *imap_parser_read_word(struct imap_parser *parser)
{
	const unsigned char *data;
	size_t data_size, i;

	data = i_stream_get_data(parser->input, &data_size);
	for (i = 0; i < data_size; i++) {
		if (data[i] == ' ' || data[i] == '\r' || data[i] == '\n')
			break;
	}
	// Without a delimiter the word may still grow, so nothing is consumed and the caller tries
	// again with more data.
	if (i == data_size)
		return NULL;

	const char *word = imap_parser_copy(parser, data, i);
	// One space goes with the word, but a line end stays: "A1 NOOP" gives "A1" and leaves "NOOP".
	imap_parser_skip(parser, data[i] == ' ' ? i + 1 : i);
	return word;
}
