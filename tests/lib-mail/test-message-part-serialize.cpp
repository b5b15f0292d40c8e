// Tests of part-tree serialization: round trips, damaged data rejected, and deep nesting
// handled without recursion.
#include "lib.h"
#include "buffer.h"
#include "istream.h"
#include "message-parser.h"
#include "message-part-serialize.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks that a tree of message parts survives being written to bytes and read back, and that
// malformed bytes give a specific error. Trees come from parsing small messages or are built by
// hand, and damaged inputs are assembled field by field. Both sides of a comparison are flattened
// to text, so a failure shows which number differs. The fixture's pool holds the trees and buffers
// until the test ends, which is why the helpers free neither.
const std::string nested_message =
	"Content-Type: multipart/mixed; boundary=a\n\n--a\n"
	"Content-Type: multipart/digest; boundary=ab\n\n--ab\n\nSubject: s\n\ninner\n--ab--\n"
	"--a\nContent-Type: text/plain\n\nlast\n--a--\n";

class part_serialize : public ::testing::Test {
protected:
	pool_t pool;

	void SetUp() override { pool = pool_alloconly_create("test parts", 1024); }
	void TearDown() override { pool_unref(&pool); }

	// The parts are allocated from the fixture's pool, so the returned tree stays usable after the
	// parser and the stream are gone. The blocks themselves are discarded, because parsing to the
	// end is what completes the sizes in the tree.
	struct message_part *parse(const std::string &input)
	{
		struct istream *in = i_stream_create_from_data(input.data(), input.size());
		struct message_parser_ctx *parser =
			message_parser_init(pool, in, (enum message_header_parser_flags)0,
					    (enum message_parser_flags)0);
		struct message_block block;
		struct message_part *parts;

		while (message_parser_parse_next_block(parser, &block) > 0) ;
		EXPECT_EQ(message_parser_deinit(&parser, &parts), 0);
		i_stream_unref(&in);
		return parts;
	}

	std::string serialize(const struct message_part *parts)
	{
		// The buffer lives in the pool and is left for TearDown, while the result is copied into a
		// string that tests can cut or extend.
		buffer_t *buf = buffer_create_dynamic(pool, 256);

		message_part_serialize(parts, buf);
		return std::string((const char *)buf->data, buf->used);
	}

	// NULL result as "error: <text>".
	std::string deserialize_text(const std::string &data);
};

// Depth first; header lines are not stored, body lines only for text and
// message/rfc822 parts.
std::string stored_text(const struct message_part *part, bool as_stored)
{
	std::string text;

	for (; part != NULL; part = part->next) {
		// With as_stored the fields that the format drops are printed as 0, which is what a reader
		// should leave there. Without it nothing is masked, so a restored part with a stray line
		// count shows up as a difference.
		bool lines = !as_stored || (part->flags & (MESSAGE_PART_FLAG_TEXT |
							   MESSAGE_PART_FLAG_MESSAGE_RFC822)) != 0;
		text += std::to_string(part->flags) + " @" + std::to_string(part->physical_pos) +
			" h" + std::to_string(part->header_size.physical_size) + "/" +
			std::to_string(part->header_size.virtual_size) + "/" +
			std::to_string(as_stored ? 0 : part->header_size.lines) +
			" b" + std::to_string(part->body_size.physical_size) + "/" +
			std::to_string(part->body_size.virtual_size) + "/" +
			std::to_string(lines ? part->body_size.lines : 0) + " (";
		text += stored_text(part->children, as_stored) + ")";
	}
	return text;
}

// Success gives the unmasked text of the tree, so callers tell the outcomes apart by the "error: "
// prefix. The parent pointers don't appear in that text and are checked separately here, for the
// root's direct children.
std::string part_serialize::deserialize_text(const std::string &data)
{
	const char *error = NULL;
	struct message_part *parts =
		message_part_deserialize(pool, data.data(), data.size(), &error);

	if (parts == NULL)
		return std::string("error: ") + (error == NULL ? "(none)" : error);
	for (const struct message_part *child = parts->children; child != NULL; child = child->next)
		EXPECT_EQ(child->parent, parts);
	return stored_text(parts, false);
}

TEST_F(part_serialize, round_trip)
{
	// The inputs cover a lone text part, a digest inside a multipart whose boundary "ab" begins
	// with the outer boundary "a", and a message/rfc822 part that holds a multipart.
	const std::string inputs[] = {
		"Subject: plain\n\nbody\n",
		nested_message,
		"Content-Type: message/rfc822\n\nContent-Type: multipart/mixed; boundary=x\n\n"
		"--x\n\na\n--x\n\nb\n--x--\n",
	};

	for (const std::string &input : inputs) {
		struct message_part *parts = parse(input);

		EXPECT_EQ(deserialize_text(serialize(parts)), stored_text(parts, true));
	}
}

// Little builders for hand-made serialized trees.
void put32(std::string &s, uint32_t v) { s.append((const char *)&v, sizeof(v)); }
// Values are appended as their raw bytes in host byte order and without padding.
void put64(std::string &s, uint64_t v) { s.append((const char *)&v, sizeof(v)); }

// flags, [pos], four sizes, [lines], [children]
std::string part_bytes(uint32_t flags, bool root, uint64_t pos, uint64_t hdr_phys,
		       uint64_t hdr_virt, uint64_t body_phys, uint64_t body_virt,
		       uint32_t lines, int children)
{
	// Optional fields depend on the arguments: the root has no position, the line count follows
	// the flags, and a negative children value leaves the count out, as for text leaves. Passing 0
	// still writes a count, which the childless message/rfc822 case needs.
	std::string s;

	put32(s, flags);
	if (!root)
		put64(s, pos);
	put64(s, hdr_phys);
	put64(s, hdr_virt);
	put64(s, body_phys);
	put64(s, body_virt);
	if ((flags & (MESSAGE_PART_FLAG_TEXT | MESSAGE_PART_FLAG_MESSAGE_RFC822)) != 0)
		put32(s, lines);
	if (children >= 0)
		put32(s, (uint32_t)children);
	return s;
}

const uint32_t MP = MESSAGE_PART_FLAG_MULTIPART;
const uint32_t RFC = MESSAGE_PART_FLAG_MESSAGE_RFC822;
const uint32_t TXT = MESSAGE_PART_FLAG_TEXT;

struct damaged_case {
	const char *name;
	std::string data;
	const char *error;
};

TEST_F(part_serialize, damaged_data)
{
	const std::string good = serialize(parse(nested_message));
	// Positions are checked against a running offset. A root with a header of 10 and a body of 20
	// ends at 30, so a child at 10 with sizes 5 and 16 reaches 31 and is rejected. Of the
	// overlapping siblings, the first ends at 10 + 5 + 20 = 35, but the second claims to start at
	// 20. In the wrapping case, UINT64_MAX - 5 plus 15 comes out as 9, which would pass a plain
	// end comparison.
	const damaged_case cases[] = {
		{ "one extra byte", good + "x", "Too much data" },
		{ "one byte short", good.substr(0, good.size() - 1), "Not enough data" },
		{ "empty", "", "Not enough data" },
		{ "child before its parent's body",
		  part_bytes(MP, true, 0, 10, 10, 100, 100, 0, 1) +
		  part_bytes(TXT, false, 9, 1, 1, 1, 1, 0, -1),
		  "physical_pos less than expected" },
		{ "header virtual size too small",
		  part_bytes(TXT, true, 0, 10, 9, 0, 0, 0, -1), "header_size.virtual_size too small" },
		{ "body virtual size too small",
		  part_bytes(TXT, true, 0, 10, 10, 5, 4, 0, -1), "body_size.virtual_size too small" },
		{ "child past its parent's end",
		  part_bytes(MP, true, 0, 10, 10, 20, 20, 0, 1) +
		  part_bytes(TXT, false, 10, 5, 5, 16, 16, 0, -1),
		  "child part location exceeds our size" },
		{ "message/rfc822 without child",
		  part_bytes(RFC, true, 0, 10, 10, 20, 20, 0, 0), "message/rfc822 part has no children" },
		{ "message/rfc822 with two children",
		  part_bytes(RFC, true, 0, 10, 10, 20, 20, 0, 2) +
		  part_bytes(TXT, false, 10, 1, 1, 1, 1, 0, -1) +
		  part_bytes(TXT, false, 12, 1, 1, 1, 1, 0, -1),
		  "message/rfc822 part has multiple children" },
		{ "overlapping sibling leaves",
		  part_bytes(MP, true, 0, 10, 10, 100, 100, 0, 2) +
		  part_bytes(TXT, false, 10, 5, 5, 20, 20, 0, -1) +
		  part_bytes(TXT, false, 20, 5, 5, 20, 20, 0, -1),
		  "physical_pos less than expected" },
		{ "position and sizes wrapping around",
		  part_bytes(MP, true, 0, 10, 10, 100, 100, 0, 1) +
		  part_bytes(TXT, false, UINT64_MAX - 5, 5, 5, 10, 10, 0, -1),
		  "part size overflows" },
		{ "child count beyond the data left",
		  part_bytes(MP, true, 0, 10, 10, 100, 100, 0, 0x7fffffff) +
		  part_bytes(TXT, false, 10, 1, 1, 1, 1, 0, -1),
		  "Not enough data" },
	};

	// The undamaged bytes must load first, otherwise the failing cuts below would prove nothing.
	ASSERT_NE(deserialize_text(good).substr(0, 6), "error:");
	for (const damaged_case &c : cases)
		EXPECT_EQ(deserialize_text(c.data), std::string("error: ") + c.error) << c.name;

	// every cut is caught
	for (size_t len = 0; len < good.size(); len++)
		EXPECT_EQ(deserialize_text(good.substr(0, len)).substr(0, 6), "error:") << len;
}

TEST_F(part_serialize, deep_nesting_without_recursion)
{
	const unsigned int depth = 200000;
	struct message_part *root = NULL, *parent = NULL;

	for (unsigned int i = 0; i <= depth; i++) {
		struct message_part *part = p_new(pool, struct message_part, 1);

		part->parent = parent;
		// Part i starts at i, has a one-byte header and a body of depth - i, so each part ends at
		// depth + 1 and its child begins exactly where its own body does. The innermost part is a
		// text leaf with an empty body.
		part->physical_pos = i;
		part->header_size.physical_size = part->header_size.virtual_size = 1;
		part->body_size.physical_size = part->body_size.virtual_size = depth - i;
		part->flags = (enum message_part_flags)(i < depth ? RFC : TXT);
		if (parent == NULL)
			root = part;
		else
			parent->children = part;
		parent = part;
	}

	std::string data = serialize(root);
	const char *error = NULL;
	struct message_part *parts = message_part_deserialize(pool, data.data(), data.size(), &error);
	ASSERT_NE(parts, nullptr) << error;

	unsigned int count = 0;
	// Following the children in a loop keeps the test itself off the stack; stored_text would
	// recurse once per level here.
	for (const struct message_part *part = parts; part != NULL; part = part->children) {
		EXPECT_EQ(part->physical_pos, count);
		count++;
	}
	EXPECT_EQ(count, depth + 1);
}

} // namespace
