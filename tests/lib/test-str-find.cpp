// Tests of the streaming substring search: keys across block boundaries, reset,
// and every split point and random blocks against a plain search.
#include "lib.h"
#include "str-find.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

class StrFindTest : public ::testing::Test {
protected:
	void SetUp() override { pool = pool_alloconly_create("str find test", 1024); }
	void TearDown() override { pool_unref(&pool); }

	struct str_find_context *init(const char *key)
	{
		return str_find_init(pool, key);
	}

	static bool more(struct str_find_context *ctx, const std::string &block)
	{
		return str_find_more(ctx, (const unsigned char *)block.data(), block.size());
	}

	// The index of the block at which the search reports the key, or -1.
	int first_match(struct str_find_context *ctx, const std::vector<std::string> &blocks)
	{
		str_find_reset(ctx);
		for (size_t i = 0; i < blocks.size(); i++) {
			if (more(ctx, blocks[i]))
				return i;
		}
		return -1;
	}

	// The block holding the end of the key's first occurrence, or -1.
	static int expected_match(const std::string &key, const std::vector<std::string> &blocks)
	{
		std::string text;
		for (const auto &b : blocks)
			text += b;
		size_t pos = text.find(key);
		if (pos == std::string::npos)
			return -1;
		size_t end = pos + key.size(), fed = 0;
		for (size_t i = 0; i < blocks.size(); i++) {
			fed += blocks[i].size();
			if (fed >= end)
				return i;
		}
		return -1;
	}

	pool_t pool = NULL;
};

TEST_F(StrFindTest, KeyAcrossBlocks)
{
	struct str_find_context *ctx = init("needle");

	EXPECT_FALSE(more(ctx, "hay ne"));
	EXPECT_TRUE(more(ctx, "edle hay"));
	// a hit leaves the context as it was before the call
	EXPECT_TRUE(more(ctx, "edle hay"));

	str_find_reset(ctx);
	EXPECT_FALSE(more(ctx, "edle hay"));
	str_find_deinit(&ctx);
	EXPECT_EQ(ctx, nullptr);

	EXPECT_DEATH(init(""), "assertion failed: \\(key_len > 0\\)");

	ctx = init("aaa");
	EXPECT_FALSE(more(ctx, "a"));
	EXPECT_FALSE(more(ctx, "a"));
	EXPECT_TRUE(more(ctx, "a"));
	str_find_deinit(&ctx);
}

TEST_F(StrFindTest, ResetForgetsPartialMatches)
{
	struct str_find_context *ctx = init("needle");

	EXPECT_FALSE(more(ctx, "xx nee"));
	str_find_reset(ctx);
	EXPECT_FALSE(more(ctx, "dle"));
	// empty blocks carry partial matches over
	EXPECT_FALSE(more(ctx, "nee"));
	EXPECT_FALSE(more(ctx, ""));
	EXPECT_FALSE(more(ctx, "d"));
	EXPECT_TRUE(more(ctx, "le"));
	str_find_deinit(&ctx);
}

struct whole_case {
	const char *key;
	const char *text;
	bool found;
};

static const whole_case whole_cases[] = {
	{ "needle", "a needle in a haystack", true },
	{ "needle", "a needl in a haystack", false },
	{ "needle", "needle", true },
	{ "needle", "needl", false },
	{ "x", "abcx", true },
	{ "x", "abc", false },
	{ "abab", "abaabab", true },
	{ "aab", "aaaaab", true },
	{ "aab", "abaaa", false },
	{ "ANPANMAN", "xxANPANMANxx", true },
	{ "ANPANMAN", "ANPANMAANPANMA", false },
};

TEST_F(StrFindTest, WholeText)
{
	for (const auto &c : whole_cases) {
		struct str_find_context *ctx = init(c.key);
		EXPECT_EQ(more(ctx, c.text), c.found) << c.key << " in " << c.text;
		str_find_deinit(&ctx);
	}
}

// Every way of cutting a small text into three blocks (empty ones included).
TEST_F(StrFindTest, EverySplitPoint)
{
	static const struct {
		const char *key;
		const char *text;
	} cases[] = {
		{ "needle", "hay needle stack" },
		{ "needle", "nee needl needle" },
		{ "abab", "aabaababab" },
		{ "aab", "aaaab" },
		{ "ANPANMAN", "ANPANMANPANMAN" },
		{ "q", "aaq" },
		{ "abc", "ababab" },
	};

	for (const auto &c : cases) {
		struct str_find_context *ctx = init(c.key);
		const std::string text = c.text;

		for (size_t i = 0; i <= text.size(); i++) {
			for (size_t j = i; j <= text.size(); j++) {
				std::vector<std::string> blocks = {
					text.substr(0, i), text.substr(i, j - i), text.substr(j)
				};
				EXPECT_EQ(first_match(ctx, blocks), expected_match(c.key, blocks))
					<< c.key << " split " << i << "," << j;
			}
		}
		str_find_deinit(&ctx);
	}
}

// Texts over a two-letter alphabet cut at random points, against a plain search.
TEST_F(StrFindTest, RandomBlocks)
{
	std::mt19937 rng(1234);
	auto rand_text = [&](size_t len) {
		std::string s;
		for (size_t i = 0; i < len; i++)
			s += "ab"[rng() % 2];
		return s;
	};

	for (unsigned int round = 0; round < 3000; round++) {
		std::string key = rand_text(1 + rng() % 7);
		std::string text = rand_text(rng() % 40);
		std::vector<std::string> blocks;
		for (size_t pos = 0; pos < text.size();) {
			size_t len = rng() % 12;
			blocks.push_back(text.substr(pos, len));
			pos += len;
		}

		struct str_find_context *ctx = init(key.c_str());
		EXPECT_EQ(first_match(ctx, blocks), expected_match(key, blocks))
			<< key << " in " << text;
		str_find_deinit(&ctx);
	}
}

} // namespace
