// Test helpers for index synchronisation: a fresh index in a scratch directory, commits of
// appends and of a user's changes, a whole driver sync, and a map's bytes without its log
// positions (for comparing the maps two index objects replayed).
#ifndef MAIL_INDEX_SYNC_FIXTURE_H
#define MAIL_INDEX_SYNC_FIXTURE_H

#include "mail-index-fixture.h"
#include "mail-index-sync-private.h"
#include "mail-index-transaction-private.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class index_sync_test : public ::testing::Test {
protected:
	temp_dir dir;
	struct mail_index *index = NULL;

	void SetUp() override { index = test_index_open(dir.path()); }
	void TearDown() override
	{
		if (index != NULL)
			mail_index_free(&index);
	}

	// Appends count messages with UIDs from next_uid, as a driver does (EXTERNAL) or as
	// another process's delivery the driver has not seen.
	void append(struct mail_index *idx, unsigned int count, uint8_t flags = 0,
		    bool external = true)
	{
		ASSERT_EQ(mail_index_refresh(idx), 0);
		struct mail_index_view *view = mail_index_view_open(idx);
		struct mail_index_transaction *t = mail_index_transaction_begin(view,
			external ? MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL :
			(enum mail_index_transaction_flags)0);
		uint32_t next_uid = mail_index_get_header(view)->next_uid, seq;
		if (mail_index_get_header(view)->uid_validity == 0) {
			uint32_t uid_validity = 1234;
			mail_index_update_header(t, offsetof(struct mail_index_header, uid_validity),
						 &uid_validity, sizeof(uid_validity), false);
		}
		for (unsigned int i = 0; i < count; i++) {
			mail_index_append(t, next_uid + i, &seq);
			if (flags != 0)
				mail_index_update_flags(t, seq, MODIFY_REPLACE, (enum mail_flags)flags);
		}
		ASSERT_EQ(mail_index_transaction_commit(&t, NULL, NULL), 0);
		mail_index_view_close(&view);
	}

	// Commits one ordinary (user's) transaction built by fill.
	template <typename F>
	void user_change(F fill, enum mail_index_transaction_flags flags =
			 (enum mail_index_transaction_flags)0)
	{
		ASSERT_EQ(mail_index_refresh(index), 0);
		struct mail_index_view *view = mail_index_view_open(index);
		struct mail_index_transaction *t = mail_index_transaction_begin(view, flags);
		fill(t);
		ASSERT_EQ(mail_index_transaction_commit(&t, NULL, NULL), 0);
		mail_index_view_close(&view);
	}

	std::vector<struct mail_index_sync_rec> sync_all(enum mail_index_sync_flags flags =
							 (enum mail_index_sync_flags)0)
	{
		std::vector<struct mail_index_sync_rec> recs;
		struct mail_index_sync_ctx *ctx;
		struct mail_index_view *view;
		struct mail_index_transaction *trans;
		EXPECT_EQ(mail_index_sync_begin(index, &ctx, &view, &trans, flags), 1);
		struct mail_index_sync_rec rec;
		while (mail_index_sync_next(ctx, &rec))
			recs.push_back(rec);
		EXPECT_FALSE(mail_index_sync_have_more(ctx));
		EXPECT_EQ(mail_index_sync_commit(&ctx), 0);
		EXPECT_EQ(ctx, nullptr);
		return recs;
	}

	std::string map_bytes(struct mail_index *idx)
	{
		struct mail_index_map *map = idx->map;
		std::string s((const char *)map->hdr_base + sizeof(map->hdr),
			      map->hdr.header_size - sizeof(map->hdr));
		struct mail_index_header h = map->hdr;
		h.log_file_tail_offset = 0;
		s.append((const char *)&h, offsetof(struct mail_index_header, log_file_seq));
		s.append((const char *)map->rec_map->records,
			 (size_t)map->hdr.messages_count * map->hdr.record_size);
		return s;
	}
};

#endif
