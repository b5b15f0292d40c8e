// Tests of the newline converters against a reference conversion, over any chunking,
// buffer size and pause, plus a CR LF pair split by a full buffer and seeking.
#include "lib.h"
#include "istream-private.h"
#include "istream-crlf.h"

#include "istream-fixture.h"

namespace {

// Both converters share this signature, which lets the table below name either one.
typedef struct istream *create_func_t(struct istream *input);

// Reads the converter over an input that delivers the parts one per read.
std::string convert(create_func_t *create, const std::vector<std::string> &reads)
{
	std::string all;
	std::vector<size_t> sizes;
	for (const std::string &part : reads) {
		all += part;
		sizes.push_back(part.size());
	}
	test_istream_settings set = test_settings(0);
	// The settings point into the vector, so it is filled completely first and has to stay
	// unchanged until the reads are done.
	set.chunk_list = sizes.data();
	set.chunk_count = sizes.size();
	struct istream *input = test_istream_create(all, set);
	struct istream *stream = create(input);
	read_result res = read_all(stream);
	EXPECT_EQ(res.stream_errno, 0);
	// every part was read on its own
	EXPECT_GE(test_istream_read_count(input), reads.size());
	i_stream_unref(&stream);
	i_stream_unref(&input);
	return res.data;
}

// One conversion: the parts the input delivers, one per read, and the bytes expected from the
// converter over the whole of them.
struct convert_case {
	const char *name;
	create_func_t *create;
	std::vector<std::string> reads;
	std::string expected;
};

// A CR at the end of a read cannot be judged until the next byte is known. With "\r", "\r", "\n",
// "x" the second CR shows that the first stood alone, so the first is given out; the LF then drops
// the second, leaving "\r\nx". A CR that ends the input is dropped too, as in the first case.
const convert_case convert_cases[] = {
	{ "lf_pairs_and_lone_crs", i_stream_create_lf, { "a\r\nb\rc\r" }, "a\nb\rc" },
	{ "lf_pair_split_between_reads", i_stream_create_lf, { "a\r", "\nb" }, "a\nb" },
	{ "lf_lone_cr_before_a_read_end", i_stream_create_lf, { "a\r", "b" }, "a\rb" },
	{ "lf_held_cr_alone", i_stream_create_lf, { "\r", "\r", "\n", "x" }, "\r\nx" },
	{ "lf_keeps_lone_lf", i_stream_create_lf, { "a\nb\n" }, "a\nb\n" },
	{ "crlf_lone_lfs", i_stream_create_crlf, { "a\nb\r\nc" }, "a\r\nb\r\nc" },
	{ "crlf_cr_at_a_read_end", i_stream_create_crlf, { "a\r", "\nb", "\n" }, "a\r\nb\r\n" },
	{ "crlf_leading_lf", i_stream_create_crlf, { "\n\n" }, "\r\n\r\n" },
	{ "crlf_lone_cr_kept", i_stream_create_crlf, { "a\rb" }, "a\rb" },
};

class Convert : public ::testing::TestWithParam<size_t> {};

TEST_P(Convert, GivesTheConvertedBytes)
{
	const convert_case &c = convert_cases[GetParam()];

	EXPECT_EQ(convert(c.create, c.reads), c.expected);
}

// The case names become part of the test names, so they have to be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Convert, ::testing::Range((size_t)0, N_ELEMENTS(convert_cases)),
	[](const ::testing::TestParamInfo<size_t> &info) {
		return std::string(convert_cases[info.param].name); });

// Straightforward conversions to compare the streams with.
std::string reference_lf(const std::string &in)
{
	std::string out;
	for (size_t i = 0; i < in.size(); i++) {
		// The look ahead is into the input and not the output, so "\r\r\n" keeps its first CR and
		// loses its second.
		if (in[i] == '\r' && (i + 1 == in.size() || in[i + 1] == '\n'))
			continue;
		out += in[i];
	}
	return out;
}

std::string reference_crlf(const std::string &in)
{
	std::string out;
	for (size_t i = 0; i < in.size(); i++) {
		// The byte before is taken from the input, so in "\n\n" each LF gets a CR of its own,
		// giving "\r\n\r\n".
		if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r'))
			out += '\r';
		out += in[i];
	}
	return out;
}

// Bytes drawn mostly from CR, LF and a letter, so that pairs meet every
// read and buffer boundary.
std::string newline_soup(size_t size)
{
	std::string s = make_bytes(size, 3);
	for (char &c : s)
		c = "\r\n\nab"[(unsigned char)c % 5];
	return s;
}

TEST(CrlfChunking, AnyChunkingAndBufferSizeGivesTheSameBytes)
{
	std::string in = newline_soup(20000);
	// Chunks of one byte split each pair between reads, and limits of 2 and 3 bytes make the
	// converter's buffer fill up in the middle of pairs. Pauses add reads that return 0, during
	// which a held CR must not be lost.
	for (size_t chunk : { (size_t)1, (size_t)2, (size_t)3, (size_t)4096, (size_t)0 }) {
		for (size_t max : { (size_t)2, (size_t)3, (size_t)0 }) {
			for (bool pause : { false, true }) {
				for (bool crlf : { false, true }) {
					test_istream_settings set = test_settings(chunk, pause);
					struct istream *input = test_istream_create(in, set);
					struct istream *stream = crlf ? i_stream_create_crlf(input) :
						i_stream_create_lf(input);
					// The limit is set before the first read, so it holds for the whole
					// conversion.
					i_stream_set_max_buffer_size(stream, max);
					read_result res = read_all(stream);
					EXPECT_TRUE(res.data == (crlf ? reference_crlf(in) : reference_lf(in)))
						<< "chunk " << chunk << " max " << max << " pause " << pause
						<< " crlf " << crlf;
					EXPECT_EQ(res.stream_errno, 0);
					i_stream_unref(&stream);
					i_stream_unref(&input);
				}
			}
		}
	}
}

TEST(Crlf, InsertedCrFillingTheBufferLeavesTheLfForLater)
{
	struct istream *input = test_istream_create("a\n", test_settings(0));
	struct istream *stream = i_stream_create_crlf(input);
	// The output is "a\r\n", three bytes for a buffer of two, so the inserted CR takes the last
	// place.
	i_stream_set_max_buffer_size(stream, 2);

	EXPECT_EQ(i_stream_read(stream), 2);
	EXPECT_EQ(unread_data(stream), "a\r");
	EXPECT_EQ(i_stream_read(stream), -2);
	i_stream_skip(stream, 2);
	// Exactly one byte follows. The converter has to remember that the CR for this LF was already
	// given out, or it would insert another.
	EXPECT_EQ(i_stream_read(stream), 1);
	EXPECT_EQ(unread_data(stream), "\n");
	i_stream_skip(stream, 1);
	EXPECT_EQ(i_stream_read(stream), -1);
	i_stream_unref(&stream);
	i_stream_unref(&input);
}

TEST(Crlf, ForwardSeekConvertsOnTheWay)
{
	// Chunks of two bytes make the seek go through several reads before it reaches its offset,
	// which counts converted bytes.
	struct istream *input = test_istream_create("ab\ncd\nef\n", test_settings(2));
	struct istream *stream = i_stream_create_crlf(input);

	// "ab\r\ncd\r\nef\r\n": offset 6 is the CR before the second LF
	i_stream_seek(stream, 6);
	EXPECT_EQ(stream->v_offset, 6U);
	EXPECT_EQ(read_all(stream).data, "\r\nef\r\n");

	// beyond the end the position stops at the end
	i_stream_seek(stream, 100);
	EXPECT_EQ(stream->stream_errno, ESPIPE);
	// The nine input bytes gain three CRs, so the converted end is at 12.
	EXPECT_EQ(stream->v_offset, 12U);
	i_stream_unref(&stream);
	i_stream_unref(&input);
}

TEST(Crlf, BackwardSeekIsFatal)
{
	struct istream *input = test_istream_create("ab\ncd\n", test_settings(0));
	struct istream *stream = i_stream_create_lf(input);

	ASSERT_GT(i_stream_read(stream), 0);
	i_stream_skip(stream, 3);
	// The fatal exit happens in the child process that EXPECT_EXIT starts, so the streams in this
	// process remain and are released below.
	EXPECT_EXIT(i_stream_seek(stream, 1), ::testing::ExitedWithCode(FATAL_DEFAULT),
		    "Fatal: crlf-istream: seeking unsupported currently");
	i_stream_unref(&stream);
	i_stream_unref(&input);
}

TEST(Crlf, FlagsStatAndBufferLimitComeFromTheInput)
{
	test_istream_settings set = test_settings(0, true);
	set.seekable = true;
	set.max_buffer_size = 777;
	struct istream *input = test_istream_create("abc\n", set);
	struct istream *stream = i_stream_create_lf(input);

	EXPECT_FALSE(stream->blocking);
	// The input is seekable here, but the converter does not pass that on.
	EXPECT_FALSE(stream->seekable);
	EXPECT_EQ(stream->real_stream->max_buffer_size, 777U);
	// sizes are the unconverted ones
	EXPECT_EQ(i_stream_stat(stream, true)->st_size, 4);
	// The limit was copied from the input at creation. Later changes are passed down to it.
	i_stream_set_max_buffer_size(stream, 99);
	EXPECT_EQ(input->real_stream->max_buffer_size, 99U);
	i_stream_unref(&stream);
	i_stream_unref(&input);
}

}
