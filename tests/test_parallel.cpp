/*
 * Checks util::parallel_for, which splits the range [0, count) into [begin, end) chunks and passes
 * each chunk to a callback. The tests cover that every index is visited exactly once, that short
 * loops run on the calling thread, and that nested and concurrent calls all finish.
 */
#include "util/parallel.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

TEST(ParallelFor, EveryIndexExactlyOnce) {
  for (std::size_t count : {0u, 1u, 7u, 1000u, 4099u}) {
    for (unsigned threads : {0u, 1u, 3u, 8u, 100u}) {
      // One atomic counter per index, so chunks running on different threads can count visits
      // without a data race; a count above 1 would mean two chunks overlapped.
      std::vector<std::atomic<int>> hits(count);
      // Thread counts of 0 and 100 are included on purpose: zero must still run the whole loop,
      // and 100 workers is far more than some counts of items (0, 1 or 7).
      util::parallel_for(count, threads, 16, [&](std::size_t begin, std::size_t end) {
        EXPECT_LT(begin, end);
        for (std::size_t i = begin; i < end; ++i) hits[i]++;
      });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << count << " " << threads << " " << i;
    }
  }
}

TEST(ParallelFor, SmallLoopsStayOnTheCallingThread) {
  auto caller = std::this_thread::get_id();
  // Ten items with a third argument of 16 must come back as the single chunk [0, 10), run on the
  // calling thread itself.
  util::parallel_for(10, 8, 16, [&](std::size_t begin, std::size_t end) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(begin, 0u);
    EXPECT_EQ(end, 10u);
  });
}

TEST(ParallelFor, NestedAndConcurrentCallsFinish) {
  std::atomic<std::size_t> total{0};
  auto nested = [&] {
    util::parallel_for(64, 8, 1, [&](std::size_t b, std::size_t e) {
      // Each outer chunk adds its width times the sum of the inner widths, which is 100, so one
      // caller adds 64 × 100 and four callers add 25600.
      util::parallel_for(100, 8, 1, [&](std::size_t ib, std::size_t ie) { total += (e - b) * (ie - ib); });
    });
  };
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back(nested);
  // Clearing the vector destroys the jthreads, and each one joins as it is destroyed, so every
  // caller has finished before the total is read.
  callers.clear();
  EXPECT_EQ(total.load(), 4u * 64u * 100u);
}
