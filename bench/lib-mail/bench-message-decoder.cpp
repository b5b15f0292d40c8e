// Decode throughput over generated 10 MB multipart messages: base64 and quoted-printable
// text parts, and a mixed mail with binary attachments and nested HTML; parsing and
// decoding together, with case folding, and the decoder alone.
#include "lib.h"
#include "buffer.h"
#include "base64.h"
#include "istream.h"
#include "message-parser.h"
#include "message-decoder.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Two generators build large MIME messages from repeated parts, and message() and mixed_message()
// keep one finished copy of each for the whole process. decode_message() feeds such a message
// through a new parser and decoder in each iteration and adds up the decoded block sizes.
// BM_MessageDecoderOnly instead parses once before timing, copies the blocks into saved_block
// objects and replays those, which takes the parser out of the measurement. Throughput is reported
// against the encoded message size in both cases.
#define BOUNDARY "=_bench_boundary_0123456789"

// The benchmark library may call a benchmark function several times while it looks for an
// iteration count, so the flag limits lib_init() to the first call. It is a plain bool, meant for
// one thread.
void lib_init_once()
{
	static bool initialized = false;

	if (!initialized) {
		lib_init();
		initialized = true;
	}
}

// data in base64, 76 characters a CR LF line.
std::string base64_lines(const std::string &data)
{
	// Base64 turns 3 bytes into 4 characters, and the extra 4 cover the rounding up: 10 bytes need
	// 16 characters and get 13 + 4 = 17.
	buffer_t *encoded = buffer_create_dynamic(default_pool, data.size() * 4 / 3 + 4);
	std::string out;

	base64_encode(data.data(), data.size(), encoded);
	const std::string b64((const char *)encoded->data, encoded->used);
	buffer_free(&encoded);
	// substr() cuts the last line short by itself: 100 characters become lines of 76 and 24. Empty
	// input gives no line.
	for (size_t pos = 0; pos < b64.size(); pos += 76)
		out += b64.substr(pos, 76) + "\r\n";
	return out;
}

// CR LF lines; parts of about 64 KiB alternate between UTF-8 text in base64
// and ISO-8859-1 text in quoted-printable.
std::string make_message(size_t size)
{
	std::string msg =
		"From: sender@example.com\r\nTo: rcpt@example.com\r\n"
		"Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= benchmark\r\n"
		"Mime-Version: 1.0\r\n"
		"Content-Type: multipart/mixed; boundary=\"" BOUNDARY "\"\r\n"
		"\r\nThis is a multi-part message in MIME format.\r\n";
	std::string text;
	// The literal is split before the "e" because a hex escape takes in as many hex digits as
	// follow, and \x9fe would be read as one character.
	for (unsigned int i = 0; text.size() < 48 * 1024; i++)
		text += "Gr\xc3\xbc\xc3\x9f" "e aus der Stadt " + std::to_string(i) +
			", ein Text mit Umlauten \xc3\xa4\xc3\xb6\xc3\xbc.\n";
	const std::string b64 = base64_lines(text);

	// Size is tested between parts, so the message runs past the requested size by up to one part
	// and the closing boundary.
	for (unsigned int part = 0; msg.size() < size; part++) {
		// In MIME the line break before a boundary belongs to the boundary and not to the part's
		// body.
		msg += "\r\n--" BOUNDARY "\r\n";
		if (part % 2 == 0) {
			msg += "Content-Type: text/plain; charset=utf-8\r\n"
				"Content-Transfer-Encoding: base64\r\n\r\n" + b64;
		} else {
			msg += "Content-Type: text/plain; charset=iso-8859-1\r\n"
				"Content-Transfer-Encoding: quoted-printable\r\n\r\n";
			for (unsigned int line = 0; line < 850; line++) {
				msg += "Gr=FC=DFe aus der Stadt, ein Text mit Umlauten =E4=F6=FC und ";
				msg += line % 3 == 0 ? "weiter =\r\n" : "Ende.\r\n";
			}
		}
	}
	msg += "\r\n--" BOUNDARY "--\r\n";
	return msg;
}

const std::string &message()
{
	// Built on the first call and then kept, so the reference stays valid and later benchmarks
	// reuse the same bytes.
	static const std::string msg = make_message(10 * 1024 * 1024);
	return msg;
}

// A macro, like BOUNDARY, because it is pasted between string literals. Neither boundary is a
// prefix of the other, so a delimiter of the nested multipart cannot pass for one of the outer.
#define RELATED_BOUNDARY "=_bench_related_9876543210"

// A mail as clients send it, CR LF lines: multipart/mixed with base64
// binary attachments, base64 UTF-8 text, quoted-printable plain text and a
// nested multipart/related holding quoted-printable ISO-8859-1 HTML and an
// inline image.
std::string make_mixed_message(size_t size)
{
	std::string msg =
		"From: sender@example.com\r\nTo: rcpt@example.com\r\n"
		"Subject: =?UTF-8?B?R3LDvMOfZQ==?= mixed benchmark\r\n"
		"Mime-Version: 1.0\r\n"
		"Content-Type: multipart/mixed; boundary=\"" BOUNDARY "\"\r\n"
		"\r\nThis is a multi-part message in MIME format.\r\n";
	std::string text, binary, qp_text, qp_html;
	uint32_t seed = 1;

	for (unsigned int i = 0; text.size() < 16 * 1024; i++)
		text += "Gr\xc3\xbc\xc3\x9f" "e aus der Stadt " + std::to_string(i) +
			", ein Text mit Umlauten \xc3\xa4\xc3\xb6\xc3\xbc.\n";
	const std::string text_b64 = base64_lines(text);
	// A linear congruential generator with a fixed seed gives the same bytes in each run. The low
	// bits of such a generator repeat quickly, so the byte comes from bits 16 to 23: the first
	// seed is 0x41C67EA6 and yields 0xC6.
	while (binary.size() < 96 * 1024) {
		seed = seed * 1103515245 + 12345;
		binary += (char)(seed >> 16);
	}
	const std::string binary_b64 = base64_lines(binary);
	const std::string image_b64 = base64_lines(binary.substr(0, 24 * 1024));
	for (unsigned int line = 0; line < 300; line++) {
		// The soft break joins the two lines and =3D stands for an equals sign, so the sum decodes
		// to "2+2=4".
		qp_text += "Hello, this is plain text with a long line that soft breaks =\r\n"
			"and a sum of 2+2=3D4 in it.\r\n";
		qp_html += "<p>Gr=FC=DFe aus der <b>Stadt</b>, Umlaute =E4=F6=FC und ein =\r\n"
			"<a href=3D\"http://example.com/\">Link</a></p>\r\n";
	}

	for (unsigned int part = 0; msg.size() < size; part++) {
		msg += "\r\n--" BOUNDARY "\r\n";
		// Cycles through four kinds of part, so the mix stays about even at any size well above
		// one cycle.
		switch (part % 4) {
		case 0:
			msg += "Content-Type: text/plain; charset=utf-8\r\n"
				"Content-Transfer-Encoding: base64\r\n\r\n" + text_b64;
			break;
		case 1:
			msg += "Content-Type: text/plain; charset=us-ascii\r\n"
				"Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp_text;
			break;
		case 2:
			// The nested multipart has its own boundary line and closes with its own final one
			// before the outer boundary comes again.
			msg += "Content-Type: multipart/related; boundary=\"" RELATED_BOUNDARY "\"\r\n"
				"\r\n--" RELATED_BOUNDARY "\r\n"
				"Content-Type: text/html; charset=iso-8859-1\r\n"
				"Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp_html +
				"\r\n--" RELATED_BOUNDARY "\r\n"
				"Content-Type: image/png\r\nContent-ID: <img1@example.com>\r\n"
				"Content-Transfer-Encoding: base64\r\n\r\n" + image_b64 +
				"\r\n--" RELATED_BOUNDARY "--\r\n";
			break;
		default:
			msg += "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
				"Content-Disposition: attachment; filename=\"data.bin\"\r\n"
				"Content-Transfer-Encoding: base64\r\n\r\n" + binary_b64;
			break;
		}
	}
	msg += "\r\n--" BOUNDARY "--\r\n";
	return msg;
}

const std::string &mixed_message()
{
	static const std::string msg = make_mixed_message(10 * 1024 * 1024);
	return msg;
}

// Parses and decodes msg from start to end in each iteration; dtcase goes straight to the decoder.
// Pool, stream, parser and decoder are new each time, so their set-up and release are part of the
// measured time.
void decode_message(benchmark::State &state, const std::string &msg, bool dtcase)
{
	size_t decoded = 0;

	for (auto _ : state) {
		pool_t pool = pool_alloconly_create("bench parts", 8192);
		struct istream *input = i_stream_create_from_data(msg.data(), msg.size());
		struct message_parser_ctx *parser =
			message_parser_init(pool, input, MESSAGE_HEADER_PARSER_FLAG_CLEAN_ONELINE,
					    (enum message_parser_flags)0);
		struct message_decoder_context *decoder = message_decoder_init(dtcase);
		struct message_block raw, block;
		struct message_part *tree;

		// Restarted in each iteration, so the counter below reports one pass and not the sum of
		// them.
		decoded = 0;
		while (message_parser_parse_next_block(parser, &raw) > 0) {
			// The decoder returns false for a raw block that gives no output yet; block is read
			// only after true.
			if (message_decoder_decode_next_block(decoder, &raw, &block))
				decoded += block.size;
		}
		// The parser goes first, while the stream it reads and the pool it was given still exist.
		if (message_parser_deinit(&parser, &tree) < 0)
			state.SkipWithError("parse failed");
		message_decoder_deinit(&decoder);
		i_stream_unref(&input);
		pool_unref(&pool);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * msg.size());
	state.counters["decoded_MB"] = (double)decoded / (1024 * 1024);
}

void BM_MessageDecode(benchmark::State &state)
{
	// Comes before message(), whose first call already uses the library's buffers and base64 code.
	// The message is also complete before the timed loop starts.
	lib_init_once();
	decode_message(state, message(), false);
}
BENCHMARK(BM_MessageDecode)->Unit(benchmark::kMillisecond);

void BM_MessageDecodeDtcase(benchmark::State &state)
{
	lib_init_once();
	decode_message(state, message(), true);
}
BENCHMARK(BM_MessageDecodeDtcase)->Unit(benchmark::kMillisecond);

// Parse and decode of a mail with binary attachments, text, HTML and nesting.
void BM_MessageDecodeMixed(benchmark::State &state)
{
	lib_init_once();
	decode_message(state, mixed_message(), false);
}
BENCHMARK(BM_MessageDecodeMixed)->Unit(benchmark::kMillisecond);

// One parser block kept for replaying: a whole header line or body data.
struct saved_block {
	// Position in part_list, which the replay uses to pick an entry of its own parts array.
	unsigned int part;
	// Tells which strings count: name and value for a header line, data otherwise. A block with
	// neither header nor bytes is kept as empty data and replayed as well.
	bool header;
	std::string name, value, data;
};

// The decoder alone, over blocks that the parser produced once.
void BM_MessageDecoderOnly(benchmark::State &state)
{
	lib_init_once();
	const std::string &msg = message();
	std::vector<saved_block> saved;
	std::vector<struct message_part *> part_list;
	pool_t pool = pool_alloconly_create("bench parts", 8192);
	struct istream *input = i_stream_create_from_data(msg.data(), msg.size());
	struct message_parser_ctx *parser =
		message_parser_init(pool, input, MESSAGE_HEADER_PARSER_FLAG_CLEAN_ONELINE,
				    (enum message_parser_flags)0);
	struct message_block raw, block;
	struct message_part *tree;

	while (message_parser_parse_next_block(parser, &raw) > 0) {
		// Only the latest entry is compared, so a part the parser returns to gets a new number:
		// blocks from parts A, B, A are numbered 0, 1, 2.
		if (part_list.empty() || part_list.back() != raw.part)
			part_list.push_back(raw.part);
		// The value arrives in pieces. Asking for the full value makes the parser collect it, and
		// only the last piece, which holds the whole, is saved.
		if (raw.hdr != NULL && raw.hdr->continues) {
			raw.hdr->use_full_value = true;
			continue;
		}
		saved_block b = { (unsigned int)part_list.size() - 1, raw.hdr != NULL, "", "", "" };
		if (raw.hdr != NULL) {
			b.name = raw.hdr->name;
			// Copied because the replay runs after the parser and its stream are gone.
			b.value.assign((const char *)raw.hdr->full_value, raw.hdr->full_value_len);
		} else {
			b.data.assign((const char *)raw.data, raw.size);
		}
		saved.push_back(b);
	}
	(void)message_parser_deinit(&parser, &tree);
	i_stream_unref(&input);

	// One zeroed message_part for each number, so blocks with different numbers carry different
	// part pointers. The vector is not resized later, which keeps those pointers valid.
	std::vector<struct message_part> parts(part_list.size());
	size_t decoded = 0;
	for (auto _ : state) {
		struct message_decoder_context *decoder = message_decoder_init(false);

		decoded = 0;
		for (const auto &b : saved) {
			struct message_header_line hdr;

			// Points into the saved strings without copying, so the loop adds little cost of its
			// own. For a header block data is empty and size is 0.
			raw = { &parts[b.part], NULL, (const unsigned char *)b.data.data(),
				b.data.size() };
			if (b.header) {
				// Clears the fields not set below, among them continues, so the line counts as
				// complete.
				memset(&hdr, 0, sizeof(hdr));
				hdr.name = b.name.c_str();
				hdr.name_len = b.name.size();
				// Both pairs get the whole value, as for a header that arrived in one piece.
				hdr.value = hdr.full_value = (const unsigned char *)b.value.data();
				hdr.value_len = hdr.full_value_len = b.value.size();
				raw.hdr = &hdr;
			}
			if (message_decoder_decode_next_block(decoder, &raw, &block))
				decoded += block.size;
		}
		message_decoder_deinit(&decoder);
	}
	pool_unref(&pool);
	// Counts the encoded message and not the replayed bytes, so the rate can be compared directly
	// with BM_MessageDecode.
	state.SetBytesProcessed((int64_t)state.iterations() * msg.size());
	state.counters["decoded_MB"] = (double)decoded / (1024 * 1024);
}
BENCHMARK(BM_MessageDecoderOnly)->Unit(benchmark::kMillisecond);

} // namespace
