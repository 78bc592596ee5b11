#include "core/render_state.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace rb {
namespace {

// A render step's child sits in the slot while a step runner waits on it; a
// cancel from another thread sets the flag, takes the child out and kills it.
TEST(RenderStateTest, CancelKillsTheChildInTheSlot) {
  RenderState state;
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"60"};
  auto started = ChildProcess::Start(std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const std::shared_ptr<ChildProcess> runner_child = *started;
  {
    std::lock_guard lock(state.child_mu);
    state.child = runner_child;
  }

  ProcessOutcome outcome;
  std::thread runner([&] { outcome = runner_child->Wait(); });

  state.cancel = true;
  std::shared_ptr<ChildProcess> taken;
  {
    std::lock_guard lock(state.child_mu);
    taken = std::move(state.child);
  }
  ASSERT_NE(taken, nullptr);
  taken->Kill();
  runner.join();

  EXPECT_TRUE(state.cancel);
  EXPECT_EQ(state.child, nullptr);
  EXPECT_FALSE(outcome.exit_code.has_value());
  EXPECT_EQ(outcome.signal, SIGKILL);
}

}  // namespace
}  // namespace rb
