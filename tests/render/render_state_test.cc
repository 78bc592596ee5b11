#include "render/render_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace rb {
namespace {

// Whether the thread `tid` of this process is asleep (state "S" in its stat
// line, after the parenthesised name).
bool ThreadSleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && line.compare(name_end, 3, ") S") == 0;
}

std::shared_ptr<ChildProcess> StartSleep() {
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"60"};
  auto started = ChildProcess::Start(std::move(options));
  EXPECT_TRUE(started.has_value()) << started.error().message;
  return started ? *started : nullptr;
}

// A render step's child sits in the slot while a step runner waits on it; a
// cancel from another thread cancels the token, takes the child out and kills
// it.
TEST(RenderStateTest, CancelKillsTheChildInTheSlot) {
  RenderState state;
  const std::shared_ptr<ChildProcess> runner_child = StartSleep();
  ASSERT_NE(runner_child, nullptr);
  ASSERT_TRUE(state.PutChild(runner_child));

  ProcessOutcome outcome;
  std::thread runner([&] { outcome = runner_child->Wait(); });

  state.Cancel();
  runner.join();

  EXPECT_TRUE(state.IsCancelled());
  EXPECT_FALSE(state.HasChild());
  EXPECT_FALSE(outcome.exit_code.has_value());
  EXPECT_EQ(outcome.signal, SIGKILL);
}

// Steps running at the same time each keep their child in the slot; one
// that ends takes only its own out, and a cancel kills every one left.
TEST(RenderStateTest, CancelKillsEveryChildOfStepsRunningTogether) {
  RenderState state;
  std::vector<std::shared_ptr<ChildProcess>> children;
  for (int i = 0; i < 3; ++i) {
    children.push_back(StartSleep());
    ASSERT_NE(children.back(), nullptr);
    ASSERT_TRUE(state.PutChild(children.back()));
  }
  children[1]->Kill();
  children[1]->Wait();
  state.RemoveChild(children[1]);
  EXPECT_TRUE(state.HasChild());

  std::vector<ProcessOutcome> outcomes(2);
  std::thread first([&] { outcomes[0] = children[0]->Wait(); });
  std::thread third([&] { outcomes[1] = children[2]->Wait(); });
  state.Cancel();
  first.join();
  third.join();
  EXPECT_FALSE(state.HasChild());
  for (const ProcessOutcome& outcome : outcomes) EXPECT_EQ(outcome.signal, SIGKILL);
}

// Waits on the render's token end at the cancel, and a step that begins after
// it may not put a child in the slot; the next render starts uncancelled.
TEST(RenderStateTest, CancelEndsWaitsAndANewRenderGetsAFreshToken) {
  RenderState state;
  const CancelToken token = state.BeginRender();
  // Cancelled once this thread sleeps in its wait.
  const pid_t waiter = ::gettid();
  std::thread canceller([&] {
    while (!ThreadSleeps(waiter)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(token.WaitFor(std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  canceller.join();

  const std::shared_ptr<ChildProcess> late = StartSleep();
  ASSERT_NE(late, nullptr);
  EXPECT_FALSE(state.PutChild(late));
  EXPECT_FALSE(state.HasChild());
  late->Kill();
  late->Wait();

  const CancelToken next = state.BeginRender();
  EXPECT_FALSE(next.IsCancelled());
  EXPECT_FALSE(state.IsCancelled());
  EXPECT_TRUE(token.IsCancelled());
}

// What makes a render final runs only while no cancel has reached the
// render; a cancel that arrives while it runs waits for it (so it comes
// after), and the cancel of one render does not hold the next one back.
TEST(RenderStateTest, TheFinalStepRunsOnlyWhileNotCancelled) {
  RenderState state;
  state.BeginRender();
  int runs = 0;
  const auto finish = [&]() -> Result<void> {
    ++runs;
    return Fail("the disk is full");
  };
  EXPECT_EQ(state.FinishUnlessCancelled(finish).error().message, "the disk is full");
  EXPECT_EQ(runs, 1);

  // A cancel arriving while the step runs: it waits in the lock until the step ends.
  std::atomic<pid_t> canceller_tid{0};
  std::atomic<bool> cancel_returned{false};
  std::thread canceller;
  const Result<void> finished = state.FinishUnlessCancelled([&]() -> Result<void> {
    canceller = std::thread([&] {
      canceller_tid = ::gettid();
      state.Cancel();
      cancel_returned = true;
    });
    while (canceller_tid == 0 || !ThreadSleeps(canceller_tid)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(cancel_returned);
    return Ok();
  });
  canceller.join();
  EXPECT_TRUE(finished.has_value());
  EXPECT_TRUE(state.IsCancelled());

  // Once cancelled, the step does not run.
  EXPECT_EQ(state.FinishUnlessCancelled(finish).error().message, "cancelled");
  EXPECT_EQ(runs, 1);

  // The next render's step runs.
  state.BeginRender();
  EXPECT_TRUE(state.FinishUnlessCancelled([]() -> Result<void> { return Ok(); }).has_value());
}

}  // namespace
}  // namespace rb
