// Test helpers for the transaction log and index transactions: an index in a scratch directory
// with a fixed clock, raw log bytes and records, and the log's system-call seam restored after
// each test.
#ifndef MAIL_TRANSACTION_LOG_FIXTURE_H
#define MAIL_TRANSACTION_LOG_FIXTURE_H

#include "lib.h"
#include "ioloop.h"
#include "mail-index-private.h"
#include "mail-transaction-log-private.h"
#include "../lib/file-fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

constexpr time_t TEST_NOW = 1700000000;

// One record as stored: the type word and the body.
struct log_record {
	uint32_t type;
	std::string body;
	bool operator==(const log_record &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const log_record &r)
{
	os << "{type=0x" << std::hex << r.type << std::dec << " body=";
	for (unsigned char c : r.body)
		os << (int)c << ",";
	return os << "}";
}

template <typename T> inline std::string raw(const T &value)
{
	return std::string(reinterpret_cast<const char *>(&value), sizeof(value));
}

inline std::string u32(uint32_t v) { return raw(v); }

inline std::string u16(uint16_t v) { return raw(v); }

// A record's bytes with its size encoded as the log stores it.
inline std::string record_bytes(uint32_t type, const std::string &body)
{
	return u32(mail_index_uint32_to_offset(8 + body.size())) + u32(type) + body;
}

// The records of a log file image after its header; a size word of 0 ends them.
inline std::vector<log_record> parse_records(const std::string &file)
{
	std::vector<log_record> records;
	uint16_t hdr_size;
	memcpy(&hdr_size, file.data() + 2, sizeof(hdr_size));
	size_t pos = hdr_size;
	while (pos + 8 <= file.size()) {
		uint32_t size, type;
		memcpy(&size, file.data() + pos, 4);
		memcpy(&type, file.data() + pos + 4, 4);
		size = mail_index_offset_to_uint32(size);
		if (size < 8 || pos + size > file.size())
			break;
		records.push_back({ type, file.substr(pos + 8, size - 8) });
		pos += size;
	}
	return records;
}

class index_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		lib_init();
		ioloop_time = TEST_NOW;
		saved_io = mail_transaction_log_io;
	}

	void TearDown() override
	{
		close_index();
		mail_transaction_log_io = saved_io;
	}

	void open_index(enum mail_index_open_flags flags = MAIL_INDEX_OPEN_FLAG_CREATE,
			enum file_lock_method method = FILE_LOCK_METHOD_FCNTL)
	{
		close_index();
		index = mail_index_alloc(dir.path().c_str(), "pelmora.index");
		ASSERT_EQ(mail_index_open(index, flags, method), 1)
			<< mail_index_get_error_message(index);
	}

	void close_index()
	{
		if (index != NULL)
			mail_index_free(&index);
	}

	std::string log_path() const { return dir / "pelmora.index.log"; }

	std::string error() const
	{
		const char *e = mail_index_get_error_message(index);
		return e == NULL ? "" : e;
	}

	struct mail_transaction_log_file *head() const { return index->log->head; }

	// Commits and expects success; the log position reached.
	std::pair<uint32_t, uoff_t> commit(struct mail_index_transaction **t)
	{
		uint32_t seq = 0;
		uoff_t offset = 0;
		EXPECT_EQ(mail_index_transaction_commit(t, &seq, &offset), 0) << error();
		return { seq, offset };
	}

	// The records a log file holds, read from disk.
	std::vector<log_record> disk_records() const { return parse_records(read_file(log_path())); }

	temp_dir dir;
	struct mail_index *index = NULL;
	struct mail_transaction_log_io saved_io;
};

#endif
