// Test helpers for the cache file: an index of messages whose map carries the "cache"
// extension, with every commit's cache changes replayed into it.
#ifndef MAIL_CACHE_INDEX_FIXTURE_H
#define MAIL_CACHE_INDEX_FIXTURE_H

#include "mail-index-fixture.h"
#include "ioloop.h"
#include "mail-cache-replay-fixture.h"

#include <string>

// An index of messages with UIDs 1..count whose records have room for cache offsets.
class cache_test_index {
public:
	explicit cache_test_index(uint32_t count, uint32_t day_first_uid7 = 0,
				  uint32_t day_stamp = 0,
				  enum mail_index_open_flags flags = (enum mail_index_open_flags)0)
	{
		ioloop_time = 1700000000;
		index = test_index_open(dir.path(), flags);
		cache = index->cache;

		EXPECT_EQ(cache_test_index_fill(index, count), 0);
		index->map->hdr.day_first_uid[7] = day_first_uid7;
		index->map->hdr.day_stamp = day_stamp;

		cache_test_replay_failures = 0;
		cache_test_replay_install();
	}
	~cache_test_index()
	{
		mail_index_free(&index);
		cache_test_replay_uninstall();
		EXPECT_EQ(cache_test_replay_failures, 0u);
	}
	cache_test_index(const cache_test_index &) = delete;
	cache_test_index &operator=(const cache_test_index &) = delete;

	std::string cache_path() const { return dir / (TEST_INDEX_PREFIX MAIL_CACHE_FILE_SUFFIX); }

	temp_dir dir;
	struct mail_index *index;
	struct mail_cache *cache;
};

#endif
