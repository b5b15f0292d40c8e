// Tests of sequence-set parsing into ranges: lists, ranges, '*' and malformed sets, and
// parsing a single range.
#include "lib.h"
#include "seq-range-array.h"
#include "imap-seqset.h"
#include "imap-fixture.h"

#include <string>

namespace {

class ImapSeqsetTest : public ImapTest {
protected:
	// "1-3,5" for the ranges added.
	static std::string ranges(const ARRAY_TYPE(seq_range) *arr)
	{
		std::string ret;
		unsigned int count;
		const struct seq_range *range = array_get(arr, &count);

		for (unsigned int i = 0; i < count; i++) {
			if (i > 0)
				ret += ",";
			ret += std::to_string(range[i].seq1);
			// A range with equal ends is written as one number, so 5 to 5 becomes "5".
			if (range[i].seq2 != range[i].seq1)
				ret += "-" + std::to_string(range[i].seq2);
		}
		return ret;
	}
};

struct seqset_case {
	const char *text;
	int ret;
	// what was added, also before an error
	const char *ranges;
};

TEST_F(ImapSeqsetTest, Parse)
{
	// '*' is stored as 4294967295, the largest 32-bit value. The same number written in digits
	// becomes 4294967294 and so stays distinct from '*'. Reversed ends are swapped, and neighbours
	// are sorted and joined: "1,2,3" gives 1-3. One trailing comma is accepted, a leading one is
	// not.
	static const seqset_case cases[] = {
		{ "1:3,5,7:*", 0, "1-3,5,7-4294967295" },
		{ "3:1", 0, "1-3" },
		{ "*", 0, "4294967295" },
		{ "*:5", 0, "5-4294967295" },
		{ "4294967295", 0, "4294967294" },
		{ "4294967294:*", 0, "4294967294-4294967295" },
		{ "1,2,3", 0, "1-3" },
		{ "10:12,1", 0, "1,10-12" },
		{ "1,", 0, "1" },
		{ "", 0, "" },
		// larger numbers are errors, not wrapped values
		{ "4294967296", -1, "" },
		{ "1:4294967296", -1, "" },
		{ "99999999999999999999", -1, "" },
		{ "0", -1, "" },
		{ "1:0", -1, "" },
		{ "1:", -1, "" },
		{ ":1", -1, "" },
		{ "1;2", -1, "1" },
		{ ",1", -1, "" },
		{ "1,,2", -1, "1" },
		{ "-1", -1, "" },
		{ "+1", -1, "" },
		{ " 1", -1, "" },
		{ "1 ", -1, "1" },
		{ "1:2:3", -1, "1-2" },
		{ "5,x", -1, "5" },
		{ "**", -1, "4294967295" },
	};
	for (const auto &c : cases) {
		ARRAY_TYPE(seq_range) arr;
		array_create(&arr, pool_datastack_create(), 4);
		// The array is checked after failures too, since ranges parsed before the fault stay in
		// it: "1,,2" returns -1 but leaves 1.
		EXPECT_EQ(imap_seq_set_parse(c.text, &arr), c.ret) << c.text;
		EXPECT_EQ(ranges(&arr), c.ranges) << c.text;
	}
}

struct range_case {
	const char *text;
	int ret;
	uint32_t seq1, seq2;
};

TEST_F(ImapSeqsetTest, ParseOneRange)
{
	// A single range is stricter than a set: both the empty text and a comma are errors here.
	static const range_case cases[] = {
		{ "7", 0, 7, 7 },
		{ "5:2", 0, 2, 5 },
		{ "*", 0, 4294967295U, 4294967295U },
		{ "2:*", 0, 2, 4294967295U },
		{ "4294967295", 0, 4294967294U, 4294967294U },
		{ "", -1, 0, 0 },
		{ "1,2", -1, 0, 0 },
		{ "1:", -1, 0, 0 },
		{ "0", -1, 0, 0 },
		{ "4294967296", -1, 0, 0 },
	};
	for (const auto &c : cases) {
		uint32_t seq1 = 0, seq2 = 0;
		EXPECT_EQ(imap_seq_range_parse(c.text, &seq1, &seq2), c.ret) << c.text;
		// The ends are compared only after success, so the zeros in failing rows are just fillers
		// and promise nothing about the outputs.
		if (c.ret == 0) {
			EXPECT_EQ(seq1, c.seq1) << c.text;
			EXPECT_EQ(seq2, c.seq2) << c.text;
		}
	}
}

} // namespace
