// Tests of the priority queue: items leave in order after any mix of adds and removals,
// positions stay consistent, and items that are not where they claim to be panic.
#include "lib.h"
#include "priorityq.h"
#include "death-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

struct timer {
	struct priorityq_item item;
	unsigned int time;
	unsigned int id;
};

int timer_cmp(const struct priorityq_item *item1, const struct priorityq_item *item2)
{
	const struct timer *t1 = (const struct timer *)item1, *t2 = (const struct timer *)item2;

	return t1->time < t2->time ? -1 : t1->time > t2->time ? 1 : 0;
}

class PriorityQueue : public testing::Test {
protected:
	struct priorityq *pq;
	std::vector<struct timer> timers;

	void SetUp() override
	{
		pq = priorityq_init(timer_cmp, 4);
	}

	void TearDown() override
	{
		priorityq_deinit(&pq);
		EXPECT_EQ(pq, nullptr);
	}

	void make_timers(std::initializer_list<unsigned int> times)
	{
		timers.clear();
		for (unsigned int time : times)
			timers.push_back({ {}, time, (unsigned int)timers.size() });
	}

	std::vector<unsigned int> pop_times()
	{
		std::vector<unsigned int> times;
		struct priorityq_item *item;

		while ((item = priorityq_pop(pq)) != NULL)
			times.push_back(((struct timer *)item)->time);
		return times;
	}
};

TEST_F(PriorityQueue, EmptyQueue)
{
	EXPECT_EQ(priorityq_count(pq), 0U);
	EXPECT_EQ(priorityq_peek(pq), nullptr);
	EXPECT_EQ(priorityq_pop(pq), nullptr);
}

TEST_F(PriorityQueue, PopsInTimeOrder)
{
	make_timers({ 50, 10, 40, 10, 70, 0, 30, 20, 60, 5 });
	for (struct timer &t : timers)
		priorityq_add(pq, &t.item);
	EXPECT_EQ(priorityq_count(pq), 10U);
	EXPECT_EQ(priorityq_peek(pq), &timers[5].item);
	EXPECT_EQ(priorityq_count(pq), 10U);

	EXPECT_EQ(pop_times(), (std::vector<unsigned int>{ 0, 5, 10, 10, 20, 30, 40, 50, 60, 70 }));
	EXPECT_EQ(priorityq_count(pq), 0U);
}

// Removing the root, a middle item, a leaf and the last item: each time the
// rest still comes out in order.
TEST_F(PriorityQueue, RemoveArbitraryItems)
{
	static const std::vector<unsigned int> times = { 8, 3, 9, 1, 7, 4, 6, 2, 5, 0, 11, 10 };

	for (unsigned int victim = 0; victim < times.size(); victim++) {
		timers.clear();
		for (unsigned int time : times)
			timers.push_back({ {}, time, (unsigned int)timers.size() });
		for (struct timer &t : timers)
			priorityq_add(pq, &t.item);

		priorityq_remove(pq, &timers[victim].item);
		EXPECT_EQ(priorityq_count(pq), times.size() - 1);

		std::vector<unsigned int> expected = times;
		expected.erase(expected.begin() + victim);
		std::sort(expected.begin(), expected.end());
		EXPECT_EQ(pop_times(), expected) << "removed " << times[victim];
	}
}

// A removal can move the last item up as well as down: compare against a
// sorted model over many random operations.
TEST_F(PriorityQueue, RandomAddsAndRemovals)
{
	std::mt19937 rng(1234);
	std::vector<struct timer> pool(200);
	std::vector<struct timer *> queued;

	for (unsigned int i = 0; i < pool.size(); i++)
		pool[i] = { {}, 0, i };
	std::vector<struct timer *> unused;
	for (struct timer &t : pool)
		unused.push_back(&t);

	for (unsigned int round = 0; round < 5000; round++) {
		unsigned int op = rng() % 3;
		if ((op == 0 || queued.empty()) && !unused.empty()) {
			struct timer *t = unused.back();
			unused.pop_back();
			t->time = rng() % 100;
			priorityq_add(pq, &t->item);
			queued.push_back(t);
		} else if (op == 1 && !queued.empty()) {
			unsigned int i = rng() % queued.size();
			priorityq_remove(pq, &queued[i]->item);
			unused.push_back(queued[i]);
			queued.erase(queued.begin() + i);
		} else if (!queued.empty()) {
			struct timer *first = (struct timer *)priorityq_pop(pq);
			ASSERT_NE(first, nullptr);
			for (struct timer *t : queued)
				ASSERT_LE(first->time, t->time);
			auto it = std::find(queued.begin(), queued.end(), first);
			ASSERT_NE(it, queued.end());
			queued.erase(it);
			unused.push_back(first);
		}
		ASSERT_EQ(priorityq_count(pq), queued.size());
		// the positions are a permutation of 0..count-1
		std::vector<bool> taken(queued.size());
		for (struct timer *t : queued) {
			ASSERT_LT(t->item.idx, taken.size());
			ASSERT_FALSE(taken[t->item.idx]);
			taken[t->item.idx] = true;
		}
	}
}

using PriorityQueueDeathTest = PriorityQueue;

TEST_F(PriorityQueueDeathTest, ItemsNotAtTheirPosition)
{
	make_timers({ 3, 1, 2 });
	for (struct timer &t : timers)
		priorityq_add(pq, &t.item);

	// never added, but its position is that of a queued item
	struct timer stranger = { { 2 }, 0, 99 };
	EXPECT_DEATH(priorityq_remove(pq, &stranger.item),
		     "assertion failed: " + exact_re("(item->idx < priorityq_count(pq) && "
						     "*array_idx(&pq->items, item->idx) == item)"));
	struct timer beyond = { { 3 }, 0, 98 };
	EXPECT_DEATH(priorityq_remove(pq, &beyond.item), "assertion failed");

	// a queued item whose position was overwritten
	EXPECT_DEATH({
		struct priorityq_item *last = NULL;
		for (struct timer &t : timers)
			if (t.item.idx == 2)
				last = &t.item;
		last->idx = 0;
		(void)priorityq_pop(pq);
	}, "assertion failed: " + exact_re("(item2->idx == idx2)"));
	EXPECT_EQ(pop_times(), (std::vector<unsigned int>{ 1, 2, 3 }));
}

}
