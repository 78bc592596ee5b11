#include "core/path_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace rb {
namespace {

// A name is remembered only while its lock is held or waited for.
TEST(PathLocksTest, ForgetsNamesNobodyHolds) {
  PathLocks locks;
  {
    const PathLocks::Guard a = locks.Lock("/p/a");
    const PathLocks::Guard b = locks.Lock("/p/b");
    EXPECT_EQ(locks.size(), 2u);
  }
  EXPECT_EQ(locks.size(), 0u);
  {
    PathLocks::Guard moved = locks.Lock("/p/a");
    const PathLocks::Guard kept = std::move(moved);
    EXPECT_EQ(locks.size(), 1u);
  }
  EXPECT_EQ(locks.size(), 0u);
}

// A second user of one name waits for the first; another name does not.
TEST(PathLocksTest, OneNameTakesTurns) {
  PathLocks locks;
  std::atomic<bool> second_held{false};
  std::future<void> second;
  {
    const PathLocks::Guard first = locks.Lock("/p/a");
    second = std::async(std::launch::async, [&] {
      const PathLocks::Guard held = locks.Lock("/p/a");
      second_held = true;
    });
    // Another name is free at once while "/p/a" is held.
    { const PathLocks::Guard other = locks.Lock("/p/b"); }
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_FALSE(second_held);
  }
  second.get();
  EXPECT_TRUE(second_held);
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace rb
