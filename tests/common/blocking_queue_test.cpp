#include "common/blocking_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace rookwatchd {
namespace {

using namespace std::chrono_literals;

// Long enough never to run out on a loaded machine; a take that is never woken fails
// by returning empty rather than by a measured time.
constexpr auto kPatience = 30s;

TEST(BlockingQueueTest, TakesInPutOrder) {
  BlockingQueue<int> q;
  for (int i = 1; i <= 5; ++i) q.put(i);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(q.take(0ms), i);
  EXPECT_EQ(q.take(0ms), std::nullopt);
}

TEST(BlockingQueueTest, TakeOnEmptyQueueTimesOutEmpty) {
  BlockingQueue<int> q;
  EXPECT_EQ(q.take(20ms), std::nullopt);
  EXPECT_EQ(q.size(), 0u);
}

TEST(BlockingQueueTest, HoldsMoveOnlyItems) {
  BlockingQueue<std::unique_ptr<int>> q;
  q.put(std::make_unique<int>(42));
  auto item = q.take(0ms);
  ASSERT_TRUE(item.has_value());
  ASSERT_NE(*item, nullptr);
  EXPECT_EQ(**item, 42);
}

TEST(BlockingQueueTest, PutFromAnotherThreadWakesWaitingTake) {
  BlockingQueue<int> q;
  std::thread producer([&q] {
    std::this_thread::sleep_for(50ms);  // lets the take below start waiting first
    q.put(7);
  });
  const auto item = q.take(kPatience);
  producer.join();
  EXPECT_EQ(item, 7);
}

TEST(BlockingQueueTest, ManyProducersAndConsumersDeliverEachItemOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 2500;
  constexpr int kStop = -1;
  BlockingQueue<int> q;

  std::vector<std::vector<int>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    // Each consumer appends to a vector of its own, so the results need no lock. received has its
    // full size before the threads start, which keeps these references valid.
    consumers.emplace_back([&q, &mine = received[static_cast<std::size_t>(c)]] {
      for (;;) {
        const auto item = q.take(kPatience);
        if (!item) return;  // lost wake-up: the count check below fails
        // Called before the stop check, so stop markers are marked done too; otherwise
        // unfinished() would end at 4, not 0.
        q.task_done();
        if (*item == kStop) return;
        mine.push_back(*item);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) q.put(p * kPerProducer + i);
    });
  }
  for (auto& t : producers) t.join();
  // Put after the producers have joined, so in a first-in, first-out queue every real item comes
  // before the markers. Each consumer leaves on its first marker, hence one for each.
  for (int c = 0; c < kConsumers; ++c) q.put(kStop);
  for (auto& t : consumers) t.join();

  std::vector<int> all;
  for (const auto& mine : received) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  // Item values are p * 2500 + i, which covers 0 to 9999 without gaps (producer 3 ends at 7500 +
  // 2499). After sorting, a lost or doubled item shows as a value that differs from its index.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int>(i));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.unfinished(), 0u);
}

TEST(BlockingQueueTest, EachConsumerSeesOneProducersItemsInOrder) {
  BlockingQueue<int> q;
  std::thread producer([&q] {
    for (int i = 0; i < 10000; ++i) q.put(i);
  });
  int expected = 0;
  while (expected < 10000) {
    const auto item = q.take(kPatience);
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(*item, expected);
    ++expected;
  }
  producer.join();
}

TEST(BlockingQueueTest, UnfinishedCountsPutItemsUntilMarkedDone) {
  BlockingQueue<int> q;
  q.put(1);
  q.put(2);
  q.put(3);
  EXPECT_EQ(q.unfinished(), 3u);
  ASSERT_TRUE(q.take(0ms).has_value());
  EXPECT_EQ(q.unfinished(), 3u) << "taking is not finishing";
  // One of three items was taken, so two are queued while three are unfinished.
  EXPECT_EQ(q.size(), 2u);
  q.task_done();
  EXPECT_EQ(q.unfinished(), 2u);
  ASSERT_TRUE(q.take(0ms).has_value());
  ASSERT_TRUE(q.take(0ms).has_value());
  q.task_done();
  q.task_done();
  EXPECT_EQ(q.unfinished(), 0u);
  EXPECT_EQ(q.size(), 0u);
}

// wake() ends every take waiting now (a stop need not wait out a consumer's time-out);
// a take begun after it waits as before, and items still go to whoever takes them.
TEST(BlockingQueueTest, WakeEndsTheWaitingTakesOnly) {
  BlockingQueue<int> q;
  std::vector<std::thread> waiting;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    waiting.emplace_back([&] {
      if (!q.take(60s).has_value()) ++woken;
    });
  }
  // Woken again until all have ended: one that had not begun its take yet at a wake is
  // ended by the next; none waits out its 60 s.
  const auto woke_at = std::chrono::steady_clock::now();
  while (woken.load() < 3 && std::chrono::steady_clock::now() - woke_at < 30s) {
    q.wake();
    std::this_thread::sleep_for(10ms);
  }
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - woke_at, 30s) << "the takes waited out 60 s";
  EXPECT_FALSE(q.take(100ms).has_value()) << "a later take waits its time-out";
  q.put(7);
  q.wake();
  EXPECT_EQ(q.take(0ms), 7) << "an item is taken, woken or not";
}

}  // namespace
}  // namespace rookwatchd
