// Tests of the header parser: lines, leading blanks, NULs, over-long lines, tiny buffers,
// the same fields at every buffer size, whole headers through a callback, deinit
// mid-header, parsers one after another, and non-blocking misuse.
#include "lib.h"
#include "istream.h"
#include "message-size.h"
#include "message-header-parser.h"

#include "istream-onebyte-fixture.h"
#include "header-corpus-fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A NULL pointer is spelled "(null)" so that an expected line can tell it from an empty value. For
// "X-Foo" without a colon the middle is NULL and prints as "(null)", while the empty value beside
// it prints as nothing.
std::string bytes(const unsigned char *data, size_t size)
{
	return data == NULL ? "(null)" : std::string((const char *)data, size);
}

// One returned line as "name|middle|value|full_value|flags@name_offset+full_value_offset",
// flags: C continues, c continued, E eoh, N no_newline, R crlf_newline.
std::string line_text(const struct message_header_line *hdr)
{
	std::string flags;

	// The letters are added in a fixed order, so a line that continues, is continued and lacks a
	// newline reads "CcN" and in no other order.
	if (hdr->continues) flags += 'C';
	if (hdr->continued) flags += 'c';
	if (hdr->eoh) flags += 'E';
	if (hdr->no_newline) flags += 'N';
	if (hdr->crlf_newline) flags += 'R';
	return std::string(hdr->name, hdr->name_len) + "|" +
		bytes(hdr->middle, hdr->middle_len) + "|" +
		bytes(hdr->value, hdr->value_len) + "|" +
		bytes(hdr->full_value, hdr->full_value_len) + "|" + flags + "@" +
		std::to_string(hdr->name_offset) + "+" +
		std::to_string(hdr->full_value_offset);
}

// Where a header's bytes come from.
enum source_kind { SOURCE_MEMORY, SOURCE_ONEBYTE, SOURCE_ONEBYTE_PAUSED };
const source_kind all_sources[] = { SOURCE_MEMORY, SOURCE_ONEBYTE, SOURCE_ONEBYTE_PAUSED };

struct parse_result {
	// The lines are kept as text made by line_text(), so two parses can be compared without
	// holding on to the parser's own structures.
	std::vector<std::string> lines;
	struct message_size size;
	bool has_nuls;
	// stream offset after deinit
	uoff_t end_offset;
};

// Parses the whole header, asking for joined values on every line that
// continues when full_values is set. Answers of 0 are retried.
parse_result parse_all(const std::string &input, source_kind source,
		       enum message_header_parser_flags flags, bool full_values,
		       size_t max_buffer_size = 0)
{
	// The buffer limit reaches the one-byte streams alone. A memory source ignores
	// max_buffer_size, which is why long_lines leaves it out.
	struct istream *in = source == SOURCE_MEMORY ?
		i_stream_create_from_data(input.data(), input.size()) :
		test_istream_onebyte_create(input, max_buffer_size,
					    source == SOURCE_ONEBYTE_PAUSED);
	struct message_header_parser_ctx *ctx;
	struct message_header_line *hdr;
	parse_result res;
	// Counts the 0 answers of a paused source. It serves both as the guard against a parser that
	// makes no progress and as proof at the end that pauses took place.
	unsigned int zeros = 0;
	int ret;

	ctx = message_parse_header_init(in, &res.size, flags);
	while ((ret = message_parse_header_next(ctx, &hdr)) >= 0) {
		if (ret == 0) {
			EXPECT_EQ(hdr, nullptr);
			// The limit grows with the input: 14 bytes allow fewer than 150 answers of 0.
			// EXPECT_LT records a failure but does not leave the loop, so the break below is what
			// ends a parse that is stuck.
			EXPECT_LT(++zeros, 10 * input.size() + 10) << "no progress";
			if (zeros >= 10 * input.size() + 10)
				break;
			continue;
		}
		// The text is taken before use_full_value is set and before the next call, so it shows the
		// line just as it was handed out.
		res.lines.push_back(line_text(hdr));
		// The request is made on the line that continues and takes effect on the one after it. For
		// "a: b\r\n c" the second line then has the full value "b\r\n c"; without the request it
		// is NULL.
		if (full_values && hdr->continues)
			hdr->use_full_value = true;
	}
	EXPECT_EQ(hdr, nullptr);
	// Asking again after the end has to give -1 once more, not a new line or a 0.
	EXPECT_EQ(message_parse_header_next(ctx, &hdr), -1);
	// Has to be asked before deinit, which clears ctx.
	res.has_nuls = message_parse_header_has_nuls(ctx);
	message_parse_header_deinit(&ctx);
	EXPECT_EQ(ctx, nullptr);
	// Read after deinit and before the unref. Deinit is what moves the stream past the last
	// returned line, so an earlier reading could fall one line short.
	res.end_offset = in->v_offset;
	i_stream_unref(&in);
	// Without at least one 0 answer the paused run would have tested nothing that the plain
	// one-byte run does not.
	if (source == SOURCE_ONEBYTE_PAUSED && !input.empty()) {
		EXPECT_GT(zeros, 0u);
	}
	return res;
}

// One header with the lines and sizes it has to give. The same expectation is used for all three
// sources, so it must not depend on how the bytes arrive.
struct header_case {
	const char *name;
	std::string input;
	enum message_header_parser_flags flags;
	bool full_values;
	std::vector<std::string> lines;
	// physical, virtual, lines
	uoff_t physical, virtual_size;
	unsigned int line_count;
};

// C++ does not convert a plain 0 to an enum, so the empty flag set gets a name and a cast.
const enum message_header_parser_flags NO_FLAGS = (enum message_header_parser_flags)0;
const enum message_header_parser_flags DROP_CR = MESSAGE_HEADER_PARSER_FLAG_DROP_CR;
const enum message_header_parser_flags CLEAN_ONELINE = MESSAGE_HEADER_PARSER_FLAG_CLEAN_ONELINE;

// The virtual size counts a bare LF as CR LF. "Subject:  x\n\n" is 13 bytes with two bare LFs,
// hence 13, 15 and 2 lines; a header with CR LF throughout has equal sizes. A lone CR at the end
// adds neither a line nor a virtual byte. Continued lines repeat the name, middle and offsets of
// the line that began the field.
const header_case header_cases[] = {
	{ "one_blank_skipped", "Subject:  x\n\nbody", NO_FLAGS, false,
	  { "Subject|: | x| x|@0+9", "|(null)|||E@12+12" }, 13, 15, 2 },
	{ "blanks_before_colon", "Name \t: v\n", NO_FLAGS, false,
	  { "Name| \t: |v|v|@0+8" }, 10, 11, 1 },
	{ "no_blank", "a:b\r\na:\r\na: \tb\r\n\r\n", NO_FLAGS, false,
	  { "a|:|b|b|R@0+2", "a|:|||R@5+7", "a|: |\tb|\tb|R@9+12", "|(null)|||ER@16+16" },
	  18, 18, 4 },
	{ "no_colon", "X-Foo\n\n", NO_FLAGS, false,
	  { "X-Foo|(null)|||@0+5", "|(null)|||E@6+6" }, 7, 9, 2 },
	{ "offsets", "a: b\nc: d\n\n", NO_FLAGS, false,
	  { "a|: |b|b|@0+3", "c|: |d|d|@5+8", "|(null)|||E@10+10" }, 11, 14, 3 },
	{ "crlf_eoh", "\r\nbody", NO_FLAGS, false,
	  { "|(null)|||ER@0+0" }, 2, 2, 1 },
	{ "no_final_newline", "a: b\nc: d", NO_FLAGS, false,
	  { "a|: |b|b|@0+3", "c|: |d|d|N@5+8" }, 9, 10, 1 },
	{ "empty_input", "", NO_FLAGS, false, {}, 0, 0, 0 },
	{ "cr_at_end", "a: b\r", NO_FLAGS, false, { "a|: |b\r|b\r|N@0+3" }, 5, 5, 0 },
	// a body that begins with a blank does not fold the empty line
	{ "eoh_before_blank", "a: b\n\n body", NO_FLAGS, false,
	  { "a|: |b|b|@0+3", "|(null)|||E@5+5" }, 6, 8, 2 },
	{ "continuation_unjoined", "a: b\r\n c\r\n\r\n", NO_FLAGS, false,
	  { "a|: |b|b|CR@0+3", "a|: | c|(null)|cR@0+3", "|(null)|||ER@10+10" }, 12, 12, 3 },
	{ "continuation_joined", "a: b\r\n c\r\n\r\n", NO_FLAGS, true,
	  { "a|: |b|b|CR@0+3", "a|: | c|b\r\n c|cR@0+3", "|(null)|||ER@10+10" }, 12, 12, 3 },
	{ "continuation_drop_cr", "a: b\r\n c\r\n\r\n", DROP_CR, true,
	  { "a|: |b|b|CR@0+3", "a|: | c|b\n c|cR@0+3", "|(null)|||ER@10+10" }, 12, 12, 3 },
	{ "continuation_clean_oneline", "a: b\r\n c\r\n\r\n", CLEAN_ONELINE, true,
	  { "a|: |b|b|CR@0+3", "a|: | c|b c|cR@0+3", "|(null)|||ER@10+10" }, 12, 12, 3 },
	{ "continuation_clean_oneline_tab", "a: b\n\tc\n\td\n\n", CLEAN_ONELINE, true,
	  { "a|: |b|b|C@0+3", "a|: | c|b c|Cc@0+3", "a|: | d|b c d|c@0+3", "|(null)|||E@11+11" },
	  12, 16, 4 },
	{ "continuation_lf", "a: b\n\tc\nd: e\n", NO_FLAGS, true,
	  { "a|: |b|b|C@0+3", "a|: |\tc|b\n\tc|c@0+3", "d|: |e|e|@8+11" }, 13, 16, 3 },
	{ "continuation_at_end", "a: b\n c", NO_FLAGS, true,
	  { "a|: |b|b|C@0+3", "a|: | c|b\n c|cN@0+3" }, 7, 8, 1 },
};

TEST(message_header_parser, lines)
{
	for (const auto &c : header_cases) {
		for (source_kind source : all_sources) {
			// The trace names the case and the source, since a failure inside parse_all() would
			// otherwise not tell which combination it belongs to.
			SCOPED_TRACE(std::string(c.name) + " source " + std::to_string(source));
			parse_result res = parse_all(c.input, source, c.flags, c.full_values);
			EXPECT_EQ(res.lines, c.lines);
			EXPECT_EQ(res.size.physical_size, c.physical);
			EXPECT_EQ(res.size.virtual_size, c.virtual_size);
			EXPECT_EQ(res.size.lines, c.line_count);
			// The stream has to stop right behind the header. For the first case that is offset 13
			// of 17, with "body" still unread.
			EXPECT_EQ(res.end_offset, c.physical);
			EXPECT_FALSE(res.has_nuls);
		}
	}
}

TEST(message_header_parser, skip_initial_lwsp_changes_nothing)
{
	const enum message_header_parser_flags skip = MESSAGE_HEADER_PARSER_FLAG_SKIP_INITIAL_LWSP;

	// The flag is added to each case's own flags and the table is used unchanged, so values such
	// as " x", which keep their second blank, must come out the same.
	for (const auto &c : header_cases) {
		SCOPED_TRACE(c.name);
		parse_result res = parse_all(c.input, SOURCE_MEMORY, c.flags | skip, c.full_values);
		EXPECT_EQ(res.lines, c.lines);
		EXPECT_EQ(res.size.physical_size, c.physical);
	}
}

TEST(message_header_parser, nuls)
{
	// The length is given because a string built from the literal alone would end at the first
	// NUL. The 14 bytes are 7 for the first line, 6 for the second and 1 for the empty line.
	const std::string input("a: b\0c\nd\0: e\n\n", 14);

	for (source_kind source : all_sources) {
		parse_result res = parse_all(input, source, NO_FLAGS, false);
		// An ASSERT, since the lines are indexed below.
		ASSERT_EQ(res.lines.size(), 3u);
		// Expected texts with a NUL need their length too: 17 bytes here and 15 for the next one.
		EXPECT_EQ(res.lines[0], std::string("a|: |b\0c|b\0c|@0+3", 17));
		// the name keeps its NUL; name_len tells its length
		EXPECT_EQ(res.lines[1], std::string("d\0|: |e|e|@7+11", 15));
		EXPECT_TRUE(res.has_nuls);
	}
}

// Lines longer than the stream's buffer.
struct long_case {
	const char *name;
	std::string input;
	// The limit handed to the one-byte stream. The expected chunks follow from it, so changing one
	// means working out the other again.
	size_t buffer_size;
	std::vector<std::string> lines;
	uoff_t physical, virtual_size;
	unsigned int line_count;
};

TEST(message_header_parser, long_lines)
{
	// Together with "a:" these 14 bytes fill a buffer of 16 exactly, which puts the cut right at
	// the end of the run of x.
	const std::string x14(14, 'x');
	// Chunks of one line look like continued lines, but with no_newline set on those cut off
	// before the line's end. Skipped names still count in offsets and sizes: "X-", 40 letters and
	// the LF are 43 bytes, so "b" is found at 43. In long_name_crlf the 15 name bytes and the CR
	// fill the buffer, and the LF comes only after it.
	const long_case cases[] = {
		// cut before the last blank; joined without separators
		{ "chunks_at_blanks", "a: 0123456789 0123456789 0123456789\n\n", 16,
		  { "a|: |0123456789|0123456789|CN@0+3",
		    "a|: | 0123456789|0123456789 0123456789|CcN@0+3",
		    "a|: | 0123456789|0123456789 0123456789 0123456789|c@0+3",
		    "|(null)|||E@36+36" }, 37, 39, 2 },
		{ "chunks_without_blanks", "a:" + x14 + x14 + "yy\nb: c\n\n", 16,
		  { "a|:|" + x14 + "|" + x14 + "|CN@0+2",
		    "a|:|" + x14 + "yy|" + x14 + x14 + "yy|CcN@0+2",
		    "a|:||" + x14 + x14 + "yy|c@0+2",
		    "b|: |c|c|@33+36", "|(null)|||E@38+38" }, 39, 42, 3 },
		// a chunk that ends just before the LF does not end the header
		{ "chunk_before_lf", "a:" + x14 + "\nb: c\n\n", 16,
		  { "a|:|" + x14 + "|" + x14 + "|CN@0+2", "a|:||" + x14 + "|c@0+2",
		    "b|: |c|c|@17+20", "|(null)|||E@22+22" }, 23, 26, 3 },
		// a CR at the end of a full buffer stays with its LF
		{ "chunk_before_crlf", "a:" + std::string(14, 'x') + "\r\nb: c\r\n\r\n", 16,
		  { "a|:|" + x14 + "|" + x14 + "|CN@0+2", "a|:||" + x14 + "|cR@0+2",
		    "b|: |c|c|R@18+21", "|(null)|||ER@24+24" }, 26, 26, 3 },
		// a name that does not fit is skipped through its LF
		{ "long_name", "X-" + std::string(40, 'a') + "\nb: c\n\n", 16,
		  { "b|: |c|c|@43+46", "|(null)|||E@48+48" }, 49, 52, 3 },
		{ "long_name_crlf", "X-" + std::string(13, 'a') + "\r\nb: c\r\n\r\n", 16,
		  { "b|: |c|c|R@17+20", "|(null)|||ER@23+23" }, 25, 25, 3 },
		{ "long_name_at_end", "b: c\nX-" + std::string(40, 'a'), 16,
		  { "b|: |c|c|@0+3" }, 47, 48, 1 },
	};

	for (const auto &c : cases) {
		for (source_kind source : { SOURCE_ONEBYTE, SOURCE_ONEBYTE_PAUSED }) {
			SCOPED_TRACE(std::string(c.name) + " source " + std::to_string(source));
			parse_result res = parse_all(c.input, source, NO_FLAGS, true, c.buffer_size);
			EXPECT_EQ(res.lines, c.lines);
			EXPECT_EQ(res.size.physical_size, c.physical);
			EXPECT_EQ(res.size.virtual_size, c.virtual_size);
			EXPECT_EQ(res.size.lines, c.line_count);
			EXPECT_EQ(res.end_offset, c.physical);
		}
	}
}

TEST(message_header_parser, tiny_buffer_terminates)
{
	// The input has a short name, a name longer than any of the buffers, a fold and a body, so
	// both the chunking and the skipping of names are reached.
	const std::string input = "a: bc\r\nlong-name-here: x y\r\n\tz\r\n\r\nbody";

	for (size_t buffer_size = 2; buffer_size <= 5; buffer_size++) {
		SCOPED_TRACE(buffer_size);
		parse_result res = parse_all(input, SOURCE_ONEBYTE, NO_FLAGS, true, buffer_size);
		// The 4 bytes of "body" have to stay unread at each size, and all four line ends are
		// counted even where the long name is dropped.
		EXPECT_EQ(res.end_offset, input.size() - 4);
		EXPECT_EQ(res.size.physical_size, input.size() - 4);
		EXPECT_EQ(res.size.lines, 4u);
		ASSERT_FALSE(res.lines.empty());
		// The lines in between depend on the buffer size and are not compared. The last one has to
		// be the end of the header, with an empty name and a NULL middle.
		EXPECT_EQ(res.lines.back().substr(0, 8), "|(null)|");
	}
}

// The fields of a header as a reader that joins every folded line sees
// them: "name|value" each, the joined value taken from a field's last line.
std::vector<std::string> fields_of(const std::string &input, enum message_header_parser_flags flags,
				   size_t max_buffer_size, struct message_size *size_r)
{
	// A size of 0 selects the memory stream here; other sizes are limits for a one-byte stream.
	struct istream *in = max_buffer_size == 0 ?
		i_stream_create_from_data(input.data(), input.size()) :
		test_istream_onebyte_create(input, max_buffer_size);
	struct message_header_parser_ctx *ctx;
	struct message_header_line *hdr;
	std::vector<std::string> fields;

	ctx = message_parse_header_init(in, size_r, flags);
	// The loop also ends on a 0 answer, so this helper suits only sources that do not pause.
	// parse_all() is the one that retries.
	while (message_parse_header_next(ctx, &hdr) > 0) {
		// Lines that continue are not stored, but the request has to be made on each of them so
		// that the joined value goes on growing up to the field's last line.
		if (hdr->continues) {
			hdr->use_full_value = true;
			continue;
		}
		fields.push_back(std::string(hdr->name, hdr->name_len) + "|" +
				 bytes(hdr->full_value, hdr->full_value_len) +
				 (hdr->eoh ? "|eoh" : ""));
	}
	message_parse_header_deinit(&ctx);
	i_stream_unref(&in);
	return fields;
}

// Every buffer size, with one byte coming at a time, gives the fields of
// one whole read in memory. Sizes below the longest name plus its colon
// (a whole line without one) drop that field by design and are left out.
TEST(message_header_parser, every_buffer_size_gives_the_same_fields)
{
	for (const std::string &input : header_corpus) {
		for (enum message_header_parser_flags flags : { NO_FLAGS, DROP_CR, CLEAN_ONELINE }) {
			struct message_size whole_size, size;
			const std::vector<std::string> whole = fields_of(input, flags, 0, &whole_size);
			// The range starts where the longest name fits together with its colon and runs to two
			// bytes more than the whole input, so cuts fall at many places and the largest buffers
			// need none.
			for (size_t buffer_size = header_name_max(input) + 1; buffer_size <= input.size() + 2;
			     buffer_size++) {
				SCOPED_TRACE(testing::PrintToString(input) + " buffer " +
					     std::to_string(buffer_size));
				EXPECT_EQ(fields_of(input, flags, buffer_size, &size), whole);
				EXPECT_EQ(size.physical_size, whole_size.physical_size);
				EXPECT_EQ(size.virtual_size, whole_size.virtual_size);
				EXPECT_EQ(size.lines, whole_size.lines);
			}
		}
	}
}

// A folded line right behind an LF that ends a full default-sized buffer.
TEST(message_header_parser, fold_after_a_full_default_buffer)
{
	// "To: " and 8187 letters make 8191 bytes, so the LF is byte 8192 and the blank of the fold is
	// the first byte that no longer fits.
	const std::string input = "To: " + std::string(8187, 'x') +
		"\n Bcc: hidden\nSubject: s\n\nbody";
	struct message_size size;

	// At 8192 the LF is the last byte in the buffer, at 8193 the blank fits as well, and at 8191
	// the LF itself is left out. In all three " Bcc: hidden" has to stay part of To and not turn
	// into a field of its own.
	for (size_t buffer_size : { (size_t)8192, (size_t)8193, (size_t)8191 }) {
		SCOPED_TRACE(buffer_size);
		EXPECT_EQ(fields_of(input, NO_FLAGS, buffer_size, &size),
			  (std::vector<std::string>{ "To|" + std::string(8187, 'x') + "\n Bcc: hidden",
						     "Subject|s", "||eoh" }));
	}
}

struct callback_log {
	std::vector<std::string> lines;
	// Counts the calls with a NULL line, which mark the end of the header.
	unsigned int nulls;
};

void log_line(struct message_header_line *hdr, void *context)
{
	callback_log *log = (callback_log *)context;

	if (hdr == NULL) {
		log->nulls++;
		return;
	}
	// No line may follow the NULL call.
	EXPECT_EQ(log->nulls, 0u);
	log->lines.push_back(line_text(hdr));
	// The request for a joined value works from inside the callback as it does between calls of
	// message_parse_header_next().
	if (hdr->continues)
		hdr->use_full_value = true;
}

TEST(message_header_parser, whole_header_with_callback)
{
	const std::string input = "a: b\n c\n\nbody";
	struct istream *in = test_istream_onebyte_create(input);
	struct message_size size;
	callback_log log{ {}, 0 };

	message_parse_header(in, &size, NO_FLAGS, log_line, &log);
	EXPECT_EQ(log.lines, (std::vector<std::string>{
		"a|: |b|b|C@0+3", "a|: | c|b\n c|c@0+3", "|(null)|||E@8+8" }));
	// The end is announced exactly once, apart from the line of the empty line itself.
	EXPECT_EQ(log.nulls, 1u);
	EXPECT_EQ(size.physical_size, 9u);
	EXPECT_EQ(size.virtual_size, 12u);
	EXPECT_EQ(size.lines, 3u);
	// the stream is left at the body
	EXPECT_EQ(in->v_offset, 9u);
	i_stream_unref(&in);
}

TEST(message_header_parser, deinit_skips_last_line)
{
	const std::string input = "a: b\nc: d\n";
	struct istream *in = i_stream_create_from_data(input.data(), input.size());
	struct message_header_parser_ctx *ctx;
	struct message_header_line *hdr;

	// without a size to count into
	ctx = message_parse_header_init(in, NULL, NO_FLAGS);
	ASSERT_EQ(message_parse_header_next(ctx, &hdr), 1);
	// The line has been returned but not yet skipped, so the stream still stands at its beginning.
	EXPECT_EQ(in->v_offset, 0u);
	message_parse_header_deinit(&ctx);
	// Deinit skips the 5 bytes of "a: b\n" that were handed out. The second line was never asked
	// for and stays in the stream.
	EXPECT_EQ(in->v_offset, 5u);
	i_stream_unref(&in);
}

// A parser given up in the middle of a header, or alive beside another one,
// leaves nothing behind for the parsers after it.
TEST(message_header_parser, parsers_in_turn_start_clean)
{
	// The first input leaves behind what could leak into a later parser: a NUL, a joined value and
	// the oneline flag.
	const std::string dirty("a: b\0c\n d\n", 10);
	const std::string clean = "e: f\n g\n\n";
	const std::vector<std::string> clean_lines = {
		"e|: |f|f|C@0+3", "e|: | g|f\n g|c@0+3", "|(null)|||E@8+8" };
	struct istream *in1 = i_stream_create_from_data(dirty.data(), dirty.size());
	struct istream *in2 = i_stream_create_from_data(clean.data(), clean.size());
	struct message_header_parser_ctx *ctx1, *ctx2;
	struct message_header_line *hdr;
	struct message_size size1;

	ctx1 = message_parse_header_init(in1, &size1, CLEAN_ONELINE);
	ASSERT_EQ(message_parse_header_next(ctx1, &hdr), 1);
	hdr->use_full_value = true;
	ASSERT_EQ(message_parse_header_next(ctx1, &hdr), 1);
	EXPECT_EQ(line_text(hdr), std::string("a|: | d|b\0c d|c@0+3", 19));
	EXPECT_TRUE(message_parse_header_has_nuls(ctx1));

	// while the first is alive
	ctx2 = message_parse_header_init(in2, NULL, NO_FLAGS);
	// The second parser has its own stream and flags, and its first line must show nothing of the
	// value joined by the first.
	ASSERT_EQ(message_parse_header_next(ctx2, &hdr), 1);
	EXPECT_EQ(line_text(hdr), clean_lines[0]);
	message_parse_header_deinit(&ctx2);
	message_parse_header_deinit(&ctx1);
	// Both lines of the first input were returned, so its stream ends at byte 10.
	EXPECT_EQ(in1->v_offset, dirty.size());
	i_stream_unref(&in1);
	i_stream_unref(&in2);

	// The second round starts after a parser that ran to its end, the first after parsers that
	// were dropped while in use.
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		parse_result res = parse_all(clean, SOURCE_MEMORY, NO_FLAGS, true);
		EXPECT_EQ(res.lines, clean_lines);
		EXPECT_FALSE(res.has_nuls);
		EXPECT_EQ(res.size.physical_size, clean.size());
		EXPECT_EQ(res.size.lines, 3u);
	}
}

TEST(message_header_parser_death, non_blocking_whole_header)
{
	const std::string input = "a: b\n\n";

	// The whole-header call has no way to report "try again", so a 0 from the stream ends in the
	// assertion. The stream is made inside the block because a death test runs it in a child
	// process. There is no log to write to, so the assertion has to come before the first line
	// reaches the callback.
	EXPECT_DEATH({
		struct istream *in = test_istream_onebyte_create(input, 0, true);
		message_parse_header(in, NULL, NO_FLAGS, log_line, NULL);
	}, "assertion failed: \\(ret != 0\\)");
}

}
