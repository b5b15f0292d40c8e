// Test helpers for the mail index: a scratch index directory, the texts the index logs, and
// builders of index file bytes (base header, extension blocks, keyword headers, records).
#ifndef MAIL_INDEX_FIXTURE_H
#define MAIL_INDEX_FIXTURE_H

#include "../lib/file-fixture.h"
#include "mail-index-private.h"

#include <string>
#include <vector>

#define TEST_INDEX_PREFIX "pelmora.index"

// Collects every warning and error logged while it lives (nothing reaches standard error).
class index_log_capture {
public:
	index_log_capture();
	~index_log_capture();
	index_log_capture(const index_log_capture &) = delete;
	index_log_capture &operator=(const index_log_capture &) = delete;

	const std::vector<std::string> &lines() const;
	bool contains(const std::string &text) const;
	void clear();
};

// A header as a new index file has it, with a log position a fresh log matches.
struct mail_index_header test_index_header(uint32_t indexid);

// The bytes of an index file.
class index_file_builder {
public:
	explicit index_file_builder(uint32_t indexid = 1000);

	struct mail_index_header hdr;
	std::string ext_area;
	std::string records;

	// Appends an extension block; hdr.header_size follows.
	void add_ext(const std::string &name, const std::string &hdr_data, uint16_t record_offset = 0,
		     uint16_t record_size = 0, uint16_t record_align = 0, uint32_t reset_id = 0);
	// Appends a record of hdr.record_size bytes, counting it in the header.
	void add_record(uint32_t uid, uint8_t flags = 0, const std::string &ext_data = "");
	std::string bytes() const;
};

// The header data of a "keywords" extension naming these keywords.
std::string keywords_hdr_data(const std::vector<std::string> &names);

// An index of dir/pelmora.index, opened with CREATE; fails the test when it does not open.
struct mail_index *test_index_open(const std::string &dir,
				   enum mail_index_open_flags extra_flags =
				   (enum mail_index_open_flags)0);

#endif
