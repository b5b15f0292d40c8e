// MIME parse throughput over a generated 10 MB multipart message of base64 and quoted-printable parts.
// Measured from memory and from a file, so stream overhead can be told from parsing cost.
#include "lib.h"
#include "istream.h"
#include "message-parser.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Generates one repeatable multipart message and times the MIME parser walking it block by block,
// from a memory buffer and through a file descriptor. A pass creates a pool and a stream, parses
// until no block is left, closes the parser to get the part tree and compares the tree's size with
// the message. The tree must be read before its pool is released, and library setup and message
// building stay outside the timed loops.
const char base64_chars[] =
	"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The library once, before the first benchmark touches it.
void lib_init_once()
{
	static bool initialized = false;

	if (!initialized) {
		lib_init();
		initialized = true;
	}
}

// CR LF lines; parts of about 64 KiB alternate between the two encodings.
std::string make_message(size_t size)
{
	std::string msg =
		"From: sender@example.com\r\nTo: rcpt@example.com\r\nSubject: benchmark\r\n"
		"Mime-Version: 1.0\r\n"
		"Content-Type: multipart/mixed; boundary=\"=_bench_boundary_0123456789\"\r\n"
		"\r\nThis is a multi-part message in MIME format.\r\n";
	uint32_t seed = 1;

	// The size is tested before a part is added, so the result overshoots. With headers a base64
	// part takes 66,427 bytes and a quoted-printable one 58,778, so 10 MiB needs 168 parts: after
	// 167 the text is still about 27,000 bytes short.
	for (unsigned int part = 0; msg.size() < size; part++) {
		msg += "\r\n--=_bench_boundary_0123456789\r\n";
		if (part % 2 == 0) {
			msg += "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
				"Content-Transfer-Encoding: base64\r\n\r\n";
			for (unsigned int line = 0; line < 850; line++) {
				for (unsigned int i = 0; i < 76; i++) {
					// The fixed seed gives both benchmarks identical bytes. Low bits of such a
					// generator repeat quickly, hence the shift: the first step gives 1103527590,
					// shifted 16838, modulo 64 is 6, the letter G.
					seed = seed * 1103515245 + 12345;
					msg += base64_chars[(seed >> 16) % 64];
				}
				msg += "\r\n";
			}
		} else {
			msg += "Content-Type: text/plain; charset=iso-8859-1\r\n"
				"Content-Transfer-Encoding: quoted-printable\r\n\r\n";
			for (unsigned int line = 0; line < 850; line++) {
				msg += "Gr=FC=DFe aus der Stadt, ein Text mit Umlauten =E4=F6=FC und ";
				msg += line % 3 == 0 ? "weiter =\r\n" : "Ende.\r\n";
			}
		}
	}
	msg += "\r\n--=_bench_boundary_0123456789--\r\n";
	return msg;
}

void BM_MessageParserParse(benchmark::State &state)
{
	lib_init_once();
	static const std::string msg = make_message(10 * 1024 * 1024);
	unsigned int parts = 0;

	for (auto _ : state) {
		pool_t pool = pool_alloconly_create("bench parts", 8192);
		struct istream *input = i_stream_create_from_data(msg.data(), msg.size());
		struct message_parser_ctx *parser =
			message_parser_init(pool, input, (enum message_header_parser_flags)0,
					    (enum message_parser_flags)0);
		struct message_block block;
		struct message_part *tree;

		while (message_parser_parse_next_block(parser, &block) > 0)
			benchmark::DoNotOptimize(block.size);
		// The tree is measured only if deinit succeeded. The root's body size includes the child
		// parts, so header plus body must equal the whole message.
		if (message_parser_deinit(&parser, &tree) < 0 ||
		    tree->header_size.physical_size + tree->body_size.physical_size != msg.size())
			state.SkipWithError("parse did not cover the message");
		parts = 0;
		for (const struct message_part *child = tree->children; child != NULL;
		     child = child->next)
			parts++;
		i_stream_unref(&input);
		pool_unref(&pool);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * msg.size());
	state.counters["parts"] = parts;
}
BENCHMARK(BM_MessageParserParse)->Unit(benchmark::kMillisecond);

// The same message from a file, read through a bounded stream buffer.
void BM_MessageParserParseFile(benchmark::State &state)
{
	lib_init_once();
	static const std::string msg = make_message(10 * 1024 * 1024);
	char path[] = "/tmp/bench-message-parser.XXXXXX";
	int fd = mkstemp(path);

	if (fd == -1 || write(fd, msg.data(), msg.size()) != (ssize_t)msg.size()) {
		state.SkipWithError("temporary file failed");
		return;
	}
	// The open descriptor keeps the data readable after the name is gone, and the final close
	// frees it.
	unlink(path);
	for (auto _ : state) {
		pool_t pool = pool_alloconly_create("bench parts", 8192);
		// The last argument leaves the descriptor open when the stream is released, because the
		// next pass reads it again. The size check below would fail if a new stream did not start
		// at the beginning of the file.
		struct istream *input = i_stream_create_fd(fd, 64 * 1024, false);
		struct message_parser_ctx *parser =
			message_parser_init(pool, input, (enum message_header_parser_flags)0,
					    (enum message_parser_flags)0);
		struct message_block block;
		struct message_part *tree;

		while (message_parser_parse_next_block(parser, &block) > 0)
			benchmark::DoNotOptimize(block.size);
		if (message_parser_deinit(&parser, &tree) < 0 ||
		    tree->header_size.physical_size + tree->body_size.physical_size != msg.size())
			state.SkipWithError("parse did not cover the message");
		i_stream_unref(&input);
		pool_unref(&pool);
	}
	close(fd);
	state.SetBytesProcessed((int64_t)state.iterations() * msg.size());
}
BENCHMARK(BM_MessageParserParseFile)->Unit(benchmark::kMillisecond);

} // namespace
