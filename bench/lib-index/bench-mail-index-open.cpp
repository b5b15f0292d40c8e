// Benchmarks of opening an index of 100,000 records (16 bytes each, with a keywords and a data
// extension): the file read into memory and the file memory-mapped, each open followed by a
// view over all messages; reported in opens per second and records per second.
#include "lib.h"
#include "unlink-directory.h"
#include "ioloop.h"
#include "mail-index-private.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

// Builds the bytes of an index file by hand, a base header, two extension blocks and fixed-size
// records, and writes them once to a scratch directory. run_open() then opens that file again in
// each iteration, checks the message count through a view and reads the last UID before closing.
// The two benchmarks differ just in the open flag they pass. The header fields, the extension
// offsets and the record loop describe one layout and have to be changed together.
const unsigned int RECORDS = 100000;

// Lays out one extension: its header struct, the name, padding up to where the header data must
// begin, the data, and padding to a multiple of 8. A block of 21 bytes grows to (21 + 7) & ~7 =
// 24, so a following block starts aligned.
std::string ext_block(const std::string &name, const std::string &data, uint16_t record_offset,
		      uint16_t record_size, uint16_t record_align)
{
	struct mail_index_ext_header ext = {};
	ext.hdr_size = (uint32_t)data.size();
	ext.record_offset = record_offset;
	ext.record_size = record_size;
	ext.record_align = record_align;
	ext.name_size = (uint16_t)name.size();
	std::string block((const char *)&ext, sizeof(ext));
	block += name;
	block.resize(mail_index_map_ext_hdr_offset((unsigned int)name.size()), '\0');
	block += data;
	block.resize((block.size() + 7) & ~(size_t)7, '\0');
	return block;
}

std::string index_file_bytes(uint32_t indexid)
{
	uint32_t kw_count = 2;
	std::string kw((const char *)&kw_count, 4);
	struct mail_index_keyword_header_rec recs[2] = { { 0, 0 }, { 0, 5 } };
	kw.append((const char *)recs, sizeof(recs));
	// The explicit length keeps the embedded NULs; without it the append would stop after "Junk".
	// The second name starts at offset 5, as recs says.
	kw.append("Junk\0work\0", 10);
	// Within the 16-byte record the keywords take byte 8 and the data bytes 12 to 15, clear of the
	// UID and flags in front.
	std::string exts = ext_block("keywords", kw, 8, 1, 1) +
		ext_block("data", "0123456789abcdef", 12, 4, 4);

	struct mail_index_header hdr = {};
	hdr.major_version = MAIL_INDEX_MAJOR_VERSION;
	hdr.minor_version = MAIL_INDEX_MINOR_VERSION;
	hdr.base_header_size = sizeof(hdr);
	// Records start right after the extension blocks, so this has to include their padded size.
	hdr.header_size = (uint32_t)(sizeof(hdr) + exts.size());
	hdr.record_size = 16;
	hdr.compat_flags = MAIL_INDEX_COMPAT_LITTLE_ENDIAN;
	hdr.indexid = indexid;
	hdr.uid_validity = 1;
	hdr.next_uid = RECORDS + 1;
	hdr.messages_count = RECORDS;
	// Agrees with the MAIL_SEEN flag that the loop below puts in each record.
	hdr.seen_messages_count = RECORDS;
	hdr.first_recent_uid = 1;
	hdr.first_unseen_uid_lowwater = RECORDS + 1;
	hdr.first_deleted_uid_lowwater = RECORDS + 1;
	hdr.log_file_seq = 1;
	// Equal head and tail offsets leave no stretch of log between them.
	hdr.log_file_head_offset = hdr.log_file_tail_offset = MAIL_INDEX_LOG_HDR_SIZE;

	std::string out((const char *)&hdr, sizeof(hdr));
	out += exts;
	std::string rec(16, '\0');
	for (uint32_t uid = 1; uid <= RECORDS; uid++) {
		memcpy(&rec[0], &uid, 4);
		rec[4] = MAIL_SEEN;
		// Two bits for the two keywords: UID 5 gives 1, UID 7 gives 3 and UID 8 gives 0.
		rec[8] = (char)(uid & 3);
		out += rec;
	}
	return out;
}

void run_open(benchmark::State &state, enum mail_index_open_flags flags)
{
	lib_init();
	ioloop_time = time(NULL);
	char tmpl[] = "/tmp/bench-mail-index-open.XXXXXX";
	if (mkdtemp(tmpl) == NULL) {
		state.SkipWithError("mkdtemp() failed");
		return;
	}
	std::string path = std::string(tmpl) + "/pelmora.index";
	std::string bytes = index_file_bytes((uint32_t)ioloop_time);
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	// A short write counts as a failure too, since a truncated file would not hold the promised
	// records.
	if (fd == -1 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
		state.SkipWithError("writing the index file failed");
		return;
	}
	close(fd);

	uint64_t uid_sum = 0;
	for (auto _ : state) {
		struct mail_index *index = mail_index_alloc(tmpl, "pelmora.index");
		if (mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE | flags,
				    FILE_LOCK_METHOD_FCNTL) <= 0) {
			state.SkipWithError("mail_index_open() failed");
			mail_index_free(&index);
			break;
		}
		struct mail_index_view *view = mail_index_view_open(index);
		uint32_t count = mail_index_view_get_messages_count(view);
		if (count != RECORDS)
			state.SkipWithError("wrong message count");
		uint32_t uid;
		// Sequence numbers start at 1, so count names the last message and the lookup reaches the
		// end of the records.
		mail_index_lookup_uid(view, count, &uid);
		uid_sum += uid;
		mail_index_view_close(&view);
		mail_index_free(&index);
	}
	// Using the sum keeps the compiler from dropping the lookups.
	benchmark::DoNotOptimize(uid_sum);
	state.counters["opens/s"] = benchmark::Counter((double)state.iterations(),
						       benchmark::Counter::kIsRate);
	// Derived from the opens: each one accounts for RECORDS records, whether or not they were read
	// singly.
	state.counters["records/s"] = benchmark::Counter((double)state.iterations() * RECORDS,
							 benchmark::Counter::kIsRate);
	(void)unlink_directory(tmpl, true);
}

void BM_OpenRead(benchmark::State &state)
{
	run_open(state, MAIL_INDEX_OPEN_FLAG_MMAP_DISABLE);
}

void BM_OpenMmap(benchmark::State &state)
{
	run_open(state, (enum mail_index_open_flags)0);
}

}

BENCHMARK(BM_OpenRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenMmap)->Unit(benchmark::kMillisecond);
