// Tests of the MIME parser: the same tree from every source, blocks of multiparts, header-then-body
// parsing, stream errors, walking a known tree, non-blocking sources, and deep nesting.
#include "lib.h"
#include "istream.h"
#include "message-parser.h"

#include "istream-onebyte-fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

enum source_kind { SOURCE_MEMORY, SOURCE_ONEBYTE, SOURCE_ONEBYTE_PAUSED };
const source_kind all_sources[] = { SOURCE_MEMORY, SOURCE_ONEBYTE, SOURCE_ONEBYTE_PAUSED };

// Makes the same bytes arrive in three ways: at once, one at a time, or one at a time with 0
// answers in between.
struct istream *source_create(const std::string &input, source_kind source)
{
	if (source == SOURCE_MEMORY)
		return i_stream_create_from_data(input.data(), input.size());
	return test_istream_onebyte_create(input, 0, source == SOURCE_ONEBYTE_PAUSED);
}

// "0" for the root, "0.2" for its second child.
std::string part_path(const struct message_part *part)
{
	std::string path;

	for (; part->parent != NULL; part = part->parent) {
		unsigned int idx = 1;
		// The position is found by stepping from the parent's first child to this part. For a
		// second child that is one step, so idx goes from 1 to 2 and ".2" is put in front of what
		// deeper levels gave.
		for (const struct message_part *p = part->parent->children; p != part; p = p->next)
			idx++;
		path = "." + std::to_string(idx) + path;
	}
	return "0" + path;
}

// M multipart, D digest, R message/rfc822, T text, N NULs, I MIME.
std::string flags_text(enum message_part_flags flags)
{
	// The order of this table is the order of the letters, so a digest multipart is "MDI" and a
	// text part with NULs "TN".
	static const struct { enum message_part_flags flag; char c; } names[] = {
		{ MESSAGE_PART_FLAG_MULTIPART, 'M' },
		{ MESSAGE_PART_FLAG_MULTIPART_DIGEST, 'D' },
		{ MESSAGE_PART_FLAG_MESSAGE_RFC822, 'R' },
		{ MESSAGE_PART_FLAG_TEXT, 'T' },
		{ MESSAGE_PART_FLAG_HAS_NULS, 'N' },
		{ MESSAGE_PART_FLAG_IS_MIME, 'I' },
	};
	std::string text;

	for (const auto &n : names) {
		if ((flags & n.flag) != 0)
			text += n.c;
	}
	// A part without flags shows as "-", which keeps the column filled. The stream error test
	// relies on it.
	return text.empty() ? "-" : text;
}

// Written as physical/virtual/lines; "12/14/2" is 12 bytes with two bare LFs, each counted as two
// bytes in the virtual size.
std::string size_text(const struct message_size &size)
{
	return std::to_string(size.physical_size) + "/" +
		std::to_string(size.virtual_size) + "/" + std::to_string(size.lines);
}

// One line per part, depth first.
std::string tree_text(const struct message_part *part)
{
	std::string text;

	// Siblings are taken by the loop and children by recursion, so the stack used grows with the
	// depth of the tree. count_parts() goes without recursion for that reason.
	for (; part != NULL; part = part->next) {
		text += part_path(part) + " " + flags_text(part->flags) + " @" +
			std::to_string(part->physical_pos) + " h" +
			size_text(part->header_size) + " b" + size_text(part->body_size) + "\n";
		text += tree_text(part->children);
	}
	return text;
}

struct parse_output {
	std::string tree;
	// per part: header field names, "|" for the end of the header
	std::map<std::string, std::string> headers;
	// The blocks of a part are joined under its path, so the result does not depend on how many
	// pieces the source caused.
	std::map<std::string, std::string> bodies;
	int deinit_ret;
};

// Feeds every block into out; 0 answers of a paused source are retried.
void collect_blocks(struct message_parser_ctx *parser, parse_output &out)
{
	struct message_block block;
	int ret;

	// Runs until -1. On a 0 answer the block is not looked at.
	while ((ret = message_parser_parse_next_block(parser, &block)) >= 0) {
		if (ret == 0)
			continue;
		std::string path = part_path(block.part);
		// There are three kinds of block: a header line, an end of header with neither line nor
		// data, and body data. The empty line is a header line with an empty name, so a part with
		// the field X gives "X,,|".
		if (block.hdr != NULL)
			out.headers[path] += std::string(block.hdr->name, block.hdr->name_len) + ",";
		else if (block.size == 0)
			out.headers[path] += "|";
		else
			out.bodies[path] += std::string((const char *)block.data, block.size);
	}
}

parse_output parse(const std::string &input, source_kind source,
		   enum message_parser_flags flags = (enum message_parser_flags)0,
		   pool_t pool = NULL)
{
	// With a pool from the caller the parts outlive this function, as walk() needs. Otherwise the
	// pool is made here and released at the end.
	pool_t part_pool = pool != NULL ? pool : pool_alloconly_create("test parts", 1024);
	struct istream *in = source_create(input, source);
	struct message_parser_ctx *parser =
		message_parser_init(part_pool, in, (enum message_header_parser_flags)0, flags);
	struct message_part *parts;
	parse_output out;

	collect_blocks(parser, out);
	out.deinit_ret = message_parser_deinit(&parser, &parts);
	// The tree is turned into text while the pool that holds the parts still exists.
	out.tree = tree_text(parts);
	EXPECT_EQ(parser, nullptr);
	// Whatever the input, the root's header and body together have to cover all of it.
	EXPECT_EQ(parts->header_size.physical_size + parts->body_size.physical_size,
		  input.size());
	i_stream_unref(&in);
	if (pool == NULL)
		pool_unref(&part_pool);
	return out;
}

struct tree_case {
	const char *name;
	std::string input;
	enum message_parser_flags flags;
	// The expected tree_text(): path, flags, position, header sizes and body sizes, one line for
	// each part.
	const char *tree;
};

// Other tests pick entries 6 and 8 by index, so new cases belong at the end. In entry 6 the root
// header takes 45 bytes and "--b\r\n" another 5, so the first part is at 50. Its header is 2 bytes
// and "text" 4, and the 7 bytes of "\r\n--b\r\n" belong to the root, which puts the second part at
// 63.
const tree_case tree_cases[] = {
	{ "empty", "", (enum message_parser_flags)0,
	  "0 T @0 h0/0/0 b0/0/0\n" },
	{ "no MIME headers", "Subject: x\n\nbody\n", (enum message_parser_flags)0,
	  "0 T @0 h12/14/2 b5/6/1\n" },
	{ "NUL bytes", std::string("Subject: a\0b\n\nx\0y\n", 18), (enum message_parser_flags)0,
	  "0 TN @0 h14/16/2 b4/5/1\n" },
	{ "multipart without boundary",
	  "Mime-Version: 1.0\nContent-Type: multipart/mixed\n\n--b\nx\n",
	  (enum message_parser_flags)0,
	  "0 T @0 h49/52/3 b6/8/2\n" },
	{ "strict without Mime-Version",
	  "Content-Type: multipart/mixed; boundary=b\n\n--b\nx\n--b--\n",
	  MESSAGE_PARSER_FLAG_MIME_VERSION_STRICT,
	  "0 T @0 h43/45/2 b12/15/3\n" },
	{ "only the first Content-Type counts",
	  "Content-Type: text/plain\nContent-Type: multipart/mixed; boundary=b\n\n--b\n",
	  (enum message_parser_flags)0,
	  "0 TI @0 h68/71/3 b4/5/1\n" },
	{ "CR LF lines, the line end before a boundary is the multipart's",
	  "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\ntext\r\n--b\r\n"
	  "X: y\r\n\r\nsecond\r\n--b--\r\nepi\r\n",
	  (enum message_parser_flags)0,
	  "0 MI @0 h45/45/2 b46/46/9\n"
	  "0.1 TI @50 h2/2/1 b4/4/0\n"
	  "0.2 TI @63 h8/8/2 b6/6/0\n" },
	{ "boundary prefix matches, unclosed multipart ends at the end",
	  "Content-Type: multipart/mixed; boundary=b\n\npre\n--bXYZ\n\none\n",
	  (enum message_parser_flags)0,
	  "0 MI @0 h43/45/2 b16/20/4\n"
	  "0.1 TI @54 h1/2/1 b4/5/1\n" },
	{ "nested boundaries sharing a prefix",
	  "Content-Type: multipart/mixed; boundary=a\n\n--a\n"
	  "Content-Type: multipart/alternative; boundary=ab\n\n--ab\n\ninner\n--ab--\n"
	  "--a\n\nlast\n--a--\n",
	  (enum message_parser_flags)0,
	  "0 MI @0 h43/45/2 b89/100/11\n"
	  "0.1 MI @47 h50/52/2 b18/21/3\n"
	  "0.1.1 TI @102 h1/2/1 b5/5/0\n"
	  "0.2 TI @120 h1/2/1 b4/4/0\n" },
	{ "digest part without header is a message",
	  "Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: inner\n\nbody\n--d--\n",
	  (enum message_parser_flags)0,
	  "0 MDI @0 h44/46/2 b32/38/6\n"
	  "0.1 RI @48 h1/2/1 b20/22/2\n"
	  "0.1.1 T @49 h16/18/2 b4/4/0\n" },
	{ "message/rfc822",
	  "Content-Type: message/rfc822\n\nSubject: in\n\nx\n",
	  (enum message_parser_flags)0,
	  "0 RI @0 h30/32/2 b15/18/3\n"
	  "0.1 T @30 h13/15/2 b2/3/1\n" },
	{ "folded Content-Type, quoted boundary, strict with Mime-Version",
	  "Mime-Version: 1.0\nContent-Type: multipart/mixed;\n\tboundary=\"x y\"\n\n"
	  "--x y\n\np\n--x y--\n",
	  MESSAGE_PARSER_FLAG_MIME_VERSION_STRICT,
	  "0 MI @0 h66/70/4 b17/21/4\n"
	  "0.1 TI @72 h1/2/1 b1/1/0\n" },
	{ "boundary longer than the line wait",
	  "Content-Type: multipart/mixed; boundary=" + std::string(100, 'x') + "\n\n--" +
	  std::string(100, 'x') + "\n\nA\n--" + std::string(100, 'x') + "--\n",
	  (enum message_parser_flags)0,
	  "0 MI @0 h142/144/2 b211/215/4\n"
	  "0.1 TI @245 h1/2/1 b1/1/0\n" },
};

// Has no members of its own; it only ties the tests to a tree_case parameter.
class message_parser_tree : public ::testing::TestWithParam<tree_case> {};

TEST_P(message_parser_tree, every_source_gives_the_tree)
{
	const tree_case &c = GetParam();

	// The same tree is expected from each source, so the places where the input is cut must not
	// change positions or sizes.
	for (source_kind source : all_sources) {
		parse_output out = parse(c.input, source, c.flags);
		EXPECT_EQ(out.tree, c.tree) << "source " << source;
		EXPECT_EQ(out.deinit_ret, 0);
	}
}

INSTANTIATE_TEST_SUITE_P(cases, message_parser_tree, ::testing::ValuesIn(tree_cases),
	[](const ::testing::TestParamInfo<tree_case> &info) {
		// The index is used because the case names hold blanks and commas, which googletest does
		// not accept in test names.
		return "case" + std::to_string(info.index);
	});

// Lines longer than the stream buffer are decided with what fits.
TEST(message_parser, small_stream_buffer)
{
	// With a buffer of 40 neither the 41 characters of the Content-Type line nor the 102 dashes
	// fit. The boundary still has to be found in the first, and the second begins like a delimiter
	// but is not "--b".
	const std::string input =
		"Content-Type: multipart/mixed; boundary=b\n\n--b\n\n--" + std::string(100, '-') +
		"\n--b--\n";
	// The part starts at 43 + 4 = 47, and the 102 dashes are its whole body, since the line end
	// before "--b--" goes to the multipart.
	const char *tree =
		"0 MI @0 h43/45/2 b114/118/4\n"
		"0.1 TI @47 h1/2/1 b102/102/0\n";

	for (bool pause : { false, true }) {
		pool_t pool = pool_alloconly_create("test parts", 1024);
		struct istream *in = test_istream_onebyte_create(input, 40, pause);
		struct message_parser_ctx *parser =
			message_parser_init(pool, in, (enum message_header_parser_flags)0,
					    (enum message_parser_flags)0);
		struct message_block block;
		struct message_part *parts;

		while (message_parser_parse_next_block(parser, &block) >= 0) ;
		EXPECT_EQ(message_parser_deinit(&parser, &parts), 0);
		EXPECT_EQ(tree_text(parts), tree);
		i_stream_unref(&in);
		pool_unref(&pool);
	}
	// The memory source, which has the whole input at hand, has to give the same tree as the small
	// buffer.
	EXPECT_EQ(parse(input, SOURCE_MEMORY).tree, tree);
}

TEST(message_parser, blocks_of_a_multipart)
{
	// Entry 6 is the CR LF message with two parts.
	const std::string input = tree_cases[6].input;

	for (source_kind source : all_sources) {
		parse_output out = parse(input, source);
		// The root's body is made of the delimiters, the line ends before them and the text after
		// the last one. The bodies of the parts are therefore free of a trailing CR LF.
		EXPECT_EQ(out.bodies["0"], "--b\r\n" "\r\n--b\r\n" "\r\n--b--\r\nepi\r\n");
		EXPECT_EQ(out.bodies["0.1"], "text");
		EXPECT_EQ(out.bodies["0.2"], "second");
		EXPECT_EQ(out.headers["0"], "Content-Type,,|");
		EXPECT_EQ(out.headers["0.1"], ",|");
		EXPECT_EQ(out.headers["0.2"], "X,,|");
	}
}

TEST(message_parser, closing_delimiter_is_not_tested_again)
{
	// Entry 8 nests the boundary "ab" in "a". Delimiters match by prefix, so "--ab--" would also
	// fit the outer "--a".
	parse_output out = parse(tree_cases[8].input, SOURCE_MEMORY);

	// The "--" behind the closing "--ab" is handed out as the inner multipart's body. Taken for an
	// outer delimiter, it would have ended up in the root's body.
	EXPECT_EQ(out.bodies["0.1"], "--ab\n" "\n--ab" "--");
	EXPECT_EQ(out.bodies["0"], "--a\n" "\n--a" "\n" "\n--a" "--\n");
}

struct header_collect {
	std::string text;
	// Counted apart from the text, so a test can check for a single end of header.
	unsigned int end_count;
};

void header_callback(struct message_part *part, struct message_header_line *hdr,
		     void *context)
{
	header_collect *c = (header_collect *)context;

	// A NULL line marks the end of a part's header. It adds "|" without a path, and part is not
	// used then.
	if (hdr == NULL) {
		c->end_count++;
		c->text += "|";
	} else {
		c->text += part_path(part) + ":" + std::string(hdr->name, hdr->name_len) + ",";
	}
}

TEST(message_parser, parse_header_then_body)
{
	const std::string input = tree_cases[6].input;
	pool_t pool = pool_alloconly_create("test parts", 1024);
	struct istream *in = i_stream_create_from_data(input.data(), input.size());
	struct message_parser_ctx *parser =
		message_parser_init(pool, in, (enum message_header_parser_flags)0,
				    (enum message_parser_flags)0);
	struct message_size hdr_size;
	struct message_part *parts;
	header_collect c = { "", 0 };

	// This reads the root's header and nothing more: the log has one field, the empty line and the
	// end, and the stream stands at 45, where the body begins.
	message_parser_parse_header(parser, &hdr_size, header_callback, &c);
	EXPECT_EQ(c.text, "0:Content-Type,0:,|");
	EXPECT_EQ(hdr_size.physical_size, 45u);
	EXPECT_EQ(in->v_offset, 45u);

	// The log is cleared so that the next check sees only the headers found inside the body.
	c = { "", 0 };
	message_parser_parse_body(parser, header_callback, &c);
	EXPECT_EQ(c.text, "0.1:,|0.2:X,0.2:,|");
	EXPECT_EQ(message_parser_deinit(&parser, &parts), 0);
	// Parsing in two steps has to build the same tree as taking blocks one by one.
	EXPECT_EQ(tree_text(parts), tree_cases[6].tree);
	i_stream_unref(&in);
	pool_unref(&pool);
}

TEST(message_parser, header_ending_at_input_end)
{
	// There is neither a line end nor an empty line here. The end of the header is still reported
	// once, but no line with an empty name comes before it.
	const std::string input = "Subject: x";
	pool_t pool = pool_alloconly_create("test parts", 1024);
	struct istream *in = i_stream_create_from_data(input.data(), input.size());
	struct message_parser_ctx *parser =
		message_parser_init(pool, in, (enum message_header_parser_flags)0,
				    (enum message_parser_flags)0);
	struct message_size hdr_size;
	struct message_part *parts;
	header_collect c = { "", 0 };

	message_parser_parse_header(parser, &hdr_size, header_callback, &c);
	EXPECT_EQ(c.text, "0:Subject,|");
	EXPECT_EQ(c.end_count, 1u);
	EXPECT_EQ(hdr_size.physical_size, 10u);
	EXPECT_EQ(message_parser_deinit(&parser, &parts), 0);
	i_stream_unref(&in);
	pool_unref(&pool);
}

TEST(message_parser, stream_error_ends_with_complete_sizes)
{
	pool_t pool = pool_alloconly_create("test parts", 1024);
	// A directory can be opened for reading, but reading from it fails, which gives a stream error
	// without a special stream.
	int fd = open("/", O_RDONLY);
	ASSERT_NE(fd, -1);
	struct istream *in = i_stream_create_fd(fd, 0, true);
	struct message_parser_ctx *parser =
		message_parser_init(pool, in, (enum message_header_parser_flags)0,
				    (enum message_parser_flags)0);
	struct message_block block;
	struct message_part *parts;

	EXPECT_EQ(message_parser_parse_next_block(parser, &block), -1);
	EXPECT_NE(in->stream_errno, 0);
	// The error stays: a second call answers -1 again.
	EXPECT_EQ(message_parser_parse_next_block(parser, &block), -1);
	// A stream error is not a broken tree, so deinit still answers 0; the error itself is found in
	// stream_errno.
	EXPECT_EQ(message_parser_deinit(&parser, &parts), 0);
	// No flag is set and all sizes are 0. A message that is merely empty has the T flag instead.
	EXPECT_EQ(tree_text(parts), "0 - @0 h0/0/0 b0/0/0\n");
	i_stream_unref(&in);
	pool_unref(&pool);
}

// A tree parsed from one text, walked over another.
struct walk_output {
	parse_output out;
	int last_ret;
};

// Builds a tree from the first text, then starts a parser from that tree to read the second one.
// The result of its deinit tells whether they fit: 0 when the text agrees with the tree, -1 when
// it does not.
walk_output walk(const std::string &parsed, const std::string &walked, source_kind source,
		 enum message_parser_flags flags)
{
	// One pool holds the parts for both parsers, so it is released only after the walk and the
	// last use of the tree.
	pool_t pool = pool_alloconly_create("test parts", 1024);
	parse_output first = parse(parsed, SOURCE_MEMORY, (enum message_parser_flags)0, pool);
	struct istream *in = i_stream_create_from_data(parsed.data(), parsed.size());
	struct message_parser_ctx *parser =
		message_parser_init(pool, in, (enum message_header_parser_flags)0,
				    (enum message_parser_flags)0);
	struct message_part *parts, *walked_parts;
	walk_output w;

	collect_blocks(parser, first);
	(void)message_parser_deinit(&parser, &parts);
	i_stream_unref(&in);

	in = source_create(walked, source);
	parser = message_parser_init_from_parts(parts, in, (enum message_header_parser_flags)0,
						flags);
	collect_blocks(parser, w.out);
	w.out.deinit_ret = message_parser_deinit(&parser, &walked_parts);
	// Deinit has to give back the very parts it was started from, not a copy.
	EXPECT_EQ(walked_parts, parts);
	w.out.tree = tree_text(walked_parts);
	EXPECT_EQ(w.out.tree, tree_text(parts)) << "a walk changed the known tree";
	i_stream_unref(&in);
	pool_unref(&pool);
	return w;
}

TEST(message_parser, walk_known_tree)
{
	const std::string input = tree_cases[8].input;

	for (source_kind source : all_sources) {
		walk_output w = walk(input, input, source, (enum message_parser_flags)0);
		parse_output direct = parse(input, SOURCE_MEMORY);

		EXPECT_EQ(w.out.deinit_ret, 0);
		// A walk reports the headers of multiparts too, just as a fresh parse does.
		EXPECT_EQ(w.out.headers, direct.headers);
		// only leaf bodies are handed out
		EXPECT_EQ(w.out.bodies.size(), 2u);
		// "inner" and "last" are all that is left; the delimiters that a direct parse hands out as
		// multipart bodies do not appear.
		EXPECT_EQ(w.out.bodies["0.1.1"], "inner");
		EXPECT_EQ(w.out.bodies["0.2"], "last");
	}
}

TEST(message_parser, walk_skip_body_blocks)
{
	const std::string input = tree_cases[8].input;
	walk_output w = walk(input, input, SOURCE_MEMORY, MESSAGE_PARSER_FLAG_SKIP_BODY_BLOCK);

	EXPECT_EQ(w.out.deinit_ret, 0);
	EXPECT_TRUE(w.out.bodies.empty());
	// The flag drops the bodies but not the headers, even for the part that comes after a skipped
	// body.
	EXPECT_EQ(w.out.headers["0.2"], ",|");
}

TEST(message_parser, walk_over_a_changed_message_is_broken)
{
	const std::string input = tree_cases[8].input;
	std::string grown = input;
	// One more byte in front moves everything behind it away from the positions stored in the
	// tree.
	grown.insert(0, "X");
	// The input is 132 bytes long, so the shortened text ends at 120, exactly where the tree has
	// the start of part 0.2.
	const std::string truncated = input.substr(0, input.size() - 12);

	for (const std::string &changed : { grown, truncated }) {
		for (source_kind source : all_sources) {
			walk_output w = walk(input, changed, source, (enum message_parser_flags)0);
			EXPECT_EQ(w.out.deinit_ret, -1);
		}
	}
}

TEST(message_parser, non_blocking_source_answers_zero)
{
	const std::string input = tree_cases[6].input;
	pool_t pool = pool_alloconly_create("test parts", 1024);
	struct istream *in = test_istream_onebyte_create(input, 0, true);
	struct message_parser_ctx *parser =
		message_parser_init(pool, in, (enum message_header_parser_flags)0,
				    (enum message_parser_flags)0);
	struct message_block block;
	struct message_part *parts;
	unsigned int zeros = 0;
	int ret;

	// The count of 0 answers shows that the pauses reached the caller; the tree below shows that
	// nothing was lost by calling again.
	while ((ret = message_parser_parse_next_block(parser, &block)) >= 0) {
		if (ret == 0)
			zeros++;
	}
	EXPECT_GT(zeros, 0u);
	EXPECT_EQ(message_parser_deinit(&parser, &parts), 0);
	EXPECT_EQ(tree_text(parts), tree_cases[6].tree);
	i_stream_unref(&in);
	pool_unref(&pool);
}

// Parts counted without recursion; the whole input must be accounted for.
unsigned int count_parts(const std::string &input)
{
	// The parts live in this pool until the count is done.
	pool_t pool = pool_alloconly_create("test parts", 1024);
	struct istream *in = i_stream_create_from_data(input.data(), input.size());
	struct message_parser_ctx *parser =
		message_parser_init(pool, in, (enum message_header_parser_flags)0,
				    (enum message_parser_flags)0);
	struct message_block block;
	struct message_part *parts;
	unsigned int count = 0;

	while (message_parser_parse_next_block(parser, &block) > 0) ;
	EXPECT_EQ(message_parser_deinit(&parser, &parts), 0);
	EXPECT_EQ(parts->header_size.physical_size + parts->body_size.physical_size,
		  input.size());
	// Goes down to the first child where there is one, otherwise on to the next sibling.
	for (const struct message_part *part = parts; part != NULL; ) {
		count++;
		if (part->children != NULL) {
			part = part->children;
			continue;
		}
		// At the last sibling it climbs until an ancestor has a next part. Climbing past the root
		// gives NULL and ends the outer loop.
		while (part != NULL && part->next == NULL)
			part = part->parent;
		if (part != NULL)
			part = part->next;
	}
	i_stream_unref(&in);
	pool_unref(&pool);
	return count;
}

TEST(message_parser, many_parts_and_deep_nesting)
{
	// A wide tree: 100000 parts below one multipart that is never closed, so the count is 100001
	// with the root.
	std::string wide = "Content-Type: multipart/mixed; boundary=b\n\n";
	for (unsigned int i = 0; i < 100000; i++)
		wide += "--b\n\nx\n";
	EXPECT_EQ(count_parts(wide), 100001u);

	// A deep tree: each header opens a message inside the one before. The 100000 headers give as
	// many parts, and the final "x" is the innermost one, which makes 100001.
	std::string deep;
	for (unsigned int i = 0; i < 100000; i++)
		deep += "Content-Type: message/rfc822\n\n";
	deep += "x";
	EXPECT_EQ(count_parts(deep), 100001u);
}

} // namespace
