// Tests of concatenated streams: inputs read in order, unread tails carried once, seeks
// that find the right input, full buffers, flags and size lookups that fail.
#include "lib.h"
#include "istream-private.h"
#include "istream-concat.h"

#include "istream-fixture.h"

#include <initializer_list>

namespace {

// A concatenation over test streams, holding the only references to them.
struct istream *concat_of(std::initializer_list<std::string> parts,
			  const test_istream_settings &set)
{
	std::vector<struct istream *> in;
	for (const std::string &part : parts)
		in.push_back(test_istream_create(part, set));
	// The array ends with NULL instead of carrying a count, so the release loop below has to step
	// over this last entry.
	in.push_back(NULL);
	struct istream *stream = i_stream_create_concat(in.data());
	// The concatenation keeps its own references, so dropping these leaves the inputs to live just
	// as long as it does.
	for (struct istream *input : in) {
		if (input != NULL)
			i_stream_unref(&input);
	}
	return stream;
}

// With chunk size 0 one read can return a whole small input, which the tests below count on when
// they expect "ab" from a single read.
test_istream_settings seekable_settings(size_t chunk_size = 0)
{
	test_istream_settings set = test_settings(chunk_size);
	set.seekable = true;
	return set;
}

TEST(Concat, TwoInputsReadInOrder)
{
	struct istream *stream = concat_of({ "ab", "cd" }, seekable_settings());

	read_result res = read_all(stream);
	EXPECT_EQ(res.data, "abcd");
	EXPECT_EQ(res.stream_errno, 0);
	EXPECT_EQ(i_stream_stat(stream, true)->st_size, 4);
	i_stream_unref(&stream);
}

TEST(Concat, UnreadTailOfAnInputIsCarriedOnce)
{
	struct istream *stream = concat_of({ "ab", "cd" }, seekable_settings());

	ASSERT_EQ(i_stream_read(stream), 2);
	// Only "a" is consumed, so "b" must move along when the stream goes over to the second input.
	i_stream_skip(stream, 1);
	// the first input ends while "b" is unread
	ASSERT_EQ(i_stream_read(stream), 2);
	// The read returned 2, for the new bytes "cd" alone, although three bytes are now unread.
	// Counting the carried "b" again would put the offset checked below at 5 instead of 1 + 3 = 4.
	EXPECT_EQ(unread_data(stream), "bcd");
	i_stream_skip(stream, 3);
	EXPECT_EQ(i_stream_read(stream), -1);
	EXPECT_EQ(stream->v_offset, 4U);
	i_stream_unref(&stream);
}

TEST(Concat, SeekFindsTheInputHoldingTheOffset)
{
	// The inputs start at offsets 0, 2, 2 and 4 and the total is 7. The empty one shares its start
	// with "cd", so offset 2 fits the end of "ab", the empty input and the start of "cd".
	struct istream *stream = concat_of({ "ab", "", "cd", "efg" }, seekable_settings());

	i_stream_seek(stream, 3);
	ASSERT_GT(i_stream_read(stream), 0);
	EXPECT_EQ(unread_data(stream), "d");
	// the end of an input is the start of the next
	i_stream_seek(stream, 2);
	// The read has to pass the inputs that have nothing left at offset 2 and give data at once,
	// without reporting an end in between.
	ASSERT_GT(i_stream_read(stream), 0);
	EXPECT_EQ(unread_data(stream), "cd");
	i_stream_seek(stream, 0);
	EXPECT_EQ(read_all(stream).data, "abcdefg");
	// at or beyond the total size there is nothing
	i_stream_seek(stream, 7);
	EXPECT_EQ(i_stream_read(stream), -1);
	EXPECT_EQ(stream->stream_errno, 0);
	i_stream_seek(stream, 100);
	EXPECT_EQ(i_stream_read(stream), -1);
	EXPECT_TRUE(stream->eof);
	EXPECT_EQ(stream->stream_errno, 0);
	// Seeking back after the end must clear that state. Offset 5 is the second byte of "efg",
	// which starts at 4.
	i_stream_seek(stream, 5);
	EXPECT_EQ(read_all(stream).data, "fg");
	i_stream_unref(&stream);
}

// Consuming in odd amounts keeps carrying bytes across input ends; the
// result must still be every byte once, in order.
TEST(Concat, RandomConsumptionAcrossManySmallInputs)
{
	std::string content = make_bytes(30000);
	for (size_t chunk : { (size_t)1, (size_t)7, (size_t)0 }) {
		std::vector<struct istream *> in;
		// Input lengths run 1, 4, 13, 40, 121, 364, 92 and so on, staying between 1 and 1001, so
		// the loop always advances. The last piece is cut short by substr at the end of the
		// content.
		for (size_t pos = 0, len = 1; pos < content.size(); pos += len, len = len * 3 % 1001 + 1)
			in.push_back(test_istream_create(content.substr(pos, len), test_settings(chunk)));
		in.push_back(NULL);
		struct istream *stream = i_stream_create_concat(in.data());
		for (struct istream *input : in) {
			if (input != NULL)
				i_stream_unref(&input);
		}

		std::string out;
		unsigned int seed = 7;
		ssize_t ret;
		size_t size;
		while ((ret = i_stream_read(stream)) != -1) {
			const unsigned char *data = i_stream_get_data(stream, &size);
			seed = seed * 1103515245 + 12345;
			// On -2 the whole buffer is taken to make room. Otherwise the amount is anything from
			// 0 to all of it, so tails of different lengths are left to carry over. The fixed seed
			// makes a failure repeatable.
			size_t n = ret == -2 ? size : (seed >> 16) % (size + 1);
			out.append((const char *)data, n);
			i_stream_skip(stream, n);
		}
		// The end can be reported while earlier bytes are still unread, so these are added after
		// the loop.
		out += unread_data(stream);
		EXPECT_EQ(out.size(), content.size()) << "chunk " << chunk;
		EXPECT_TRUE(out == content) << "chunk " << chunk;
		i_stream_unref(&stream);
	}
}

TEST(Concat, CarriedBytesFillingTheBufferGiveMinusTwo)
{
	std::string first(5000, 'x');
	struct istream *stream = concat_of({ first, "yz" }, seekable_settings());

	EXPECT_EQ(stream->real_stream->max_buffer_size, 4096U);
	ssize_t ret;
	while ((ret = i_stream_read(stream)) > 0) ;
	// All 5000 bytes are still unread, which is over the 4096 limit, so the stream reports a full
	// buffer and not the end: "yz" has yet to come.
	EXPECT_EQ(ret, -2);
	EXPECT_EQ(unread_data(stream), first);
	// This leaves 4000 unread bytes, under the limit again, so reading can go on into the second
	// input.
	i_stream_skip(stream, 1000);
	EXPECT_EQ(read_all(stream).data, std::string(4000, 'x') + "yz");
	i_stream_unref(&stream);
}

// The first input is blocking and seekable and the second is neither, which is enough to make the
// concatenation neither.
TEST(Concat, FlagsFollowTheInputs)
{
	struct istream *in[] = {
		test_istream_create("a", seekable_settings()),
		test_istream_create("b", test_settings(0, true)), NULL };
	in[0]->real_stream->max_buffer_size = 10000;
	struct istream *stream = i_stream_create_concat(in);

	EXPECT_FALSE(stream->blocking);
	EXPECT_FALSE(stream->seekable);
	EXPECT_EQ(i_stream_get_fd(stream), -1);
	// The larger limit was set on the first input only, before the concatenation was made, and is
	// taken from there. A later change goes the other way, down to both inputs.
	EXPECT_EQ(stream->real_stream->max_buffer_size, 10000U);
	i_stream_set_max_buffer_size(stream, 555);
	EXPECT_EQ(in[0]->real_stream->max_buffer_size, 555U);
	EXPECT_EQ(in[1]->real_stream->max_buffer_size, 555U);
	EXPECT_EQ(read_all(stream).data, "ab");
	i_stream_unref(&stream);
	// the inputs outlive the concatenation, closed
	EXPECT_TRUE(in[0]->closed);
	EXPECT_TRUE(in[1]->closed);
	i_stream_unref(&in[0]);
	i_stream_unref(&in[1]);
}

// The input stands at offset 4 when it is handed over, yet the result starts with "0".
TEST(Concat, FirstInputIsSoughtToItsStart)
{
	struct istream *input = test_istream_create("0123456789", seekable_settings());
	i_stream_seek(input, 4);
	struct istream *in[] = { input, NULL };
	struct istream *stream = i_stream_create_concat(in);

	EXPECT_EQ(read_all(stream).data, "0123456789");
	i_stream_unref(&stream);
	i_stream_unref(&input);
}

TEST(Concat, UnknownInputSizeMakesTheSizeAnError)
{
	std::string part = "abc";
	pipe_feeder feeder("def");
	struct istream *in[] = {
		i_stream_create_from_data(part.data(), part.size()),
		i_stream_create_fd(feeder.fd(), 0, false),
		i_stream_create_from_data(part.data(), part.size()), NULL };
	struct istream *stream = i_stream_create_concat(in);

	EXPECT_EQ(i_stream_stat(stream, true), nullptr);
	// The size of the pipe cannot be known, so the sum cannot be either. The error belongs to the
	// lookup alone, and the seek and reads that follow still succeed.
	EXPECT_EQ(stream->stream_errno, ESPIPE);
	// forward moves still reach into the pipe
	i_stream_seek(stream, 4);
	// The pipe starts at offset 3, after "abc", so offset 4 is its second byte.
	EXPECT_EQ(read_all(stream).data, "efabc");
	for (unsigned int i = 0; in[i] != NULL; i++)
		i_stream_unref(&in[i]);
	i_stream_unref(&stream);
}

TEST(Concat, FailedSizeLookupIsReportedByTheNextRead)
{
	struct istream *in[] = {
		test_istream_create("abc", seekable_settings()),
		test_istream_create("def", seekable_settings()), NULL };
	struct istream *stream = i_stream_create_concat(in);

	i_stream_close(in[0]);
	EXPECT_EQ(i_stream_stat(stream, true), nullptr);
	EXPECT_EQ(stream->stream_errno, ENOENT);
	// To place offset 4 the stream needs the size of the first input, which is closed. A seek
	// returns nothing, so the failure has to wait for the read to be seen.
	i_stream_seek(stream, 4);
	EXPECT_EQ(i_stream_read(stream), -1);
	EXPECT_EQ(stream->stream_errno, ENOENT);
	i_stream_unref(&in[0]);
	i_stream_unref(&in[1]);
	i_stream_unref(&stream);
}

TEST(Concat, EmptyArrayIsAsserted)
{
	struct istream *in[] = { NULL };

	// With the terminator as the only entry the count is 0. The death test runs the call in a
	// child process, so the abort does not end the test run.
	EXPECT_DEATH(i_stream_create_concat(in), "assertion failed: \\(count != 0\\)");
}

}
