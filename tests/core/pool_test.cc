// RunEach: every index once, on the threads asked for, and the first failure
// stopping what has not started.
#include "core/pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rb {
namespace {

TEST(RunEachTest, EveryIndexOnceOnAtMostTheThreadsAsked) {
  struct Row {
    std::size_t n;
    unsigned threads;
    std::size_t most_threads;
  } rows[] = {{0, 4, 0}, {1, 4, 1}, {9, 1, 1}, {9, 3, 3}, {2, 8, 2}, {5, 0, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.n << " on " << row.threads);
    std::mutex mu;
    std::vector<std::size_t> seen;
    std::set<std::thread::id> threads;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    const Result<void> done = RunEach(row.n, row.threads, [&](std::size_t k) -> Result<void> {
      const int now = ++inside;
      for (int was = most; now > was && !most.compare_exchange_weak(was, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --inside;
      std::lock_guard lock(mu);
      seen.push_back(k);
      threads.insert(std::this_thread::get_id());
      return Ok();
    });
    ASSERT_TRUE(done.has_value());
    std::sort(seen.begin(), seen.end());
    std::vector<std::size_t> want(row.n);
    for (std::size_t k = 0; k < row.n; ++k) want[k] = k;
    EXPECT_EQ(seen, want);
    EXPECT_LE(threads.size(), row.most_threads);
    EXPECT_LE(static_cast<std::size_t>(most.load()), row.most_threads);
  }
}

TEST(RunEachTest, TheFirstFailureStopsWhatHasNotStarted) {
  // Index 1 fails while index 0 waits to be stopped; no later index starts,
  // the hook runs once, and the failure of the index it stopped is not the
  // answer.
  std::atomic<bool> stop{false};
  std::atomic<int> hooks{0};
  std::mutex mu;
  std::vector<std::size_t> started;
  const Result<void> done = RunEach(
      6, 2,
      [&](std::size_t k) -> Result<void> {
        {
          std::lock_guard lock(mu);
          started.push_back(k);
        }
        if (k == 1) return Fail("one broke");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return Fail("stopped");
      },
      [&] {
        ++hooks;
        stop = true;
      });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "one broke");
  EXPECT_EQ(hooks.load(), 1);
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace rb
