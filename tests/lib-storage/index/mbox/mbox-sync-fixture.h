// Test helpers of the mbox header parsing, updating and rewriting modules: the INBOX of
// the test storage over a file the test writes, write-locked with its streams open, and
// a synchronisation context set up as a run's first pass sets it up. Messages are parsed
// one at a time into contexts the fixture owns.
#ifndef MBOX_SYNC_FIXTURE_H
#define MBOX_SYNC_FIXTURE_H

#include "lib.h"
#include "array.h"
#include "str.h"
#include "ioloop.h"
#include "istream.h"
#include "mail-index.h"
#include "istream-raw-mbox.h"
#include "mbox-file.h"
#include "mbox-lock.h"
#include "mbox-sync-private.h"
#include "mbox-fixture.h"

#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#define MBOX_TEST_FROM "From a@example.com  Mon Jan  1 00:00:00 2024\n"

// One message: a From_ line, the headers, a Subject, the blank line and the body.
static inline std::string mbox_test_message(const std::string &headers,
					    const std::string &body = "body\n")
{
	return MBOX_TEST_FROM + headers + "Subject: s\n\n" + body;
}

// A first message with X-IMAPbase (next UID 100), then one message of each header text.
static inline std::string mbox_test_file(const std::vector<std::string> &headers,
					 const std::string &body = "body\n")
{
	std::string text = mbox_test_message("X-IMAPbase: 1234 0000000099\nX-UID: 1\n");
	for (const std::string &h : headers)
		text += "\n" + mbox_test_message(h, body);
	return text;
}

class MboxSyncTest : public MboxStorageTest {
protected:
	void SetUp() override
	{
		MboxStorageTest::SetUp();
		saved_ioloop_time = ioloop_time;
		ioloop_time = 1700000000;
		hdr.uid_validity = 1234;
		hdr.next_uid = 1;
	}

	void TearDown() override
	{
		for (auto &ctx : ctxs) {
			if (ctx->header != sync_ctx.header)
				str_free(&ctx->header);
		}
		ctxs.clear();
		if (sync_ctx.header != NULL) {
			array_free(&sync_ctx.mails);
			str_free(&sync_ctx.header);
			str_free(&sync_ctx.from_line);
			pool_unref(&sync_ctx.mail_keyword_pool);
			pool_unref(&sync_ctx.saved_keywords_pool);
		}
		if (box != NULL) {
			if (lock_id != 0) {
				EXPECT_EQ(mbox_unlock(mbox, lock_id), 0);
			}
			mailbox_close(&box);
		}
		ioloop_time = saved_ioloop_time;
		MboxStorageTest::TearDown();
	}

	// The INBOX file holds text; the mailbox is opened over it and write-locked, and the
	// context stands at the start of a first pass.
	void open_file(const std::string &text)
	{
		write_file(inbox_path(), text);
		box = open_box();
		ASSERT_NE(box, nullptr);
		mbox = (struct mbox_mailbox *)box;
		if (!box->opened)
			index_storage_mailbox_open(&mbox->ibox);
		ASSERT_EQ(mbox_lock(mbox, F_WRLCK, &lock_id), 1);
		ASSERT_EQ(mbox_file_open_stream(mbox), 0);

		sync_ctx.mbox = mbox;
		sync_ctx.input = mbox->mbox_stream;
		sync_ctx.file_input = mbox->mbox_file_stream;
		sync_ctx.write_fd = mbox->mbox_fd;
		sync_ctx.hdr = &hdr;
		sync_ctx.header = str_new(default_pool, 4096);
		sync_ctx.from_line = str_new(default_pool, 256);
		array_create(&sync_ctx.mails, default_pool, 64);
		sync_ctx.mail_keyword_pool = pool_alloconly_create("mbox keywords", 512);
		sync_ctx.saved_keywords_pool = pool_alloconly_create("mbox saved keywords", 4096);
		sync_ctx.next_uid = sync_ctx.idx_next_uid = hdr.next_uid;
		sync_ctx.idx_seq = 1;
		sync_ctx.dest_first_mail = true;
		ASSERT_EQ(fstat(mbox->mbox_fd, &sync_ctx.last_stat), 0);
	}

	// The offsets of the From_ lines in text (0, then each LF before "From ").
	static std::vector<uoff_t> from_offsets(const std::string &text)
	{
		std::vector<uoff_t> offsets = { 0 };

		for (size_t pos = 0; (pos = text.find("\nFrom ", pos + 1)) != std::string::npos;) {
			bool crlf = pos > 0 && text[pos - 1] == '\r';
			offsets.push_back(crlf ? pos - 1 : pos);
		}
		return offsets;
	}

	// Parses message seq of the file (From_ line at from_offset) as the loop does:
	// the record's UID bounds come from the context, the body size from the stream.
	// With own_header the context gets a header string of its own.
	struct mbox_sync_mail_context *parse(uint32_t seq, uoff_t from_offset,
					     bool own_header = false)
	{
		auto ctx = std::make_unique<struct mbox_sync_mail_context>();
		struct mbox_sync_mail_context *c = ctx.get();

		*c = {};
		EXPECT_EQ(mbox_sync_seek(&sync_ctx, from_offset), 0);
		c->sync_ctx = &sync_ctx;
		c->seq = seq;
		c->header = own_header ? str_new(default_pool, 1024) : sync_ctx.header;
		c->mail.from_offset = from_offset;
		c->mail.offset = istream_raw_mbox_get_header_offset(sync_ctx.input);
		array_create(&c->mail.keywords, sync_ctx.mail_keyword_pool, 4);
		mbox_sync_parse_next_mail(sync_ctx.input, c);
		c->mail.body_size = istream_raw_mbox_get_body_size(sync_ctx.input,
								   c->content_length);
		ctxs.push_back(std::move(ctx));
		return c;
	}

	// Parses the messages of the file in order as a pass does, each becoming the
	// previous one for the UID checks; the contexts have their own headers.
	std::vector<struct mbox_sync_mail_context *> parse_all(const std::string &text)
	{
		std::vector<struct mbox_sync_mail_context *> result;
		std::vector<uoff_t> offsets = from_offsets(text);

		for (size_t i = 0; i < offsets.size(); i++) {
			struct mbox_sync_mail_context *c = parse(i + 1, offsets[i], true);

			if (c->mail.uid != 0)
				sync_ctx.prev_msg_uid = c->mail.uid;
			sync_ctx.dest_first_mail = false;
			result.push_back(c);
		}
		return result;
	}

	static std::string header_text(const struct mbox_sync_mail_context *ctx)
	{
		return std::string((const char *)str_data(ctx->header), str_len(ctx->header));
	}

	// The value of driver header hpos in the in-memory header, to its line end.
	static std::string value_at(const struct mbox_sync_mail_context *ctx,
				    enum header_position hpos)
	{
		if (ctx->hdr_pos[hpos] == -1)
			return "(none)";
		std::string text = header_text(ctx);
		size_t end = text.find('\n', ctx->hdr_pos[hpos]);
		return text.substr(ctx->hdr_pos[hpos], end - ctx->hdr_pos[hpos]);
	}

	unsigned int keyword(const char *name)
	{
		unsigned int idx;

		mail_index_keyword_lookup_or_create(mbox->ibox.index, name, &idx);
		return idx;
	}

	static void set_keywords(struct mbox_sync_mail_context *ctx,
				 const std::vector<unsigned int> &idx)
	{
		array_clear(&ctx->mail.keywords);
		for (unsigned int i : idx)
			array_append(&ctx->mail.keywords, &i, 1);
	}

	std::string file() { return read_file(inbox_path()); }

	struct mailbox *box = NULL;
	struct mbox_mailbox *mbox = NULL;
	unsigned int lock_id = 0;
	struct mail_index_header hdr = {};
	struct mbox_sync_context sync_ctx = {};
	std::vector<std::unique_ptr<struct mbox_sync_mail_context>> ctxs;
	time_t saved_ioloop_time = 0;
};

#endif
