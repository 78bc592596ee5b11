// render_video with scenes rendered two at a time, against a scripted ffmpeg
// whose scene runs last until they are killed: a scene that fails and a
// cancel both end every running child at once, and the video at the
// output path stays as it was.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/render_job.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::ReadFile;
using rb::testing::TempDir;
using rb::testing::WriteFile;

// Scene runs note their process id and wait to be killed; the one writing
// seg_001.mp4 fails, when the file "fail" exists, once the scene beside it has
// started (a loaded machine may start that one late). Every other run (the
// option probe, the join, the mix) succeeds at once. When the file
// "slow_mux" exists, the scenes succeed at once too, and the mux (the
// picture's and the sound's streams copied into the video) writes its whole
// output, notes its process id and waits to be killed (the sound's encoder
// drains the mix's pipe).
constexpr const char* kSlowScenes = R"j(#!/bin/bash
dir="$(dirname "$0")"
last="${@: -1}"
if [ -f "$dir/slow_mux" ]; then
  case " $* " in
    *" -map 1:a -c copy "*) echo "the whole video" > "$last"; echo $$ >> "$dir/pids.txt"; exec sleep 60;;
  esac
  for a in "$@"; do
    case "$a" in */sound.pcm) [ "$a" != "$last" ] && cat "$a" > /dev/null;; esac
  done
  case "$last" in /*) : > "$last";; esac
  exit 0
fi
case "$(basename "$last")" in
  seg_*.mp4)
    echo $$ >> "$dir/pids.txt"
    if [ "$(basename "$last")" = seg_001.mp4 ] && [ -f "$dir/fail" ]; then
      for _ in $(seq 400); do
        [ "$(wc -l < "$dir/pids.txt")" -ge 2 ] && break
        sleep 0.05
      done
      echo "seg 1 broke" >&2; exit 1
    fi
    exec sleep 60;;
esac
case "$last" in /*) : > "$last";; esac
exit 0
)j";

class SceneChildrenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(stub_ / "ffmpeg", kSlowScenes);
    ::chmod((stub_ / "ffmpeg").c_str(), 0755);
    WriteFile(out_, "an earlier video");
  }
  rb::testing::TestProgramOptions Options() {
    rb::testing::TestProgramOptions options;
    options.companion_dir = stub_.path();
    return options;
  }
  std::vector<int> Pids() {
    std::vector<int> pids;
    std::istringstream lines(fs::exists(stub_ / "pids.txt") ? ReadFile(stub_ / "pids.txt") : "");
    for (int pid; lines >> pid;) pids.push_back(pid);
    return pids;
  }
  static bool Gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
  // Cancels the render whose answer is awaited: it answers "cancelled"
  // within 2 s, its children are gone and the earlier video stays.
  void CancelAndExpectItStopped(std::future<Result<Json>>& answer) {
    const auto cancelled = std::chrono::steady_clock::now();
    EXPECT_EQ(program_.Invoke("render_cancel"), Json(nullptr));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(2));
    const Result<Json> answered = answer.get();
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error().message, "cancelled");
    EXPECT_EQ(ReadFile(out_), "an earlier video");
    for (int pid : Pids()) EXPECT_TRUE(Gone(pid)) << pid;
  }
  Json Req() {
    Json args = Json::object();
    args["req"] = rb::testing::ColourRenderJob(out_, 64, 36, {1000, 1000, 1000, 1000});
    return args;
  }

  TempDir temp_;
  TempDir stub_;
  rb::testing::TestProgram program_{rb::testing::SystemTempAt(temp_.path(), Options())};
  fs::path out_ = temp_ / "out.mp4";
};

TEST_F(SceneChildrenTest, AFailingSceneEndsTheSceneBesideIt) {
  WriteFile(stub_ / "fail", "");
  const auto started = std::chrono::steady_clock::now();
  const Result<Json> answer = program_.Invoke("render_video", Req());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "ffmpeg failed (exit Some(1)): seg 1 broke");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  const std::vector<int> pids = Pids();
  EXPECT_EQ(pids.size(), 2u);  // the two first scenes; no scene started after the failure
  for (int pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
  EXPECT_EQ(ReadFile(out_), "an earlier video");
  EXPECT_FALSE(fs::exists(temp_ / "reelbinder" / "segments" / "combined.mp4"));
}

TEST_F(SceneChildrenTest, CancelKillsEveryChildAtOnce) {
  Result<Json> answer = Json();
  std::thread render([&] { answer = program_.Invoke("render_video", Req()); });
  while (Pids().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto cancelled = std::chrono::steady_clock::now();
  EXPECT_EQ(program_.Invoke("render_cancel"), Json(nullptr));
  render.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(10));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "cancelled");
  const std::vector<int> pids = Pids();
  EXPECT_EQ(pids.size(), 2u);
  for (int pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
  EXPECT_FALSE(program_.app().render_state->HasChild());
  EXPECT_EQ(ReadFile(out_), "an earlier video");
}

// A cancel sent right after the render was asked for stops that render,
// whenever its task gets to run: the render answers "cancelled" at once and
// the video at the output path stays as it was.
TEST_F(SceneChildrenTest, ACancelRightAfterTheCallStopsThatRender) {
  for (int delay_ms : {0, 20, 100}) {
    SCOPED_TRACE(delay_ms);
    std::future<Result<Json>> answer = program_.Send("render_video", Req());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_NO_FATAL_FAILURE(CancelAndExpectItStopped(answer));
  }
}

// The encoder tests of a first render run until they are killed: a cancel
// while they run answers at once, and no choice is kept.
constexpr const char* kSlowEncoderTests = R"j(#!/bin/bash
dir="$(dirname "$0")"
for a in "$@"; do
  case "$a" in
    h264_*) echo $$ >> "$dir/pids.txt"; exec sleep 60;;
  esac
done
exit 0
)j";

TEST_F(SceneChildrenTest, ACancelDuringTheEncoderTestsStopsThem) {
  WriteFile(stub_ / "ffmpeg", kSlowEncoderTests);
  std::future<Result<Json>> answer = program_.Send("render_video", Req());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Pids().empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(Pids().empty()) << "no encoder test started";
  ASSERT_NO_FATAL_FAILURE(CancelAndExpectItStopped(answer));
  EXPECT_EQ(Pids().size(), 1u);  // no test started after the cancel
  EXPECT_FALSE(program_.app().folders->read_setting_string("gpuChoice").has_value());
}

// A cancel that arrives while the mux runs, its video already written beside
// the output: the render answers "cancelled", the earlier video stays and
// the mux's output goes.
TEST_F(SceneChildrenTest, ACancelDuringTheMuxKeepsTheEarlierVideo) {
  WriteFile(stub_ / "slow_mux", "");
  std::future<Result<Json>> answer =
      std::async(std::launch::async, [&] { return program_.Invoke("render_video", Req()); });
  while (Pids().empty() && answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  ASSERT_EQ(Pids().size(), 1u);
  CancelAndExpectItStopped(answer);
  for (const auto& entry : fs::directory_iterator(temp_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".reelbinder-")) << entry.path();
  }
}

}  // namespace
}  // namespace rb
