// Runs of scenes drawn whole by the program: their argument list, and what
// the real ffmpeg writes from them against the scenes made one by one.
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "camera_moves.h"
#include "ffmpeg_frames.h"
#include "segment_job.h"
#include "render/scene_run.h"
#include "render/scene_segment.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::FramePsnr;
using rb::testing::Pan;
using rb::testing::RgbFrames;
using rb::testing::TempDir;

TEST(SceneRunArgs, DissolveFrames) {
  struct Row {
    const char* name;
    double seconds;
    std::uint32_t fps;
    std::uint64_t frames;
    std::uint64_t want;
  } rows[] = {
      {"half a second at 30", 0.5, 30, 90, 15},
      {"a blend between frames", 0.51, 30, 90, 16},
      {"longer than the scene", 1.0, 30, 10, 10},
      {"no blend", 0, 30, 90, 0},
      {"at 25", 0.4, 25, 100, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(dissolve_frames(row.seconds, row.fps, row.frames), row.want);
  }
}

TEST(SceneRunArgs, OneSceneOrSeveralIntoTheirSegments) {
  EncodeSettings settings;
  settings.width = 640;
  settings.height = 360;
  settings.fps = 30;
  settings.preset = "veryfast";
  RenderScene scene;
  SceneRunJob job;
  job.settings = &settings;
  job.first = 4;
  job.scenes = {&scene};
  job.segments = {"/w/100%/seg_004.mp4"};
  job.frames = {150};
  job.blends = {0};
  const std::string head =
      "-y -f rawvideo -pix_fmt yuv420p -s 640x360 -framerate 30 -i pipe:0 -vf {} -c:v libx264 "
      "-preset veryfast -crf 20 -pix_fmt yuv420p -threads 0 -r 30 -an -map 0:v ";
  EXPECT_EQ(JoinTexts(scene_run_args(job), " "), fmt::format(fmt::runtime(head), "format=yuv420p") + "/w/100%/seg_004.mp4");

  // Several scenes: a key frame where each starts, and the muxer's pattern
  // with the folder's own '%' doubled; the finish counts from the run's first
  // frame in the joined video.
  job.scenes = {&scene, &scene, &scene};
  job.segments = {"/w/100%/seg_004.mp4", "/w/100%/seg_005.mp4", "/w/100%/seg_006.mp4"};
  job.frames = {150, 163, 137};
  job.blends = {0, 0.5, 0};
  job.finish = "eq";
  job.first_frame = 600;
  EXPECT_EQ(JoinTexts(scene_run_args(job), " "),
            fmt::format(fmt::runtime(head),
                        "format=yuv420p,settb=1/15360,setpts=N*512+307200,eq,setpts=PTS-307200,"
                        "format=yuv420p") +
                "-force_key_frames expr:eq(n,150)+eq(n,313) -f segment -avoid_negative_ts disabled "
                "-segment_frames 150,313 -segment_start_number 4 -reset_timestamps 1 -segment_format "
                "mp4 /w/100%%/seg_%03d.mp4");
}

// --- Real ffmpeg ------------------------------------------------------------------------

constexpr std::uint32_t kRunW = 320, kRunH = 180, kRunFps = 30;

class SceneRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A frame-sized copy with soft detail everywhere (x264 keeps it close to
    // its source), as the still copies are stored.
    copy_ = temp_ / "still.pgmyuv";
    std::string bytes = fmt::format("P5\n{} {}\n255\n", kRunW, kRunH / 2 * 3);
    for (std::uint32_t y = 0; y < kRunH; ++y) {
      for (std::uint32_t x = 0; x < kRunW; ++x) {
        bytes += static_cast<char>(110 + std::lround(70 * std::sin(x / 11.0) * std::cos(y / 9.0)));
      }
    }
    for (std::uint32_t y = 0; y < kRunH / 2; ++y) {
      for (std::uint32_t x = 0; x < kRunW; ++x) bytes += static_cast<char>(128 + std::lround(30 * std::sin((x + y) / 13.0)));
    }
    rb::testing::WriteFile(copy_, bytes);
    settings_.width = kRunW;
    settings_.height = kRunH;
    settings_.fps = kRunFps;
    settings_.preset = "veryfast";
    const double pans[3][2] = {{0.2, 0.8}, {0.9, 0.1}, {0.5, 0.3}};
    for (int k = 0; k < 3; ++k) {
      RenderScene scene;
      scene.visual_kind = "image";
      scene.visual_path = (temp_ / "picture.jpg").string();
      scene.duration_ms = 1000;
      scene.ken_burns = Pan(pans[k][0], pans[k][1], 1.8, 1000);
      scenes_.push_back(scene);
    }
    scenes_[1].transition = TransitionSpec{"dissolve", 500, std::nullopt};
  }

  AppContext& app() { return program_.app(); }
  RenderState& state() { return *app().render_state; }

  SceneRunJob RunJob(const fs::path& dir) {
    fs::create_directories(dir);
    SceneRunJob job;
    job.app = &app();
    job.state = &state();
    job.settings = &settings_;
    for (std::size_t k = 0; k < scenes_.size(); ++k) {
      job.scenes.push_back(&scenes_[k]);
      job.segments.push_back(dir / fmt::format("seg_{:03}.mp4", k));
      job.frames.push_back(kRunFps);
    }
    job.blends = {0, 0.5, 0};
    job.picture = [this](std::size_t k) -> std::shared_ptr<const YuvPicture> {
      if (unreadable_ == k) return nullptr;
      std::optional<YuvPicture> picture = read_pgmyuv(copy_);
      return picture ? std::make_shared<const YuvPicture>(std::move(*picture)) : nullptr;
    };
    job.release = [this](std::size_t k) {
      std::lock_guard lock(mu_);
      released_.push_back(k);
    };
    job.step = &step_;
    return job;
  }

  TempDir temp_;
  rb::testing::TestProgram program_{rb::testing::SystemTempAt(temp_.path())};
  fs::path copy_;
  EncodeSettings settings_;
  std::vector<RenderScene> scenes_;
  ProgressStep step_{"scenes", "Rendering scenes · CPU (x264)", 0.01, 0.5, 3};
  std::mutex mu_;
  std::vector<std::size_t> released_;
  std::optional<std::size_t> unreadable_;
};

// Each scene's segment holds its own frames and starts on a key frame; its
// frames are the frames of the scene made by itself, the dissolve's the
// blend xfade draws from the previous scene's handle.
TEST_F(SceneRunTest, SegmentsHoldTheFramesOfTheScenesMadeOneByOne) {
  const Result<void> ran = render_scene_run(RunJob(temp_ / "run"));
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(released_, (std::vector<std::size_t>{0, 1, 2}));

  // The same scenes one by one, the handle between the first two made with the first.
  const fs::path dir = temp_ / "one";
  fs::create_directories(dir);
  for (std::size_t k = 0; k < 3; ++k) {
    rb::testing::Job j(kRunW, kRunH, kRunFps, 1000);
    j.scene = scenes_[k];
    j.job.frames = kRunFps;
    j.job.picture_copy = copy_;
    j.job.segment = dir / fmt::format("seg_{:03}.mp4", k);
    if (k == 0) j.job.outgoing = SegmentHandle{dir / "handle_000.mp4", 0.5 + 2.0 / kRunFps};
    if (k == 1) j.job.incoming = SegmentHandle{dir / "handle_000.mp4", 0.5};
    const Result<std::uint64_t> made = render_scene_segment(j.Get(&app(), &state()));
    ASSERT_TRUE(made.has_value()) << made.error().message;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const std::string name = fmt::format("seg_{:03}.mp4", k);
    // Read alone, each segment gives all its frames: it opens on a key frame.
    const RgbFrames run(app(), {"-i", (temp_ / "run" / name).string()}, kRunW, kRunH, temp_);
    const RgbFrames one(app(), {"-i", (dir / name).string()}, kRunW, kRunH, temp_);
    ASSERT_EQ(run.count(), kRunFps);
    ASSERT_EQ(one.count(), kRunFps);
    for (std::size_t n = 0; n < kRunFps; ++n) {
      SCOPED_TRACE(n);
      EXPECT_GE(FramePsnr(run, one, n), 40);
    }
  }

  // Joined, the segments are the three scenes' frames one after another.
  std::vector<fs::path> segments;
  for (std::size_t k = 0; k < 3; ++k) segments.push_back(temp_ / "run" / fmt::format("seg_{:03}.mp4", k));
  const Result<void> joined =
      concat_segments(app(), state(), JoinList{segments, {kRunFps, kRunFps, kRunFps}, kRunFps}, temp_ / "joined.mp4", step_);
  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  const RgbFrames all(app(), {"-i", (temp_ / "joined.mp4").string()}, kRunW, kRunH, temp_);
  EXPECT_EQ(all.count(), 3 * kRunFps);
}

TEST_F(SceneRunTest, APictureThatCannotBeReadFailsTheRun) {
  unreadable_ = 1;
  const Result<void> ran = render_scene_run(RunJob(temp_ / "run"));
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message, "could not read the picture of scene 2");
  // The first scene's picture is let go all the same.
  EXPECT_EQ(released_, (std::vector<std::size_t>{0}));
}

}  // namespace
}  // namespace rb
