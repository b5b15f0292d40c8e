// Line-reading throughput of a file input stream over a mail-sized text file,
// opened afresh in every iteration; reported in bytes and lines per second.
#include "lib.h"
#include "istream.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A temporary file of text lines of mixed length, removed at exit.
class line_file {
public:
	explicit line_file(size_t size)
	{
		char tmpl[] = "/tmp/bench-istream.XXXXXX";
		int fd = mkstemp(tmpl);
		if (fd == -1)
			abort();
		path_ = tmpl;
		std::string content;
		for (unsigned int i = 0; content.size() < size; i++) {
			content += "Header-" + std::to_string(i % 97) + ": ";
			content.append(10 + (i * 37) % 110, (char)('a' + i % 26));
			content += i % 3 == 0 ? "\r\n" : "\n";
		}
		if (write(fd, content.data(), content.size()) != (ssize_t)content.size())
			abort();
		close(fd);
		size_ = content.size();
	}
	~line_file() { unlink(path_.c_str()); }

	const char *path() const { return path_.c_str(); }
	size_t size() const { return size_; }

private:
	std::string path_;
	size_t size_;
};

void BM_FileStreamReadLines(benchmark::State &state)
{
	static line_file file(64 * 1024 * 1024);
	size_t lines = 0;

	for (auto _ : state) {
		int fd = open(file.path(), O_RDONLY);
		struct istream *input = i_stream_create_fd(fd, 0, true);
		char *line;
		while ((line = i_stream_read_next_line(input)) != NULL) {
			benchmark::DoNotOptimize(line);
			lines++;
		}
		if (input->stream_errno != 0)
			state.SkipWithError("read failed");
		i_stream_unref(&input);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * file.size());
	state.counters["lines"] = benchmark::Counter((double)lines, benchmark::Counter::kIsRate);
}

}

BENCHMARK(BM_FileStreamReadLines)->Unit(benchmark::kMillisecond);
