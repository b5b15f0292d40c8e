// Tests of message size counting: header and body sizes with their line counts, and adding
// sizes together.
#include "lib.h"
#include "istream.h"
#include "message-size.h"

#include "istream-onebyte-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Counts the sizes of headers and bodies held in short strings and compares them with expected
// figures. The virtual size is the physical size plus one for each LF without a CR before it:
// "a\nb\nc" has 5 bytes and two bare LFs, so 7. Each input is read from memory and again one byte
// at a time, so a CR and its LF also arrive in separate reads. Results are compared as text, which
// shows all the numbers in one failure.
struct size_case {
	std::string input;
	// physical, virtual, lines
	uint64_t physical, virtual_size;
	unsigned int lines;
	bool has_nuls;
};

std::string describe(const struct message_size &size, bool has_nuls)
{
	return std::to_string(size.physical_size) + "/" + std::to_string(size.virtual_size) +
		"/" + std::to_string(size.lines) + (has_nuls ? " nuls" : "");
}

std::string expected(const size_case &c)
{
	return std::to_string(c.physical) + "/" + std::to_string(c.virtual_size) + "/" +
		std::to_string(c.lines) + (c.has_nuls ? " nuls" : "");
}

struct istream *create(const std::string &input, bool onebyte)
{
	return onebyte ? test_istream_onebyte_create(input) :
		i_stream_create_from_data(input.data(), input.size());
}

TEST(message_size, header_size)
{
	const size_case cases[] = {
		{ "a: b\n\nbody", 6, 8, 2, false },
		{ "\nbody", 1, 2, 1, false },
		{ "\r\nbody", 2, 2, 1, false },
		{ "a: b\r\n\r\nx", 8, 8, 2, false },
		{ "a: b\n\r\nx", 7, 8, 2, false },
		// a CR before the CR LF does not make an empty line
		{ "a: b\r\r\nc\n\nx", 10, 12, 3, false },
		{ "a: b\nc: d", 9, 10, 1, false },
		{ "", 0, 0, 0, false },
		{ std::string("a\0: b\n\nx", 8), 7, 9, 2, true },
	};

	for (const size_case &c : cases) {
		for (bool onebyte : { false, true }) {
			struct istream *in = create(c.input, onebyte);
			struct message_size size;
			// Starting from the opposite of the expected value makes the test fail if the call
			// leaves the flag unset.
			bool has_nuls = !c.has_nuls;

			message_get_header_size(in, &size, &has_nuls);
			EXPECT_EQ(describe(size, has_nuls), expected(c)) << c.input;
			// Counting must stop right behind the empty line, leaving the stream at the first body
			// byte.
			EXPECT_EQ(in->v_offset, c.physical) << c.input;
			i_stream_unref(&in);
		}
	}
}

TEST(message_size, body_size)
{
	const size_case cases[] = {
		// an LF at the very start counts as a line without CR
		{ "\nx\r\ny\n", 6, 8, 3, false },
		{ "a\r\nb\r\n", 6, 6, 2, false },
		{ "a\nb\nc", 5, 7, 2, false },
		{ "", 0, 0, 0, false },
		{ std::string("a\0b", 3), 3, 3, 0, true },
	};

	for (const size_case &c : cases) {
		for (bool onebyte : { false, true }) {
			struct istream *in = create(c.input, onebyte);
			struct message_size size;
			bool has_nuls = !c.has_nuls;

			message_get_body_size(in, &size, &has_nuls);
			EXPECT_EQ(describe(size, has_nuls), expected(c)) << c.input;
			// Unlike the header count, the body count has to consume the whole stream.
			EXPECT_FALSE(i_stream_have_bytes_left(in));
			i_stream_unref(&in);
		}
	}
}

TEST(message_size, add)
{
	struct message_size dest = { 10, 12, 2 };
	const struct message_size src = { 5, 7, 2 };

	message_size_add(&dest, &src);
	EXPECT_EQ(describe(dest, false), "15/19/4");
}

} // namespace
