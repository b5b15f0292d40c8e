// Tests of encoded-word decoding in header values: the chunks handed out, a callback that stops,
// and decoding straight into UTF-8.
#include "lib.h"
#include "buffer.h"
#include "data-stack.h"
#include "message-header-decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

#define REPL "\xEF\xBF\xBD"

struct chunks {
	std::vector<std::string> list;
	// stop after this many chunks
	size_t limit;
};

// Each chunk as "charset:text", "-" for plain text.
bool collect(const unsigned char *data, size_t size, const char *charset, void *context)
{
	struct chunks *p = (struct chunks *)context;

	p->list.push_back(std::string(charset == NULL ? "-" : charset) + ":" +
			  std::string((const char *)data, size));
	return p->list.size() < p->limit;
}

std::vector<std::string> decode(const std::string &value, size_t limit = SIZE_MAX)
{
	struct chunks p = { {}, limit };

	message_header_decode((const unsigned char *)value.data(), value.size(), collect, &p);
	return p.list;
}

TEST(message_header_decode, chunks)
{
	const struct {
		const char *input;
		std::vector<std::string> chunks;
	} cases[] = {
		{ "=?ISO-8859-1?Q?Caf=E9_au_lait?=", { "ISO-8859-1:Caf\xe9 au lait" } },
		{ "a =?utf-8?B?SGVsbG8=?= b", { "-:a ", "utf-8:Hello", "-: b" } },
		// white space between two words is dropped, beside plain text kept
		{ "=?x?q?a?= =?x?b?Yg==?=", { "x:a", "x:b" } },
		{ "=?x?q?a?= \r\n\t=?x?q?b?= c", { "x:a", "x:b", "-: c" } },
		{ "=?x?q?a?= ,=?x?q?b?=", { "x:a", "-: ,", "x:b" } },
		{ " =?x?q?a?= =?x?X?b?= =?x?q?c?=", { "-: ", "x:a", "-: =?x?X?b?= ", "x:c" } },
		{ "=?x?Q?a?==?x?Q?b?=", { "x:a", "x:b" } },
		{ "plain text", { "-:plain text" } },
		{ "", {} },
		// not encoded words: plain text, scanning goes on after "=?"
		{ "=?x?X?a?=", { "-:=?x?X?a?=" } },
		{ "=?x?Qq?a?=", { "-:=?x?Qq?a?=" } },
		{ "=?x?Q?a", { "-:=?x?Q?a" } },
		{ "=?x?Q?a?", { "-:=?x?Q?a?" } },
		{ "=?x?Q?a?b", { "-:=?x?Q?a?b" } },
		{ "=?x", { "-:=?x" } },
		{ "=?", { "-:=?" } },
		{ "=?=?x?q?a?= z", { "-:=?", "x:a", "-: z" } },
		// an empty word hands over nothing
		{ "a=?x?Q?" "?=b", { "-:a", "-:b" } },
		{ "=??Q?a?=", { ":a" } },
	};

	for (const auto &c : cases)
		EXPECT_EQ(decode(c.input), c.chunks) << c.input;
}

TEST(message_header_decode, callback_stops)
{
	std::vector<std::string> expected = { "-:a ", "x:b" };

	EXPECT_EQ(decode("a =?x?q?b?= c =?x?q?d?=", 2), expected);
	expected = { "-:a " };
	EXPECT_EQ(decode("a =?x?q?b?= c", 1), expected);
}

TEST(message_header_decode, utf8)
{
	const struct {
		std::string input;
		bool dtcase;
		std::string output;
		bool changed;
	} cases[] = {
		{ "plain", false, "plain", false },
		{ "plain", true, "PLAIN", false },
		{ "\xff raw", false, "\xff raw", false },
		{ "=?ISO-8859-1?Q?Caf=E9_au_lait?=", false, "Caf\xc3\xa9 au lait", true },
		{ "=?ISO-8859-1?Q?Caf=E9_au_lait?=", true, "CAF\xc3\x89 AU LAIT", true },
		{ "=?utf-8?q?a?= =?utf-8?q?b?=", false, "ab", true },
		{ "=?UTF-8?Q?Rechnu?= =?UTF-8?Q?ng?=", false, "Rechnung", true },
		{ "x =?utf-8?q?a?=", false, "x a", true },
		// an unsupported charset is taken as far as it is UTF-8
		{ "=?unknown?B?SGVsbG8=?=", false, "Hello", true },
		{ "=?unknown?Q?a=FFb?=", false, "a" REPL "b", true },
		{ "=?unknown?Q?a=FFb?=", true, "a" REPL "b", true },
		{ "=??Q?caf=C3=A9?=", false, "caf\xc3\xa9", true },
		// bad bytes of a known charset are replaced, the rest is kept
		{ "=?windows-1252?Q?a=81b=E9?=", false, "a" REPL "b\xc3\xa9", true },
		// a word that ends inside a character
		{ "=?UTF-16LE?B?YQBi?= c", false, "a" REPL " c", true },
		// two chunks of plain text are a change
		{ "a =?x?q?" "?= b", false, "a  b", true },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.input);
		buffer_t *dest = buffer_create_dynamic(default_pool, 4);

		buffer_append(dest, "<", 1);
		EXPECT_EQ(message_header_decode_utf8((const unsigned char *)c.input.data(),
						     c.input.size(), dest, c.dtcase),
			  c.changed);
		EXPECT_EQ(std::string((const char *)dest->data, dest->used), "<" + c.output);
		buffer_free(&dest);
	}
}

// The examples of RFC 2047 section 8, the display form of each value.
TEST(message_header_decode, rfc2047_examples)
{
	const struct {
		const char *input;
		const char *output;
	} cases[] = {
		{ "=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>" },
		{ "=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>",
		  "Keld J\xc3\xb8rn Simonsen <keld@dkuug.dk>" },
		{ "=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>",
		  "Andr\xc3\xa9 Pirard <PIRARD@vm1.ulg.ac.be>" },
		{ "=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\r\n"
		  "    =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
		  "If you can read this you understand the example." },
		{ "=?ISO-8859-1?Q?Olle_J=E4rnefors?= <ojarnef@admin.kth.se>",
		  "Olle J\xc3\xa4rnefors <ojarnef@admin.kth.se>" },
		{ "=?ISO-8859-1?Q?Patrik_F=E4ltstr=F6m?= <paf@nada.kth.se>",
		  "Patrik F\xc3\xa4ltstr\xc3\xb6m <paf@nada.kth.se>" },
		{ "Nathaniel Borenstein <nsb@thumper.bellcore.com>\r\n"
		  "    (=?iso-8859-8?b?7eXs+SDv4SDp7Oj08A==?=)",
		  "Nathaniel Borenstein <nsb@thumper.bellcore.com>\r\n    ("
		  "\xd7\x9d\xd7\x95\xd7\x9c\xd7\xa9 \xd7\x9f\xd7\x91 "
		  "\xd7\x99\xd7\x9c\xd7\x98\xd7\xa4\xd7\xa0)" },
		{ "(=?ISO-8859-1?Q?a?=)", "(a)" },
		{ "(=?ISO-8859-1?Q?a?= b)", "(a b)" },
		{ "(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)" },
		{ "(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)" },
		{ "(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)" },
		{ "(=?ISO-8859-1?Q?a_b?=)", "(a b)" },
		{ "(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)" },
	};

	for (const auto &c : cases) {
		buffer_t *dest = buffer_create_dynamic(default_pool, 64);

		EXPECT_TRUE(message_header_decode_utf8((const unsigned char *)c.input,
						       strlen(c.input), dest, false));
		EXPECT_EQ(std::string((const char *)dest->data, dest->used), c.output) << c.input;
		buffer_free(&dest);
	}
}

// The callbacks run in the caller's data-stack frame: a destination there
// may grow while the value is decoded.
TEST(message_header_decode, data_stack_destination_grows)
{
	const std::string input = "=?iso-8859-1?b?6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp?= "
		"and =?utf-8?q?more_text_after_it?=";
	std::string heap_output;
	buffer_t *heap = buffer_create_dynamic(default_pool, 1);

	(void)message_header_decode_utf8((const unsigned char *)input.data(), input.size(),
					 heap, false);
	heap_output.assign((const char *)heap->data, heap->used);
	buffer_free(&heap);
	EXPECT_EQ(heap_output.substr(0, 6), "\xc3\xa9\xc3\xa9\xc3\xa9");

	T_BEGIN {
		buffer_t *dest = buffer_create_dynamic(pool_datastack_create(), 1);

		(void)message_header_decode_utf8((const unsigned char *)input.data(),
						 input.size(), dest, false);
		EXPECT_EQ(std::string((const char *)dest->data, dest->used), heap_output);
	} T_END;
}

}
