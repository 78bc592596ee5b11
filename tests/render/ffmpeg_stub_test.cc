// The step runner and the encoder tests against a scripted "ffmpeg" in the
// test's companion folder: what argv they start, how they read its output,
// and how they stop it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/encoder_choice.h"
#include "render/render_control.h"
#include "render/step_runner.h"
#include "support/working_dir.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rb::testing::ReadFile;
using rb::testing::TempDir;
using rb::testing::WriteFile;

// The stub answers the option probe with the exit code in probe_exit (a
// missing file: killed by a signal), after the seconds in probe_sleep when
// there is one, and logs the probe's graph file to probes.txt ("missing"
// before it when the file was gone by then); it logs every other argv as
// one line to argv.txt, copies the graph files it is given to graph.txt,
// then runs behaviour.sh.
constexpr const char* kStub = R"j(#!/bin/bash
dir="$(dirname "$0")"
prev=""
for a in "$@"; do
  [ "$prev" = "-/filter:v" ] && probe_file="$a"
  prev="$a"
done
for a in "$@"; do
  if [ "$a" = "nullsrc=s=16x16:d=0.1" ]; then
    # A wait of the shell's own (no child left behind when it is killed).
    [ -f "$dir/probe_sleep" ] && { exec 3<> <(:); read -r -t "$(cat "$dir/probe_sleep")" -u 3; }
    if [ -f "$probe_file" ]; then echo "$probe_file" >> "$dir/probes.txt"; else echo "missing $probe_file" >> "$dir/probes.txt"; fi
    [ -f "$dir/probe_exit" ] || kill -9 $$
    exit "$(cat "$dir/probe_exit")"
  fi
done
echo "$*" >> "$dir/argv.txt"
for a in "$@"; do case "$a" in */graph_*.txt) cat "$a" >> "$dir/graph.txt";; esac; done
. "$dir/behaviour.sh"
)j";

class StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(stub_ / "ffmpeg", kStub);
    ::chmod((stub_ / "ffmpeg").c_str(), 0755);
    Behaviour("exit 0");
  }
  void Behaviour(const std::string& script) { WriteFile(stub_ / "behaviour.sh", script + "\n"); }
  void ProbeExit(int code) { WriteFile(stub_ / "probe_exit", std::to_string(code)); }
  std::vector<std::string> Argv() {
    std::vector<std::string> lines;
    std::string text = fs::exists(stub_ / "argv.txt") ? ReadFile(stub_ / "argv.txt") : "";
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  rb::testing::TestProgramOptions Options() {
    rb::testing::TestProgramOptions options;
    options.companion_dir = stub_.path();
    return options;
  }
  std::vector<fs::path> ScratchGraphs() {
    std::vector<fs::path> out;
    const fs::path tmp = temp_ / "reelbinder" / "tmp";
    if (!fs::exists(tmp)) return out;
    for (const auto& entry : fs::directory_iterator(tmp)) out.push_back(entry.path());
    return out;
  }

  TempDir temp_;
  TempDir stub_;
  rb::testing::TestProgram program_{rb::testing::SystemTempAt(temp_.path(), Options())};
  RenderState& state_ = *program_.app().render_state;

  Result<std::uint64_t> Run(std::vector<std::string> args, const ProgressStep* step = nullptr,
                            Encoder encoder = Encoder::kCpu) {
    StepRun run;
    run.args = std::move(args);
    run.app = &program_.app();
    run.state = &state_;
    run.step = step;
    run.encoder = encoder;
    return run_ffmpeg_step(run);
  }
};

TEST_F(StubTest, GraphMovesIntoAFileWithFileOptions) {
  ProbeExit(0);
  ASSERT_TRUE(Run({"-i", "in.mp4", "-vf", "scale=2:2", "out.mp4"}).has_value());
  const std::vector<std::string> argv = Argv();
  ASSERT_EQ(argv.size(), 1u);
  const std::string prefix = fmt::format("-nostdin -hide_banner -i in.mp4 -/filter:v {}/graph_{}_",
                                         (temp_ / "reelbinder" / "tmp").string(), ::getpid());
  EXPECT_TRUE(argv[0].starts_with(prefix)) << argv[0];
  EXPECT_TRUE(argv[0].ends_with(".txt out.mp4")) << argv[0];
  EXPECT_EQ(ReadFile(stub_ / "graph.txt"), "scale=2:2");
  EXPECT_TRUE(ScratchGraphs().empty());
  EXPECT_EQ(graph_file_syntax(program_.app(), Encoder::kCpu), GraphFileSyntax::kFileOptions);
}

// The graph files are numbered from 0 in each program by a count of their
// own: a settings save, which takes a number for its own temporary, does
// not take one of theirs.
TEST_F(StubTest, GraphFilesCountFromZeroInEachProgram) {
  ProbeExit(0);
  ASSERT_TRUE(program_.folders().write_setting_string("gpuPreference", "auto").has_value());
  ASSERT_TRUE(Run({"-vf", "null", "a"}).has_value());
  ASSERT_TRUE(Run({"-filter_complex", "null", "-af", "anull", "b"}).has_value());
  TempDir other_temp;
  rb::testing::TestProgram other{rb::testing::SystemTempAt(other_temp.path(), Options())};
  StepRun run;
  run.args = {"-vf", "null", "c"};
  run.app = &other.app();
  run.state = other.app().render_state;
  ASSERT_TRUE(run_ffmpeg_step(run).has_value());

  const auto graph = [&](const TempDir& temp, int n) {
    return fmt::format("{}/graph_{}_{}.txt", (temp / "reelbinder" / "tmp").string(), ::getpid(), n);
  };
  const std::vector<std::string> argv = Argv();
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], fmt::format("-nostdin -hide_banner -/filter:v {} a", graph(temp_, 0)));
  EXPECT_EQ(argv[1], fmt::format("-nostdin -hide_banner -/filter_complex {} -/filter:a {} b",
                                 graph(temp_, 1), graph(temp_, 2)));
  EXPECT_EQ(argv[2], fmt::format("-nostdin -hide_banner -/filter:v {} c", graph(other_temp, 0)));
}

TEST_F(StubTest, ScriptOptionsWhenTheProbeRefuses) {
  ProbeExit(1);
  ASSERT_TRUE(Run({"-i", "a", "-filter_complex", "[0:v]null[v]", "-af", "volume=2", "-lavfi",
                   "x", "-filter:v", "y", "-filter:a", "z", "o", "-filter_complex"})
                  .has_value());
  const std::string line = Argv().at(0);
  for (const char* option : {"-filter_complex_script", "-filter_script:a", "-filter_script:v"}) {
    EXPECT_NE(line.find(option), std::string::npos) << option;
  }
  EXPECT_TRUE(line.ends_with(" o -filter_complex")) << line;
  EXPECT_EQ(ReadFile(stub_ / "graph.txt"), "[0:v]null[v]volume=2xyz");
}

TEST_F(StubTest, ProbeWithoutAnAnswerUsesScriptOptions) {
  // No probe_exit: the probe dies by a signal.
  ASSERT_TRUE(Run({"-vf", "null", "o"}).has_value());
  EXPECT_NE(Argv().at(0).find("-filter_script:v"), std::string::npos);
  EXPECT_EQ(graph_file_syntax(program_.app(), Encoder::kCpu), GraphFileSyntax::kScriptOptions);
}

// A cancel ends the option probe at once, and the run it was probing for
// never starts; a cancelled probe answers nothing, so the next run probes
// again.
TEST_F(StubTest, ACancelEndsTheProbeAndStartsNothing) {
  ProbeExit(0);
  WriteFile(stub_ / "probe_sleep", "30");
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    CancelRender(state_);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"-vf", "null", "o"}).error().message, "cancelled");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(Argv().empty());
  EXPECT_TRUE(ScratchGraphs().empty());

  fs::remove(stub_ / "probe_sleep");
  state_.BeginRender();
  ASSERT_TRUE(Run({"-vf", "null", "o"}).has_value());
  EXPECT_EQ(ReadFile(stub_ / "probes.txt"), (temp_ / "reelbinder" / "tmp").string() +
                                                fmt::format("/graph_probe_{}-1.txt\n", ::getpid()));
  EXPECT_NE(Argv().at(0).find("-/filter:v"), std::string::npos);
}

// Runs that start before the first probe has answered probe too, each with
// a file of its own that no other probe removes.
TEST_F(StubTest, ProbesAtOnceEachHaveTheirOwnFile) {
  ProbeExit(0);
  WriteFile(stub_ / "probe_sleep", "0.5");
  std::vector<std::thread> runs;
  for (int i = 0; i < 3; ++i) {
    runs.emplace_back([&] { EXPECT_TRUE(Run({"-vf", "null", "o"}).has_value()); });
  }
  for (std::thread& run : runs) run.join();
  std::vector<std::string> probes;
  const std::string text = ReadFile(stub_ / "probes.txt");
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    probes.push_back(text.substr(at, text.find('\n', at) - at));
  }
  std::sort(probes.begin(), probes.end());
  ASSERT_EQ(probes.size(), 3u);
  for (const std::string& probe : probes) EXPECT_FALSE(probe.starts_with("missing")) << probe;
  EXPECT_EQ(std::unique(probes.begin(), probes.end()), probes.end());
  EXPECT_TRUE(ScratchGraphs().empty());
}

TEST_F(StubTest, ProgressLinesAndFrames) {
  ProbeExit(1);
  Behaviour(R"j(printf 'frame=   42\nout_time_ms=-7\nout_time_us=N/A\nout_time_us=15'
sleep 0.2
printf '00000\nprogress=end\n'
exit 0)j");
  ProgressStep step("concat", "Joining scenes…", 0.5, 0.75, 3);
  const Result<std::uint64_t> frames = Run({"-i", "x", "o"}, &step);
  ASSERT_TRUE(frames.has_value()) << frames.error().message;
  EXPECT_EQ(*frames, 42u);
  EXPECT_TRUE(Argv().at(0).starts_with("-nostdin -hide_banner -progress pipe:1 -nostats -i x o"));
  std::vector<std::string> events;
  for (const Json& p : program_.events().Payloads("render://progress")) {
    events.push_back(fmt::format("{} {}", p["value"].get<double>(), p["detail"].get<std::string>()));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"0.5 0:00 of 0:03", "0.625 0:02 of 0:03",
                                              "0.75 0:03 of 0:03"}));
}

TEST(ProgressLines, Reader) {
  ProgressStep step("scenes", "x", 0, 1, 1);
  ProgressLineReader reader;
  EXPECT_EQ(reader.Read("frame=+7", &step), std::nullopt);
  EXPECT_EQ(reader.frames, 7u);
  EXPECT_EQ(reader.Read("frame=7x", &step), std::nullopt);
  EXPECT_EQ(reader.frames, 7u);
  EXPECT_EQ(reader.Read("frame=99999999999999999999999", &step), std::nullopt);
  EXPECT_EQ(reader.frames, 7u);
  EXPECT_EQ(reader.Read("out_time_us=1000", &step), std::nullopt);  // moved by less than 0.002
  EXPECT_EQ(reader.Read("out_time_us=+2000", &step), std::make_pair(0.002, 0.002));
  EXPECT_EQ(reader.Read("out_time_us=--5", &step), std::nullopt);
  EXPECT_EQ(reader.Read("out_time_ms=99000000", &step), std::make_pair(1.0, 99.0));
  EXPECT_EQ(reader.Read("out_time_ms=99000000", &step), std::make_pair(1.0, 99.0));
  EXPECT_EQ(reader.Read("out_time_us=5000000", nullptr), std::nullopt);
  EXPECT_EQ(reader.Read("frame", &step), std::nullopt);
}

TEST_F(StubTest, FailureCarriesTheLastSixErrorLines) {
  ProbeExit(1);
  Behaviour(R"j(for i in $(seq 1 30); do echo "line $i" >&2; done
printf 'a\rb\r\n' >&2
exit 3)j");
  const Result<std::uint64_t> failed = Run({"o"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "ffmpeg failed (exit Some(3)): line 27 | line 28 | line 29 | line 30 | a | b");
}

TEST_F(StubTest, SignalIsExitNone) {
  ProbeExit(1);
  Behaviour("echo dying >&2\nkill -9 $$");
  EXPECT_EQ(Run({"o"}).error().message, "ffmpeg failed (exit None): dying");
}

TEST_F(StubTest, CancelFromAnotherThreadEndsALongRunAtOnce) {
  ProbeExit(1);
  Behaviour("sleep 60");
  std::thread canceller([&] {
    while (!state_.HasChild()) std::this_thread::sleep_for(5ms);
    CancelRender(state_);
  });
  const auto started = std::chrono::steady_clock::now();
  const Result<std::uint64_t> run = Run({"-vf", "null", "o"});
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message, "cancelled");
  EXPECT_FALSE(state_.HasChild());
  EXPECT_TRUE(ScratchGraphs().empty());
}

TEST_F(StubTest, CancelBeforeTheChildIsStoredIsSeenAtOnce) {
  ProbeExit(1);
  Behaviour("sleep 60");
  state_.Cancel();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"-vf", "null", "o"}).error().message, "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_FALSE(state_.HasChild());
}

TEST_F(StubTest, MissingOrOlderFfmpeg) {
  ProbeExit(1);
  fs::remove(stub_ / "ffmpeg");
  const Result<std::uint64_t> missing = Run({"-vf", "null", "o"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("failed to start ffmpeg: ")) << missing.error().message;
  EXPECT_TRUE(ScratchGraphs().empty());
  EXPECT_EQ(Run({"-vf", "null", "o"}, nullptr, Encoder::kQsvOld).error().message,
            "the older ffmpeg is not installed");
  EXPECT_TRUE(ScratchGraphs().empty());
}

TEST(StepArgs, EncoderArgsAndUploadEnding) {
  EncodeSettings settings;
  settings.width = 1280;
  settings.height = 720;
  settings.fps = 30;
  settings.preset = "fast";
  settings.encoder = Encoder::kVaapiBasic;
  settings.render_node = "/dev/dri/renderD129";
  EXPECT_EQ(settings_encoder_args(settings),
            (std::vector<std::string>{"-vaapi_device", "/dev/dri/renderD129", "-c:v", "h264_vaapi", "-b:v",
                                      "4147k"}));
  EXPECT_EQ(encoder_video_filter(Encoder::kNvenc, "eq"), "eq");
  EXPECT_EQ(encoder_video_filter(Encoder::kVaapi, "eq"), "eq,format=nv12,hwupload");
}

// --- The encoder tests ---------------------------------------------------------------

TEST_F(StubTest, EncoderTestsStartTheRightArgvAndStopX264AtItsLimit) {
  clear_encoder_status(program_.app());
  TempDir drm;
  WriteFile(drm / "card0" / "device" / "vendor", "0x8086\n");
  program_.app().drm_root = drm.path();
  program_.app().render_node = "/tmp/fake-node";
  Behaviour(R"j(case "$*" in
  *h264_vaapi*) exit 0;;
  *libx264*) sleep 30;;
  *) exit 1;;
esac)j");
  // The hardware encode takes no time on the virtual clock, so x264 is given
  // the floor alone, shortened here; its stub would run for half a minute.
  // The floor still leaves the stub time to start and log its argv on a busy
  // machine (a sanitized run beside other builds took more than 200 ms).
  program_.app().encoder_cpu_test_floor = 2s;
  const auto started = std::chrono::steady_clock::now();
  const Json status = write_encoder_status(choose_encoder(program_.app(), true));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(status["encoder"], "vaapi");
  EXPECT_EQ(status["gpus"], Json::parse(R"j([{"vendor":"intel","name":"Intel GPU"}])j"));
  EXPECT_EQ(status["tested"], Json::parse(R"j([{"id":"vaapi","label":"VA-API","ok":true}])j"));
  EXPECT_EQ(status["note"], nullptr);
  EXPECT_EQ(status["benchmark"]["hardwareLabel"], "VA-API");
  EXPECT_EQ(status["benchmark"]["hardwareMs"], 0);
  EXPECT_EQ(status["benchmark"]["cpuMs"], nullptr);
  EXPECT_EQ(Argv(), (std::vector<std::string>{
      "-hide_banner -nostdin -f lavfi -i color=c=black:s=1080x1920:r=30:d=1 -vf format=nv12,hwupload "
      "-vaapi_device /tmp/fake-node -c:v h264_vaapi -b:v 9331k -maxrate 13996k -profile:v main -g 60 "
      "-frames:v 5 -an -f null -",
      "-hide_banner -nostdin -f lavfi -i testsrc2=s=1080x1920:r=30 -vf format=nv12,hwupload "
      "-vaapi_device /tmp/fake-node -c:v h264_vaapi -b:v 9331k -maxrate 13996k -profile:v main -g 60 "
      "-frames:v 240 -an -f null -",
      "-hide_banner -nostdin -f lavfi -i testsrc2=s=1080x1920:r=30 -c:v libx264 -preset fast -crf 20 "
      "-pix_fmt yuv420p -threads 0 -frames:v 240 -an -f null -",
  }));
  clear_encoder_status(program_.app());
}

// A render cancelled while an encoder test runs: the test's ffmpeg is ended
// at once, no other test starts, and the choice answers "cancelled" with
// nothing saved or cached.
TEST_F(StubTest, CancelEndsARunningEncoderTestAtOnce) {
  clear_encoder_status(program_.app());
  TempDir drm;
  WriteFile(drm / "card0" / "device" / "vendor", "0x8086\n");
  program_.app().drm_root = drm.path();
  Behaviour("exec sleep 30");
  const CancelToken cancel;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    // The shell creates argv.txt before it writes the line: wait for the line,
    // or the cancel can land between the two and nothing is logged.
    const auto logged = [&] {
      return fs::exists(stub_ / "argv.txt") && ReadFile(stub_ / "argv.txt").ends_with('\n');
    };
    while (!logged()) std::this_thread::sleep_for(5ms);
    cancelled_at = std::chrono::steady_clock::now();
    cancel.Cancel();
  });
  const Result<EncoderDecision> chosen = choose_encoder(program_.app(), false, cancel);
  const auto answered = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_LT(answered - cancelled_at, 2s);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().message, "cancelled");
  EXPECT_EQ(Argv().size(), 1u);
  EXPECT_EQ(cached_encoder_decision(program_.app()), std::nullopt);
  EXPECT_EQ(program_.folders().read_setting_string("gpuChoice"), std::nullopt);
}

}  // namespace
}  // namespace rb
