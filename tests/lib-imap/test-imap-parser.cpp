// Tests of the IMAP argument parser: lines, errors, size and count limits, literals, finishing
// a line, reading words, resetting after an error, argument text and typed access.
#include "lib.h"
#include "istream.h"
#include "ostream.h"
#include "imap-parser.h"
#include "imap-fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

// Parsed arguments as text: atoms bare, strings in quotes, literals in
// braces, literal sizes in angle brackets. Every parent pointer is checked.
std::string render(const struct imap_arg *args, const struct imap_arg *parent)
{
	std::string ret;

	// An EOL element ends every argument array, nested ones included, so no count has to be
	// passed.
	for (; args->type != IMAP_ARG_EOL; args++) {
		// The parent is NULL at the top level and the enclosing list's own element inside a list.
		// A pointer left stale when an array moves would show up here.
		EXPECT_EQ(args->parent, parent);
		if (!ret.empty())
			ret += ' ';
		switch (args->type) {
		case IMAP_ARG_NIL:
			ret += "NIL";
			break;
		case IMAP_ARG_ATOM:
			ret += args->_data.str;
			break;
		case IMAP_ARG_STRING:
			ret += std::string("\"") + args->_data.str + "\"";
			break;
		case IMAP_ARG_LITERAL:
			ret += std::string("{") + args->_data.str + "}";
			break;
		case IMAP_ARG_LIST:
			// The list element itself becomes the expected parent of what it holds.
			ret += "(" + render(imap_arg_list_args(args), args) + ")";
			break;
		case IMAP_ARG_LITERAL_SIZE:
			ret += "<" + std::to_string(args->_data.literal_size) + ">";
			break;
		case IMAP_ARG_LITERAL_SIZE_NONSYNC:
			ret += "<" + std::to_string(args->_data.literal_size) + "+>";
			break;
		// The loop stops at EOL before the switch, so this case is never reached.
		case IMAP_ARG_EOL:
			break;
		}
	}
	return ret;
}

// A parser over a pipe, so the input grows only as the test feeds it, and
// an output pipe that collects the continuations sent.
class parser_harness {
public:
	explicit parser_harness(bool with_output = true, size_t max_line_size = 4096)
	{
		EXPECT_EQ(pipe(in_fds), 0);
		// The stream does not own the descriptor; the destructor closes it.
		input = i_stream_create_fd(in_fds[0], 0, false);
		if (with_output) {
			EXPECT_EQ(pipe(out_fds), 0);
			// The read end must not block, or sent() would hang once it had emptied the pipe.
			EXPECT_EQ(fcntl(out_fds[0], F_SETFL, O_NONBLOCK), 0);
			output = o_stream_create_fd(out_fds[1], 0, false);
		}
		// Without output the parser is given a NULL stream.
		parser = imap_parser_create(input, output, max_line_size);
	}
	~parser_harness()
	{
		// The parser goes before the streams it uses, and the descriptors are closed last.
		imap_parser_destroy(&parser);
		i_stream_unref(&input);
		if (output != NULL) {
			o_stream_unref(&output);
			close(out_fds[0]);
			close(out_fds[1]);
		}
		close(in_fds[0]);
		close(in_fds[1]);
	}
	// A copy would release the same parser, streams and descriptors a second time.
	parser_harness(const parser_harness &) = delete;
	parser_harness &operator=(const parser_harness &) = delete;

	// The bytes arrive in the stream's buffer.
	void feed(const std::string &data)
	{
		size_t size;
		(void)i_stream_get_data(input, &size);
		// Bytes may already be waiting unparsed, so the target is the old size plus the new data.
		size_t want = size + data.size();

		ASSERT_EQ(write(in_fds[1], data.data(), data.size()), (ssize_t)data.size());
		// One read may return only part of the data, so this repeats until all of it is buffered.
		// Without the loop a test could parse too early and see -2.
		while (size < want) {
			ASSERT_GT(i_stream_read(input), 0);
			(void)i_stream_get_data(input, &size);
		}
	}

	// Feeds text one byte at a time and reads after each byte; the first
	// result other than -2, or -2 when the text ran out. *fed_r tells how
	// many bytes it took.
	int read_bytewise(const std::string &text, unsigned int count,
			  enum imap_parser_flags flags, const struct imap_arg **args_r,
			  size_t *fed_r = NULL)
	{
		// -2 means that more input is needed, so starting with it lets the loop take the first
		// byte.
		int ret = -2;
		size_t i;

		// The index is raised before the result is looked at, so it ends as the number of bytes
		// fed: "a b c" read for one argument stops after the space with 2.
		for (i = 0; i < text.size() && ret == -2; i++) {
			feed(text.substr(i, 1));
			ret = imap_parser_read_args(parser, count, flags, args_r);
		}
		if (fed_r != NULL)
			*fed_r = i;
		return ret;
	}

	std::string sent()
	{
		std::string ret;
		char buf[256];
		ssize_t n;

		// out_fds is not set up without an output stream, so it must not be read.
		if (output == NULL)
			return ret;
		// This empties the pipe, so a later call returns only what was sent since. The loop ends
		// when the non-blocking read finds nothing.
		while ((n = read(out_fds[0], buf, sizeof(buf))) > 0)
			ret.append(buf, n);
		return ret;
	}

	// Shows the buffered bytes without skipping them, so the parser still sees them afterwards.
	std::string unread()
	{
		size_t size;
		const unsigned char *data = i_stream_get_data(input, &size);
		return std::string((const char *)data, size);
	}

	struct imap_parser *parser;
	struct istream *input;
	struct ostream *output = NULL;

private:
	int in_fds[2];
	int out_fds[2];
};

class ImapParserTest : public ImapTest {};

struct line_case {
	const char *line;
	enum imap_parser_flags flags;
	// The count includes the closing EOL element: "a b" gives 3 and an empty line gives 1.
	int ret;
	const char *args;
	// One "+ OK" is expected for each literal that waits for a go-ahead. The "{3+}" form does not
	// wait and gets none.
	const char *sent;
};

const enum imap_parser_flags NO_FLAGS = (enum imap_parser_flags)0;

// Complete lines give the same arguments whether they arrive byte by byte
// or all at once.
TEST_F(ImapParserTest, Lines)
{
	// A literal comes back as a plain string unless IMAP_PARSE_FLAG_LITERAL_TYPE is given, hence
	// "xyz" in quotes in the first row and {abc} in braces later. NIL is recognised only in
	// capitals: "nil" and "Nil" keep their spelling, so they are atoms.
	static const line_case cases[] = {
		{ "a \"b c\" (d NIL {3}\r\nxyz) e\r\n", NO_FLAGS, 5,
		  "a \"b c\" (d NIL \"xyz\") e", "+ OK\r\n" },
		{ "\"a\\\"b\"\r\n", NO_FLAGS, 2, "\"a\"b\"", "" },
		{ "\"a\\\"b\"\r\n", IMAP_PARSE_FLAG_NO_UNESCAPE, 2, "\"a\\\"b\"", "" },
		{ "\"\\\\x\\y\" \"\"\r\n", NO_FLAGS, 3, "\"\\xy\" \"\"", "" },
		{ "nil NIL Nil\r\n", NO_FLAGS, 4, "nil NIL Nil", "" },
		{ "{3+}\r\nabc\r\n", NO_FLAGS, 2, "\"abc\"", "" },
		{ "{3}\r\nabc x\r\n", IMAP_PARSE_FLAG_LITERAL_TYPE, 3, "{abc} x", "+ OK\r\n" },
		{ "{1}\nz {0}\r\n\r\n", NO_FLAGS, 3, "\"z\" \"\"", "+ OK\r\n+ OK\r\n" },
		{ "{4}\r\na\r\nb c\r\n", NO_FLAGS, 3, "\"a\r\nb\" c", "+ OK\r\n" },
		{ "a\x01\xc3(b) x)\r\n", IMAP_PARSE_FLAG_ATOM_ALLCHARS, 3,
		  "a\x01\xc3(b) x)", "" },
		{ "(a\x01) b\r\n", IMAP_PARSE_FLAG_ATOM_ALLCHARS, 3, "(a\x01) b", "" },
		{ "((a) (b (c)) ()) ()\r\n", NO_FLAGS, 3, "((a) (b (c)) ()) ()", "" },
		// lists that grow after holding lists of their own
		{ "((a) 2 3 4 5 6 7 8 9 (b (c) 1 2 3 4 5 6 7 8))\r\n", NO_FLAGS, 2,
		  "((a) 2 3 4 5 6 7 8 9 (b (c) 1 2 3 4 5 6 7 8))", "" },
		{ "(a) 2 3 4 5 6 7 8 9 10\r\n", NO_FLAGS, 11,
		  "(a) 2 3 4 5 6 7 8 9 10", "" },
		{ "  a   b  \r\n", NO_FLAGS, 3, "a b", "" },
		{ "a\n", NO_FLAGS, 2, "a", "" },
		{ "\r\n", NO_FLAGS, 1, "", "" },
		{ "1:* [x] \\Seen %*\r\n", NO_FLAGS, 5, "1:* [x] \\Seen %*", "" },
	};
	for (const auto &c : cases) {
		const struct imap_arg *args;
		std::string line = c.line;

		parser_harness bytewise;
		int ret = bytewise.read_bytewise(line, 0, c.flags, &args);
		// This has to stop the test on failure, because args is usable only after a successful
		// read.
		ASSERT_EQ(ret, c.ret) << c.line;
		EXPECT_EQ(render(args, NULL), c.args) << c.line;
		EXPECT_EQ(bytewise.sent(), c.sent) << c.line;
		// the line end stays for the caller
		EXPECT_EQ(bytewise.unread()[0], line[line.size() - 2] == '\r' ? '\r' : '\n');

		// With the full line buffered, a single call must finish it and never ask for more input.
		parser_harness whole;
		whole.feed(line);
		ASSERT_EQ(imap_parser_read_args(whole.parser, 0, c.flags, &args), c.ret) << c.line;
		EXPECT_EQ(render(args, NULL), c.args) << c.line;
		EXPECT_EQ(whole.sent(), c.sent) << c.line;
	}
}

struct error_case {
	const char *line;
	enum imap_parser_flags flags;
	// NULL marks a row that must parse without an error.
	const char *error;
};

TEST_F(ImapParserTest, Errors)
{
	static const error_case cases[] = {
		{ "(a\r\n", NO_FLAGS, "Missing ')'" },
		{ "((a) b\r\n", NO_FLAGS, "Missing ')'" },
		{ "a)\r\n", NO_FLAGS, "Unexpected ')'" },
		{ ")\r\n", NO_FLAGS, "Unexpected ')'" },
		{ "(a)) b\r\n", IMAP_PARSE_FLAG_ATOM_ALLCHARS, NULL },
		{ "{12x}\r\n", NO_FLAGS, "Invalid literal size" },
		{ "{}\r\n", NO_FLAGS, "Invalid literal size" },
		{ "{+}\r\n", NO_FLAGS, "Invalid literal size" },
		{ "{-1}\r\n", NO_FLAGS, "Invalid literal size" },
		{ "{5+x}\r\n", NO_FLAGS, "Expecting '}' after '+'" },
		{ "{5++}\r\n", NO_FLAGS, "Expecting '}' after '+'" },
		{ "{99999999999999999999}\r\n", NO_FLAGS, "Literal size too large" },
		{ "{3}x", NO_FLAGS, "Missing LF after literal size" },
		{ "{3}\rx", NO_FLAGS, "Missing LF after literal size" },
		{ "\"abc\r\n", NO_FLAGS, "Missing '\"'" },
		{ "\"ab\\\r\n", NO_FLAGS, "Missing '\"'" },
		{ "\"ab\\\n\"\r\n", NO_FLAGS, "Missing '\"'" },
		{ "a\x01" "b\r\n", NO_FLAGS, "Invalid characters in atom" },
		{ "\x01\r\n", NO_FLAGS, "Invalid characters in atom" },
		{ "a{b\r\n", NO_FLAGS, "Invalid characters in atom" },
		{ "a\"b\r\n", NO_FLAGS, "Invalid characters in atom" },
		{ "a(b\r\n", NO_FLAGS, "Invalid characters in atom" },
		{ "a\tb\r\n", NO_FLAGS, "Invalid characters in atom" },
		{ "a\x7f\r\n", NO_FLAGS, "Invalid characters in atom" },
		{ "a\xc3\xa4\r\n", NO_FLAGS, "8bit data in atom" },
	};
	for (const auto &c : cases) {
		// A bogus non-null start value makes the later null check prove that a failed read clears
		// the pointer.
		const struct imap_arg *args = (const struct imap_arg *)1;
		parser_harness h;
		int ret = h.read_bytewise(c.line, 0, c.flags, &args);
		// It starts as true so that the check for false shows the call really wrote it.
		bool fatal = true;

		if (c.error == NULL) {
			// ')' outside a list belongs to an atom here
			EXPECT_EQ(ret, 4) << c.line;
			EXPECT_EQ(render(args, NULL), "(a) ) b");
			continue;
		}
		EXPECT_EQ(ret, -1) << c.line;
		EXPECT_EQ(args, nullptr) << c.line;
		EXPECT_STREQ(imap_parser_get_error(h.parser, &fatal), c.error) << c.line;
		EXPECT_FALSE(fatal) << c.line;
		// the parser stays failed until it is reset
		EXPECT_EQ(imap_parser_read_args(h.parser, 0, c.flags, &args), -1);
	}
}

TEST_F(ImapParserTest, LineSizeLimits)
{
	const struct imap_arg *args;
	bool fatal;

	{
		// a literal that cannot fit ends the connection's input
		parser_harness h(true, 20);
		// The text before the literal counts towards the limit of 20 too. After "ab " a size of 14
		// is refused, while 13 in the next block still passes.
		EXPECT_EQ(h.read_bytewise("ab {14}\r\n", 0, NO_FLAGS, &args), -1);
		EXPECT_STREQ(imap_parser_get_error(h.parser, &fatal), "Literal size too large");
		EXPECT_TRUE(fatal);
		// The refusal comes before any go-ahead, so the client is never invited to send the data.
		EXPECT_EQ(h.sent(), "");
		// a reset keeps the fatal state
		imap_parser_reset(h.parser);
		EXPECT_EQ(imap_parser_get_error(h.parser, &fatal), nullptr);
		EXPECT_TRUE(fatal);
	}
	{
		parser_harness h(true, 20);
		// The result is -2 because the size was accepted and the 13 bytes are still awaited.
		EXPECT_EQ(h.read_bytewise("ab {13}\r\n", 0, NO_FLAGS, &args), -2);
		EXPECT_EQ(h.sent(), "+ OK\r\n");
	}
	{
		parser_harness h(true, 10);
		size_t fed;
		// The eleven letters exceed the limit of 10, and the error is raised at the space after
		// them, the 12th byte.
		EXPECT_EQ(h.read_bytewise("abcdefghijk b\r\n", 0, NO_FLAGS, &args, &fed), -1);
		EXPECT_STREQ(imap_parser_get_error(h.parser, &fatal),
			     "IMAP command line too large");
		// Unlike a literal that is too large, an overlong line is not fatal.
		EXPECT_FALSE(fatal);
		EXPECT_EQ(fed, 12U);
	}
	{
		// the size limit does not apply to a literal returned by its size
		parser_harness h(true, 10);
		EXPECT_EQ(h.read_bytewise("a {100}\r\n", 0, IMAP_PARSE_FLAG_LITERAL_SIZE,
					  &args), 3);
		EXPECT_EQ(render(args, NULL), "a <100>");
		EXPECT_EQ(h.sent(), "");
	}
}

TEST_F(ImapParserTest, ArgumentCount)
{
	const struct imap_arg *args;
	parser_harness h;
	size_t fed;

	// the first argument is done once the space after it arrives
	EXPECT_EQ(h.read_bytewise("a b c\r\n", 1, NO_FLAGS, &args, &fed), 2);
	EXPECT_EQ(fed, 2U);
	EXPECT_EQ(render(args, NULL), "a");
	// the line goes on where it stopped
	EXPECT_EQ(imap_parser_read_args(h.parser, 2, NO_FLAGS, &args), -2);
	// Only "a " has been fed so far, so the rest of the line is added here.
	h.feed("b c\r\n");
	// The count covers the whole line so far, not just new arguments: "a" is kept, "b" is added,
	// and EOL makes 3.
	EXPECT_EQ(imap_parser_read_args(h.parser, 2, NO_FLAGS, &args), 3);
	EXPECT_EQ(render(args, NULL), "a b");
	// A count of 0 asks for everything up to the line end.
	EXPECT_EQ(imap_parser_read_args(h.parser, 0, NO_FLAGS, &args), 4);
	EXPECT_EQ(render(args, NULL), "a b c");
	// missing arguments are NIL
	EXPECT_EQ(imap_parser_read_args(h.parser, 5, NO_FLAGS, &args), 6);
	EXPECT_EQ(render(args, NULL), "a b c NIL NIL");
	// Asking again must return the same five arguments and not pad with further NILs.
	EXPECT_EQ(imap_parser_read_args(h.parser, 5, NO_FLAGS, &args), 6);
	EXPECT_EQ(render(args, NULL), "a b c NIL NIL");

	parser_harness two;
	EXPECT_EQ(two.read_bytewise("x (y)\r\n", 5, NO_FLAGS, &args), 6);
	EXPECT_EQ(render(args, NULL), "x (y) NIL NIL NIL");
}

TEST_F(ImapParserTest, LiteralSize)
{
	const struct imap_arg *args;
	uoff_t size;

	{
		parser_harness h;
		// The read ends at the literal's header, giving "x", the size and EOL, although none of
		// the 100 bytes has arrived.
		EXPECT_EQ(h.read_bytewise("x {100}\r\n", 0, IMAP_PARSE_FLAG_LITERAL_SIZE, &args), 3);
		EXPECT_EQ(render(args, NULL), "x <100>");
		EXPECT_EQ(imap_arg_as_literal_size(&args[1]), 100U);
		ASSERT_TRUE(imap_parser_get_literal_size(h.parser, &size));
		EXPECT_EQ(size, 100U);
		// With IMAP_PARSE_FLAG_LITERAL_SIZE no go-ahead is sent by the time the size is returned.
		EXPECT_EQ(h.sent(), "");

		// This makes the parser take the literal after all. The size element is replaced by the
		// text, so the next read gives "x", the string, "y" and EOL, which is 4.
		imap_parser_read_last_literal(h.parser);
		std::string data(100, 'q');
		EXPECT_EQ(h.read_bytewise(data + " y\r\n", 0, IMAP_PARSE_FLAG_LITERAL_SIZE,
					  &args), 4);
		EXPECT_EQ(render(args, NULL), "x \"" + data + "\" y");
		EXPECT_FALSE(imap_parser_get_literal_size(h.parser, &size));
	}
	{
		// the caller may read the literal itself and go on after it
		parser_harness h;
		EXPECT_EQ(h.read_bytewise("x {3+}\r\n", 0, IMAP_PARSE_FLAG_LITERAL_SIZE, &args), 3);
		EXPECT_EQ(render(args, NULL), "x <3+>");
		EXPECT_EQ(args[1].type, IMAP_ARG_LITERAL_SIZE_NONSYNC);
		h.feed("abc y\r\n");
		// The three literal bytes are taken from the stream directly, so the parser goes on at "
		// y". The size element then stays in the arguments as it was.
		i_stream_skip(h.input, 3);
		EXPECT_EQ(imap_parser_read_args(h.parser, 0, IMAP_PARSE_FLAG_LITERAL_SIZE, &args), 4);
		EXPECT_EQ(render(args, NULL), "x <3+> y");
	}
	{
		// inside lists: the open lists end for the caller and go on after
		parser_harness h;
		// Only the outer list and EOL count at the top level, hence 2.
		EXPECT_EQ(h.read_bytewise("(a (b {3}\r\n", 0, IMAP_PARSE_FLAG_LITERAL_SIZE, &args), 2);
		EXPECT_EQ(render(args, NULL), "(a (b <3>))");
		ASSERT_TRUE(imap_parser_get_literal_size(h.parser, &size));
		EXPECT_EQ(size, 3U);
		imap_parser_read_last_literal(h.parser);
		// The numbers bring the outer list to ten elements after it was already returned once.
		// render() checks that the parent pointers still hold after this growth.
		EXPECT_EQ(h.read_bytewise("xyz c) 1 2 3 4 5 6 7 8) z\r\n", 0,
					  IMAP_PARSE_FLAG_LITERAL_SIZE, &args), 3);
		EXPECT_EQ(render(args, NULL), "(a (b \"xyz\" c) 1 2 3 4 5 6 7 8) z");
	}
}

struct finish_case {
	const char *data;
	unsigned int count;
	int ret;
	const char *args;
	// An error can come with a usable result: "a ) b" returns the argument before the fault and
	// still reports the fault.
	const char *error;
};

// Input that will not grow: a stored text in memory.
TEST_F(ImapParserTest, FinishLine)
{
	// A string or literal cut off by the end of input is dropped without an error, so 'a "b' gives
	// just "a". A list left open fails with -1 instead.
	static const finish_case cases[] = {
		{ "a b", 0, 3, "a b", NULL },
		{ "a NIL", 0, 3, "a NIL", NULL },
		{ "(a b) c", 0, 3, "(a b) c", NULL },
		{ "a b c", 2, 3, "a b", NULL },
		{ "a", 3, 4, "a NIL NIL", NULL },
		{ "", 0, 1, "", NULL },
		{ "a \"b", 0, 2, "a", NULL },
		{ "a {5}\r\nab", 0, 2, "a", NULL },
		{ "a (b", 0, -1, NULL, "Missing ')'" },
		{ "a ) b", 0, 2, "a", "Unexpected ')'" },
		{ "a \"b\r\n\" c", 0, 2, "a", "Missing '\"'" },
	};
	for (const auto &c : cases) {
		struct istream *input = i_stream_create_from_data(c.data, strlen(c.data));
		(void)i_stream_read(input);
		// There is no output stream, and the largest size_t value lifts the line limit in
		// practice.
		struct imap_parser *parser = imap_parser_create(input, NULL, (size_t)-1);
		const struct imap_arg *args;

		int ret = imap_parser_finish_line(parser, c.count, NO_FLAGS, &args);
		EXPECT_EQ(ret, c.ret) << c.data;
		// Rows that return -1 have no expected text, and a NULL must not be compared with a
		// std::string.
		if (ret >= 0) {
			EXPECT_EQ(render(args, NULL), c.args) << c.data;
		}
		EXPECT_STREQ(imap_parser_get_error(parser, NULL), c.error) << c.data;
		imap_parser_destroy(&parser);
		EXPECT_EQ(parser, nullptr);
		i_stream_unref(&input);
	}
}

TEST_F(ImapParserTest, ReadWord)
{
	const struct imap_arg *args;
	parser_harness h;

	h.feed("FETC");
	// An unfinished word gives null and consumes nothing, so the next call returns "FETCH" whole.
	EXPECT_EQ(imap_parser_read_word(h.parser), nullptr);
	h.feed("H 1:*  (FLAGS)\r\n");
	EXPECT_STREQ(imap_parser_read_word(h.parser), "FETCH");
	EXPECT_STREQ(imap_parser_read_word(h.parser), "1:*");
	// only one space goes with a word
	EXPECT_STREQ(imap_parser_read_word(h.parser), "");
	// Words and arguments can be read in turn from one parser; this starts where the last word
	// ended.
	EXPECT_EQ(imap_parser_read_args(h.parser, 0, NO_FLAGS, &args), 2);
	EXPECT_EQ(render(args, NULL), "(FLAGS)");
	// At the line end the result is an empty word, not null, and the CRLF stays in the input.
	EXPECT_STREQ(imap_parser_read_word(h.parser), "");
	EXPECT_EQ(h.unread(), "\r\n");
}

TEST_F(ImapParserTest, ResetAfterError)
{
	const struct imap_arg *args;
	parser_harness h;

	EXPECT_EQ(h.read_bytewise("a)\r\n", 0, NO_FLAGS, &args), -1);
	// The parser stops on the offending byte without consuming it, while the "a" before it is
	// gone.
	EXPECT_EQ(h.unread(), ")");
	h.feed("\r\n");
	// The caller drops the rest of the bad line, ")" and CRLF, before the reset. Otherwise the
	// next read would begin on the same ")".
	i_stream_skip(h.input, 3);
	imap_parser_reset(h.parser);
	EXPECT_EQ(imap_parser_get_error(h.parser, NULL), nullptr);
	EXPECT_EQ(h.read_bytewise("b (c)\r\n", 0, NO_FLAGS, &args), 3);
	EXPECT_EQ(render(args, NULL), "b (c)");
}

TEST_F(ImapParserTest, ArgText)
{
	const struct imap_arg *args;
	parser_harness h;

	ASSERT_EQ(h.read_bytewise("NIL atom \"str\" (l) {3}\r\nlit\r\n", 0,
				  IMAP_PARSE_FLAG_LITERAL_TYPE, &args), 6);
	// NIL reads as an empty text here, while a list and the EOL element give null.
	EXPECT_STREQ(imap_arg_string(&args[0]), "");
	EXPECT_STREQ(imap_arg_string(&args[1]), "atom");
	EXPECT_STREQ(imap_arg_string(&args[2]), "str");
	EXPECT_EQ(imap_arg_string(&args[3]), nullptr);
	EXPECT_STREQ(imap_arg_string(&args[4]), "lit");
	EXPECT_EQ(imap_arg_string(&args[5]), nullptr);
	// The strict accessor takes a literal as well as a string.
	EXPECT_STREQ(imap_arg_as_string(&args[4]), "lit");
	// The closing EOL element is not part of this count.
	EXPECT_EQ(imap_arg_list_count(&args[3]), 1U);
}

TEST_F(ImapParserTest, WrongTypeAccess)
{
	const struct imap_arg *args;
	parser_harness h;

	ASSERT_EQ(h.read_bytewise("atom \"s\" (l) NIL\r\n", 0, NO_FLAGS, &args), 5);
	// The numbers in the messages are the type values: 1 for the atom, 2 for the string, 3 for the
	// list and 0 for NIL. Reordering the enum would change these texts. Each death test runs in a
	// child process, so args stays usable for the next one.
	EXPECT_DEATH(imap_arg_as_list(&args[0]),
		     exact_re("Panic: Tried to access imap_arg type 1 as list"));
	EXPECT_DEATH(imap_arg_as_literal_size(&args[1]),
		     exact_re("Panic: Tried to access imap_arg type 2 as literal size"));
	EXPECT_DEATH(imap_arg_as_string(&args[2]),
		     exact_re("Panic: Tried to access imap_arg type 3 as string"));
	// NIL panics here, although imap_arg_string() returns an empty text for it.
	EXPECT_DEATH(imap_arg_as_string(&args[3]),
		     exact_re("Panic: Tried to access imap_arg type 0 as string"));
}

} // namespace
