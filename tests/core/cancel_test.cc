#include "core/cancel.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rb {
namespace {

// One registry for this file's tests, as the program holds one.
CancelRegistry& Registry() {
  static CancelRegistry registry;
  return registry;
}
void visuals_cancel(std::string_view tag) { Registry().Cancel(tag); }
bool is_cancelled(std::string_view tag) { return Registry().IsCancelled(tag); }
void wait_cancelled(std::string_view tag) { Registry().WaitCancelled(tag); }

// The registry forgets nothing for the life of the process, so every test
// makes its tags unique: each non-empty segment gets a suffix, which keeps
// the '/' structure of the tag exactly as written.
std::string Fresh(std::string_view tag, std::string_view suffix) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = tag.find('/', start);
    const std::string_view segment =
        tag.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!segment.empty()) {
      out += segment;
      out += '~';
      out += suffix;
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

TEST(CancelRegistry, AncestorRule) {
  struct Row {
    const char* name;
    std::vector<const char*> cancel;
    std::vector<const char*> cancelled;
    std::vector<const char*> running;
  } rows[] = {
      {"a reaches below", {"a"}, {"a", "a/b", "a/b/c", "a/"}, {"ab", "b/a", "b", ""}},
      {"a/b reaches not up", {"a/b"}, {"a/b", "a/b/c"}, {"a", "a/c", "a/bc", "a/b-c"}},
      {"trailing slash", {"a/"}, {"a/", "a//x"}, {"a", "a/x"}},
      {"leading slash", {"/a"}, {"/a", "/a/b"}, {"/", "/b", "a", "", "//a"}},
      {"empty tag changes nothing", {""}, {}, {"", "a", "/"}},
      {"byte for byte", {"Job"}, {"Job"}, {"job", "JOB", " Job", "Job ", "Job\\x"}},
      {"twice is once", {"a", "a"}, {"a", "a/b"}, {"b"}},
      {"two tags", {"a/b", "c"}, {"a/b/d", "c/d"}, {"a", "a/c"}},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string suffix = "ancestor" + std::to_string(index++);
    for (const char* tag : row.cancel) visuals_cancel(Fresh(tag, suffix));
    for (const char* tag : row.cancelled) {
      SCOPED_TRACE(tag);
      EXPECT_TRUE(is_cancelled(Fresh(tag, suffix)));
    }
    for (const char* tag : row.running) {
      SCOPED_TRACE(tag);
      EXPECT_FALSE(is_cancelled(Fresh(tag, suffix)));
    }
  }
}

TEST(CancelRegistry, WaitReturnsAtOnceForACancelledTag) {
  visuals_cancel("wait-now");
  wait_cancelled("wait-now/child");
  SUCCEED();
}

// A cancel racing a waiter, started together many times: should a wake-up
// that lands between the waiter's check and its wait be lost, the waiter
// never returns and the test hangs.
TEST(CancelRegistry, NoCancelIsLostBetweenCheckAndWait) {
  constexpr int kRounds = 500;
  for (int round = 0; round < kRounds; ++round) {
    const std::string tag = "race-" + std::to_string(round);
    std::latch start(4);
    std::thread waiter([&] {
      start.arrive_and_wait();
      wait_cancelled(tag);
    });
    std::thread child_waiter([&] {
      start.arrive_and_wait();
      wait_cancelled(tag + "/child");
    });
    // An unrelated cancel wakes the waiters too; they must wait on.
    std::thread bystander([&] {
      start.arrive_and_wait();
      visuals_cancel("race-bystander-" + std::to_string(round));
    });
    start.arrive_and_wait();
    visuals_cancel(tag);
    waiter.join();
    child_waiter.join();
    bystander.join();
  }
  SUCCEED();
}

TEST(CancelRegistry, WaiterOfAnotherTagKeepsWaiting) {
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    wait_cancelled("keeps/waiting");
    woke.store(true);
  });
  visuals_cancel("keeps-not");
  visuals_cancel("keeps/waiting-not");
  visuals_cancel("keeps/waiting/below");
  // The waiter saw three wakes that were not for it; only now may it return.
  EXPECT_FALSE(woke.load());
  visuals_cancel("keeps");
  waiter.join();
  EXPECT_TRUE(woke.load());
}

TEST(TagCancelWatch, TokenFollowsTheTag) {
  struct Row {
    const char* name;
    const char* before;  // cancelled before the watch starts; "" for none
    const char* watched;
    const char* during;  // cancelled while the watch lives
    bool cancelled;
  } rows[] = {
      {"already cancelled", "w1", "w1/job", "", true},
      {"cancelled while watched", "", "w2/job", "w2", true},
      {"same tag", "", "w3", "w3", true},
      {"sibling", "", "w4/job", "w4/other", false},
      {"similar prefix", "", "w5/job", "w5/jo", false},
      {"empty tag never", "", "", "w6", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    visuals_cancel(row.before);
    TagCancelWatch watch(Registry(), row.watched);
    std::atomic<int> callbacks{0};
    CancelCallback on_cancel(watch.token(), [&] { callbacks.fetch_add(1); });
    visuals_cancel(row.during);
    EXPECT_EQ(watch.token().IsCancelled(), row.cancelled);
    EXPECT_EQ(callbacks.load(), row.cancelled ? 1 : 0);
  }
}

TEST(TagCancelWatch, WakesAWaitOnTheToken) {
  TagCancelWatch watch(Registry(), "token-wait/job");
  std::thread canceller([] { visuals_cancel("token-wait"); });
  EXPECT_TRUE(watch.token().WaitFor(std::chrono::hours(1)));
  canceller.join();
}

TEST(TagCancelWatch, NoCancelIsLostWhileTheWatchStarts) {
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    const std::string tag = "watch-race-" + std::to_string(round);
    std::latch start(2);
    std::thread canceller([&] {
      start.arrive_and_wait();
      visuals_cancel(tag);
    });
    start.arrive_and_wait();
    TagCancelWatch watch(Registry(), tag + "/job");
    canceller.join();
    EXPECT_TRUE(watch.token().WaitFor(std::chrono::hours(1)));
  }
}

TEST(RaceCancelled, JobsAnswerCancelled) {
  struct Row {
    const char* name;
    std::optional<std::string> tag;
    const char* cancel_before;  // "" for none
    bool cancel_during;         // the work cancels its own tag, then waits on the token
    bool work_runs;
    std::optional<std::string> failure;  // none: the work's answer "done"
  } rows[] = {
      {"no tag", std::nullopt, "", false, true, std::nullopt},
      {"no tag, whatever is cancelled", std::nullopt, "race-job1", false, true, std::nullopt},
      {"empty tag cannot be cancelled", "", "", false, true, std::nullopt},
      {"tag untouched", "race-job2/a", "race-job2/b", false, true, std::nullopt},
      {"cancelled before the start", "race-job3/a", "race-job3", false, false, "cancelled"},
      {"cancelled during the work", "race-job4/a", "", true, true, "cancelled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    visuals_cancel(row.cancel_before);
    bool ran = false;
    const Result<std::string> answer =
        RaceCancelled(Registry(), row.tag, [&](const CancelToken& token) -> Result<std::string> {
          ran = true;
          if (row.cancel_during) {
            std::thread canceller([&] { visuals_cancel(*row.tag); });
            const bool stopped = token.WaitFor(std::chrono::hours(1));
            canceller.join();
            if (stopped) return Fail("transfer aborted");
          }
          return std::string("done");
        });
    EXPECT_EQ(ran, row.work_runs);
    if (row.failure) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().message, *row.failure);
    } else {
      EXPECT_EQ(answer, std::string("done"));
    }
  }
}

}  // namespace
}  // namespace rb
