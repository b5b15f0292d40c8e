// skiv message files: which files and message headers are read and which refused, the
// metadata block read to its end (or as expunged), in-place updates that fit and ones
// that grow the file in pieces, the cache of open files, moves to and from the ALT
// directory, and the metadata derived for maildir files.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "skiv-fixture.h"
#include "skiv-file.h"
#include "skiv-index.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The sizes of the positioned writes made on watched_fd.
static int watched_fd = -1;
static std::vector<size_t> pwrite_sizes;

extern "C" ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
	if (fd == watched_fd)
		pwrite_sizes.push_back(count);
	return (ssize_t)syscall(SYS_pwrite64, fd, buf, count, offset);
}

namespace {

const std::string META = std::string("\x0a\x01\x03\x0a", 4);

std::string msg_header(const char *magic, const std::string &uid_hex, size_t size, char last)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "N %s %016llX", uid_hex.c_str(), (unsigned long long)size);
	return std::string(magic, 2) + buf + std::string(1, last);
}

// A file of one message with the given header line fields after "1 ".
std::string one_message_file(const std::string &first_line, const std::string &msg_hdr,
			     const std::string &body, const std::string &meta_lines)
{
	return first_line + "\n" + msg_hdr + body + META + meta_lines + std::string(64, ' ') + "\n";
}

struct file_case {
	const char *what;
	uint32_t file_id;
	std::string content;
	int ret;
	uint32_t uid;
	const char *error;
};

class SkivFileTest : public SkivMailboxTest {
protected:
	std::string file_name(uint32_t file_id)
	{
		return (file_id & SKIV_SINGLE_FILE_ID_FLAG) != 0 ?
			"u." + std::to_string(file_id & ~SKIV_SINGLE_FILE_ID_FLAG) :
			"m." + std::to_string(file_id);
	}
};

TEST_F(SkivFileTest, HeadersReadAndRefused)
{
	const uint32_t U = SKIV_SINGLE_FILE_ID_FLAG;
	const std::string hdr = msg_header("\x01\x02", "00000000", 4, '\n');
	const file_case cases[] = {
		{"single", U | 5, one_message_file("1 M1e C0 A00000000", hdr, "body", "F00000\n"),
		 1, 5, NULL},
		{"fields in any order", U | 6,
		 one_message_file("1 A00000000 Zq C0 M1e", hdr, "body", ""), 1, 6, NULL},
		{"A is X", U | 7, one_message_file("1 M1e C0 AX", hdr, "body", ""), 1, 7, NULL},
		{"version", U | 8, one_message_file("2 M1e C0 A00000000", hdr, "body", ""), 0, 0,
		 "corrupted: Invalid skiv version"},
		{"no M", U | 9, one_message_file("1 C0 A00000000", hdr, "body", ""), 0, 0,
		 "corrupted: Missing message header size"},
		{"zero M", U | 10, one_message_file("1 M0 C0 A00000000", hdr, "body", ""), 0, 0,
		 "corrupted: Missing message header size"},
		{"bad magic", U | 11, one_message_file("1 M1e C0 A00000000",
			msg_header("\x01\x03", "00000000", 4, '\n'), "body", ""), 0, 0, NULL},
		{"no LF", U | 12, one_message_file("1 M1e C0 A00000000",
			msg_header("\x01\x02", "00000000", 4, ' '), "body", ""), 0, 0, NULL},
		{"short file", U | 13, "1 M1e C0 A00000000\n\x01\x02N 0000", 0, 0, NULL},
		{"empty file", U | 14, "", 0, 0, "corrupted: Invalid skiv version"},
		{"multi upper-case uid", 3, one_message_file("1 M1e C0 A00000000",
			msg_header("\x01\x02", "0000002A", 4, '\n'), "body", ""), 1, 42, NULL},
		{"multi lower-case uid", 4, one_message_file("1 M1e C0 A00000000",
			msg_header("\x01\x02", "0000002a", 4, '\n'), "body", ""), 1, 0, NULL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		write_file(mail_dir() + "/" + file_name(c.file_id), c.content);
		log_capture log;
		struct skiv_file *file = skiv_file_init(mbox, c.file_id);
		uint32_t uid = 0;
		uoff_t size = 0;
		bool expunged = true;
		struct istream *input = NULL;
		EXPECT_EQ(skiv_file_get_mail_stream(file, 0, &uid, &size, &input, &expunged), c.ret);
		EXPECT_FALSE(expunged);
		if (c.ret > 0) {
			EXPECT_EQ(uid, c.uid);
			EXPECT_EQ(size, 4u);
			const unsigned char *data;
			size_t n;
			ASSERT_NE(input, nullptr);
			ASSERT_GT(i_stream_read_data(input, &data, &n, 3), 0);
			EXPECT_EQ(std::string((const char *)data, 4), "body");
			i_stream_unref(&input);
		}
		if (strcmp(c.what, "A is X") == 0) {
			EXPECT_TRUE(file->nonappendable);
		}
		if (c.error != NULL) {
			ASSERT_FALSE(log.errors.empty());
			EXPECT_NE(log.errors[0].find(c.error), std::string::npos) << log.errors[0];
		}
		skiv_file_unref(&file);
	}
	// a file that exists nowhere reads as expunged
	struct skiv_file *file = skiv_file_init(mbox, U | 99);
	uint32_t uid;
	uoff_t size;
	bool expunged = false;
	EXPECT_EQ(skiv_file_get_mail_stream(file, 0, &uid, &size, NULL, &expunged), 1);
	EXPECT_TRUE(expunged);
	skiv_file_unref(&file);
}

TEST_F(SkivFileTest, MetadataBlocks)
{
	const std::string hdr = msg_header("\x01\x02", "00000000", 4, '\n');
	const struct {
		const char *what;
		std::string content;
		int ret;
		bool expunged;
		const char *flags;
	} cases[] = {
		{"padded", one_message_file("1 M1e", hdr, "body", "FA0D00\nKa b\n"), 1, false,
		 "A0D00"},
		{"no padding at EOF", "1 M1e\n" + hdr + "body" + META + "F00S00\nKa\n", 1, true,
		 "00S00"},
		{"empty line ends it", "1 M1e\n" + hdr + "body" + META + "FAFDST\n\n", 1, false,
		 "AFDST"},
		{"bad magic", "1 M1e\n" + hdr + "body" + "\x0a\x01\x04\x0a" + "F00000\n", 0,
		 false, NULL},
		{"nothing after the body", "1 M1e\n" + hdr + "body", 0, false, NULL},
	};
	uint32_t uid = 20;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		uint32_t id = SKIV_SINGLE_FILE_ID_FLAG | uid++;
		write_file(mail_dir() + "/" + file_name(id), c.content);
		struct skiv_file *file = skiv_file_init(mbox, id);
		bool expunged = !c.expunged;
		EXPECT_EQ(skiv_file_metadata_seek_mail_offset(file, 0, &expunged), c.ret);
		if (c.ret > 0) {
			EXPECT_EQ(expunged, c.expunged);
			EXPECT_STREQ(skiv_file_metadata_get(file, SKIV_METADATA_FLAGS), c.flags);
		}
		skiv_file_unref(&file);
	}

	const struct {
		const char *value;
		enum mail_flags flags;
	} flag_cases[] = {
		{"00000", (enum mail_flags)0},
		{"AFDST", MAIL_ANSWERED | MAIL_FLAGGED | MAIL_DELETED | MAIL_SEEN | MAIL_DRAFT},
		{"x0000", MAIL_ANSWERED},
		{"0000?", MAIL_DRAFT},
		{"01", MAIL_FLAGGED},
		{"0000011", (enum mail_flags)0},
	};
	for (const auto &c : flag_cases)
		EXPECT_EQ(skiv_mail_metadata_flags_parse(c.value), c.flags) << c.value;
}

// A change that fits is written in place: the file keeps its size and its block still
// ends with a line beginning with a space. One 300 bytes larger than the block, in the
// last message of the file, extends the file by 364 bytes of spaces ending in LF,
// written in pieces of at most 256 bytes.
TEST_F(SkivFileTest, MetadataUpdatesInPlaceAndGrowing)
{
	ASSERT_EQ(save(box, "Subject: m\n\nbody\n"), 1u);
	std::string path = mail_dir() + "/u.1";
	std::string before = read_file(path);
	struct skiv_file *file = skiv_file_init(mbox, SKIV_SINGLE_FILE_ID_FLAG | 1);
	bool expunged;

	ASSERT_EQ(skiv_file_metadata_seek_mail_offset(file, 0, &expunged), 1);
	skiv_file_metadata_set(file, SKIV_METADATA_FLAGS, "AF000");
	skiv_file_metadata_set(file, SKIV_METADATA_KEYWORDS, "short");
	ASSERT_EQ(skiv_file_metadata_write(file), 1);
	std::string after = read_file(path);
	EXPECT_EQ(after.size(), before.size());
	EXPECT_NE(after.find("\nFAF000\n"), std::string::npos);
	EXPECT_NE(after.find("\nKshort\n "), std::string::npos);
	EXPECT_EQ(after.back(), '\n');

	// the K line is the last line: prefix + text = metadata_len + 300
	ASSERT_EQ(skiv_file_metadata_seek_mail_offset(file, 0, &expunged), 1);
	unsigned int count = array_count(&file->metadata_line_ends);
	ASSERT_GE(count, 2u);
	ASSERT_EQ((*array_idx(&file->metadata, count - 1))[0], 'K');
	unsigned int prefix = *array_idx(&file->metadata_line_ends, count - 2);
	std::string value(file->metadata_len + 300 - prefix - 2, 'k');
	skiv_file_metadata_set(file, SKIV_METADATA_KEYWORDS, value.c_str());
	watched_fd = file->fd;
	pwrite_sizes.clear();
	ASSERT_EQ(skiv_file_metadata_write(file), 1);
	watched_fd = -1;
	std::string grown = read_file(path);
	EXPECT_EQ(grown.size(), after.size() + 364);
	EXPECT_EQ(grown.back(), '\n');
	ASSERT_GE(pwrite_sizes.size(), 3u);
	EXPECT_EQ(pwrite_sizes[0], 256u);
	EXPECT_EQ(pwrite_sizes[1], 108u);
	ASSERT_EQ(skiv_file_metadata_seek_mail_offset(file, 0, &expunged), 1);
	EXPECT_FALSE(expunged);
	EXPECT_EQ(std::string(skiv_file_metadata_get(file, SKIV_METADATA_KEYWORDS)), value);
	EXPECT_STREQ(skiv_file_metadata_get(file, SKIV_METADATA_FLAGS), "AF000");
	skiv_file_unref(&file);
	EXPECT_EQ(read_all(box), std::vector<std::string>{"Subject: m\n\nbody\n"});
}

// Past SKIV_MAX_OPEN_FILES the least recently used unreferenced files are closed.
TEST_F(SkivFileTest, OpenFileCacheIsBounded)
{
	mailbox_close(&box);
	env.set("SKIV_MAX_OPEN_FILES", "2");
	box = open_box();
	ASSERT_NE(box, nullptr);
	mbox = skiv(box);
	EXPECT_EQ(save_many(box, {"Subject: 1\n\n1\n", "Subject: 2\n\n2\n", "Subject: 3\n\n3\n",
				  "Subject: 4\n\n4\n", "Subject: 5\n\n5\n"}).size(), 5u);
	EXPECT_EQ(read_all(box).size(), 5u);
	EXPECT_LE(array_count(&mbox->open_files), 2u);
	unsigned int count;
	struct skiv_file *const *files = array_get(&mbox->open_files, &count);
	for (unsigned int i = 0; i < count; i++)
		EXPECT_EQ(files[i]->refcount, 0);
	// the most recently read stay
	ASSERT_EQ(count, 2u);
	EXPECT_EQ(files[1]->file_id, SKIV_SINGLE_FILE_ID_FLAG | 5);
}

// A file moves to the ALT directory and back, readable all the while; a file whose path
// vanished is not moved.
TEST_F(SkivFileTest, MoveToAndFromAlt)
{
	mailbox_close(&box);
	const char *error;
	std::string alt = root + "/alt";
	mstorage = create_user_storage("skiv:" + root + ":ALT=" + alt, &error,
				       (enum mail_storage_flags)0);
	ASSERT_NE(mstorage, nullptr) << error;
	box = open_box();
	ASSERT_NE(box, nullptr);
	mbox = skiv(box);
	ASSERT_EQ(save(box, "Subject: alt\n\nbody\n"), 1u);
	std::string content = read_file(mail_dir() + "/u.1");

	struct skiv_file *file = skiv_file_init(mbox, SKIV_SINGLE_FILE_ID_FLAG | 1);
	ASSERT_EQ(skiv_file_open_if_needed(file), 1);
	EXPECT_EQ(skiv_file_move(file, true), 0);
	EXPECT_TRUE(file->alt_path);
	std::string alt_dir = alt + "/INBOX/skiv-Mails";
	EXPECT_EQ(read_file(alt_dir + "/u.1"), content);
	EXPECT_TRUE(message_files(mail_dir()).empty());
	EXPECT_TRUE(message_files(alt_dir) == std::vector<std::string>{"u.1"});
	skiv_file_unref(&file);
	EXPECT_EQ(read_all(box), std::vector<std::string>{"Subject: alt\n\nbody\n"});

	file = skiv_file_init(mbox, SKIV_SINGLE_FILE_ID_FLAG | 1);
	ASSERT_EQ(skiv_file_open_if_needed(file), 1);
	EXPECT_EQ(skiv_file_move(file, false), 0);
	EXPECT_EQ(read_file(mail_dir() + "/u.1"), content);
	EXPECT_TRUE(message_files(alt_dir).empty());

	ASSERT_EQ(unlink((mail_dir() + "/u.1").c_str()), 0);
	EXPECT_EQ(skiv_file_move(file, true), 0);
	EXPECT_TRUE(message_files(alt_dir).empty());
	skiv_file_unref(&file);
}

// New files are created exclusively: an existing name is never truncated.
TEST_F(SkivFileTest, CreateIsExclusive)
{
	std::string path = mail_dir() + "/temp.taken";
	write_file(path, "keep me");
	EXPECT_EQ(skiv_create_fd(mbox, path.c_str()), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(read_file(path), "keep me");
}

// A maildir file's received and save times are its modification and change times, its
// GUID the base of its name and its virtual size the W field.
TEST_F(SkivFileTest, MaildirFileMetadata)
{
	const std::string name = "1700000000.M1P2.host,W=30:2,S";
	std::string path = mail_dir() + "/" + name;
	write_file(path, "Subject: x\n\nbody\n");
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	struct skiv_file *file = skiv_file_init_new_maildir(mbox, name.c_str());
	char buf[32];
	snprintf(buf, sizeof(buf), "%lx", (unsigned long)st.st_mtime);
	EXPECT_STREQ(skiv_file_metadata_get(file, SKIV_METADATA_RECEIVED_TIME), buf);
	snprintf(buf, sizeof(buf), "%lx", (unsigned long)st.st_ctime);
	EXPECT_STREQ(skiv_file_metadata_get(file, SKIV_METADATA_SAVE_TIME), buf);
	EXPECT_STREQ(skiv_file_metadata_get(file, SKIV_METADATA_GUID), "1700000000.M1P2.host,W=30");
	EXPECT_STREQ(skiv_file_metadata_get(file, SKIV_METADATA_VIRTUAL_SIZE), "1e");
	// flags only while the maildir keywords are open
	EXPECT_EQ(skiv_file_metadata_get(file, SKIV_METADATA_FLAGS), nullptr);
	skiv_file_unref(&file);
}

}  // namespace
