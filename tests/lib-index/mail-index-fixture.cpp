// Test helpers for the mail index: log capture and index file builders.
#include "mail-index-fixture.h"

#include <cstdio>

namespace {

// Shared by every index_log_capture, because the handler is a plain function with no object to
// reach. Creating or destroying a capture empties it, so two captures must not overlap: the end of
// one drops what the other has collected.
std::vector<std::string> captured_lines;

void capture_handler(enum log_type type, const char *format, va_list args)
{
	char buf[4096];
	// The text is cut to 4095 characters and an ending zero, so contains() has to be given a
	// longer message in its cut form.
	vsnprintf(buf, sizeof(buf), format, args);
	if (type == LOG_TYPE_WARNING || type == LOG_TYPE_ERROR)
		captured_lines.emplace_back(buf);
}

}

index_log_capture::index_log_capture()
{
	captured_lines.clear();
	i_set_error_handler(capture_handler);
}

index_log_capture::~index_log_capture()
{
	i_set_error_handler(NULL);
	captured_lines.clear();
}

const std::vector<std::string> &index_log_capture::lines() const
{
	return captured_lines;
}

bool index_log_capture::contains(const std::string &text) const
{
	for (const std::string &line : captured_lines) {
		if (line == text)
			return true;
	}
	return false;
}

void index_log_capture::clear()
{
	captured_lines.clear();
}

struct mail_index_header test_index_header(uint32_t indexid)
{
	struct mail_index_header hdr;
	memset(&hdr, 0, sizeof(hdr));
	hdr.major_version = MAIL_INDEX_MAJOR_VERSION;
	hdr.minor_version = MAIL_INDEX_MINOR_VERSION;
	hdr.base_header_size = sizeof(hdr);
	hdr.header_size = sizeof(hdr);
	hdr.record_size = MAIL_INDEX_RECORD_MIN_SIZE;
	hdr.compat_flags = MAIL_INDEX_COMPAT_LITTLE_ENDIAN;
	hdr.indexid = indexid;
	hdr.uid_validity = 1;
	hdr.next_uid = 1;
	hdr.first_recent_uid = 1;
	hdr.first_unseen_uid_lowwater = 1;
	hdr.first_deleted_uid_lowwater = 1;
	hdr.log_file_seq = 1;
	// Head and tail both stand right behind the log header, so no records lie between them.
	hdr.log_file_head_offset = MAIL_INDEX_LOG_HDR_SIZE;
	hdr.log_file_tail_offset = MAIL_INDEX_LOG_HDR_SIZE;
	return hdr;
}

index_file_builder::index_file_builder(uint32_t indexid) : hdr(test_index_header(indexid))
{
}

void index_file_builder::add_ext(const std::string &name, const std::string &hdr_data,
				 uint16_t record_offset, uint16_t record_size,
				 uint16_t record_align, uint32_t reset_id)
{
	struct mail_index_ext_header ext;
	ext.hdr_size = (uint32_t)hdr_data.size();
	ext.reset_id = reset_id;
	ext.record_offset = record_offset;
	ext.record_size = record_size;
	ext.record_align = record_align;
	ext.name_size = (uint16_t)name.size();
	std::string block((const char *)&ext, sizeof(ext));
	block += name;
	// Zeros after the name bring the header data to the offset computed from the name's length.
	// The padding below rounds the block up to a multiple of 8: 45 bytes become (45 + 7) & ~7 =
	// 48.
	block.resize(mail_index_map_ext_hdr_offset((unsigned int)name.size()), '\0');
	block += hdr_data;
	block.resize((block.size() + 7) & ~(size_t)7, '\0');
	ext_area += block;
	hdr.header_size = (uint32_t)(sizeof(hdr) + ext_area.size());
}

void index_file_builder::add_record(uint32_t uid, uint8_t flags, const std::string &ext_data)
{
	// The size comes from hdr.record_size, which add_ext() does not raise. A caller with extension
	// data must raise it first, or the copy below is cut to the room left.
	std::string rec(hdr.record_size, '\0');
	memcpy(&rec[0], &uid, sizeof(uid));
	rec[4] = (char)flags;
	if (!ext_data.empty())
		memcpy(&rec[MAIL_INDEX_RECORD_MIN_SIZE], ext_data.data(),
		       std::min(ext_data.size(), rec.size() - MAIL_INDEX_RECORD_MIN_SIZE));
	records += rec;
	hdr.messages_count++;
	if ((flags & MAIL_SEEN) != 0)
		hdr.seen_messages_count++;
	if ((flags & MAIL_DELETED) != 0)
		hdr.deleted_messages_count++;
	// UIDs 5 and then 3 leave next_uid at 6.
	if (uid >= hdr.next_uid)
		hdr.next_uid = uid + 1;
}

std::string index_file_builder::bytes() const
{
	std::string out((const char *)&hdr, sizeof(hdr));
	return out + ext_area + records;
}

std::string keywords_hdr_data(const std::vector<std::string> &names)
{
	uint32_t count = (uint32_t)names.size();
	std::string data((const char *)&count, sizeof(count));
	std::string area;
	for (const std::string &name : names) {
		// Offsets count from the start of the names, not of the data: "ab" and "c" get 0 and 3,
		// since each name keeps its ending zero.
		struct mail_index_keyword_header_rec rec = { 0, (uint32_t)area.size() };
		data.append((const char *)&rec, sizeof(rec));
		area += name;
		area += '\0';
	}
	return data + area;
}

struct mail_index *test_index_open(const std::string &dir, enum mail_index_open_flags extra_flags)
{
	struct mail_index *index = mail_index_alloc(dir.c_str(), TEST_INDEX_PREFIX);
	int ret = mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE | extra_flags,
				  FILE_LOCK_METHOD_FCNTL);
	// ASSERT cannot be used in a function that returns a value, so the caller gets the index even
	// after a failure and has to free it.
	EXPECT_EQ(ret, 1) << (index->error != NULL ? index->error : "");
	return index;
}
