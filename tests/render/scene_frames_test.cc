// Scene segments whose camera frames the program draws, handles made by a
// run of their own, and the finish and captions drawn into the segment: the
// argument lists, and what the real ffmpeg makes of them.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "core/text.h"
#include "camera_moves.h"
#include "ffmpeg_frames.h"
#include "segment_job.h"
#include "render/scene_segment.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::FramePsnr;
using rb::testing::Pan;
using rb::testing::RgbFrames;
using rb::testing::RunFfmpegOk;
using rb::testing::TempDir;

using rb::testing::Job;

// A job of the second scene, `ms` long, with its frames planned.
Job SecondScene(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint64_t ms) {
  Job j(w, h, fps, ms);
  j.job.segment = "/seg/seg_001.mp4";
  j.job.frames = ms * fps / 1000;
  return j;
}

std::string Joined(const std::vector<std::string>& args) {
  return JoinSkippingLeadingEmpty(args, " ");
}

TEST(SceneFramesArgs, FinishTimeScaleFollowsTheMp4Muxer) {
  struct Row {
    const char* name;
    std::uint32_t fps;
    std::uint64_t first;
    std::string want;
  } rows[] = {
      {"30 fps", 30, 90, "format=yuv420p,settb=1/15360,setpts=N*512+46080,eq,setpts=PTS-46080"},
      {"25 fps", 25, 0, "format=yuv420p,settb=1/12800,setpts=N*512+0,eq,setpts=PTS-0"},
      {"1 fps", 1, 3, "format=yuv420p,settb=1/16384,setpts=N*16384+49152,eq,setpts=PTS-49152"},
      {"a rate above the muxer's floor", 12000, 2, "format=yuv420p,settb=1/12000,setpts=N*1+2,eq,setpts=PTS-2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(segment_finish_filter("eq", row.first, row.fps), row.want);
  }
}

TEST(SceneFramesArgs, CameraFramesFinishAndTheHandleAlone) {
  Job j = SecondScene(320, 180, 10, 2000);
  j.scene.visual_path = "/p.jpg";
  j.scene.ken_burns = Pan(0.2, 0.8, 1.5, 2000);
  auto picture = std::make_shared<YuvPicture>();
  picture->width = 320;
  picture->height = 180;
  picture->planes.resize(picture->FrameBytes());
  j.job.camera_picture = picture;
  j.job.finish = "ass=c.ass";
  j.job.first_frame = 20;
  j.scene.fade_out_ms = 300;

  const SegmentEncode enc = j.Build();
  EXPECT_EQ(enc.camera, (CameraFeed{0, 22}));  // 2 s and a frame, and one more
  const std::string args = Joined(segment_encode_args(enc, j.settings));
  EXPECT_NE(args.find("-y -f rawvideo -pix_fmt yuv420p -s 320x180 -framerate 10 -i pipe:0 -vf "
                      "null,fade=t=out:st=1.700:d=0.300,format=yuv420p,settb=1/10240,"
                      "setpts=N*1024+20480,ass=c.ass,setpts=PTS-20480,format=yuv420p -c:v libx264"),
            std::string::npos)
      << args;

  // With the next scene's handle: the finish only on the segment's branch.
  j.job.outgoing = SegmentHandle{"/seg/handle_001.mp4", 0.7};
  const std::string split = Joined(segment_encode_args(j.Build(), j.settings));
  EXPECT_NE(split.find("[0:v]null,fade=t=out:st=1.700:d=0.300,split=2[vm][hraw];[hraw]trim=start=2.000,"
                       "setpts=PTS-STARTPTS,format=yuv420p[hout];[vm]format=yuv420p,settb=1/10240,"),
            std::string::npos)
      << split;

  // The handle alone: the frames from the cut on, with their times, no finish.
  ASSERT_TRUE(handle_can_be_made_apart(j.Get()));
  const SegmentEncode tail = build_scene_handle(j.Get());
  EXPECT_EQ(tail.camera, (CameraFeed{20, 9}));
  EXPECT_EQ(Joined(segment_encode_args(tail, j.settings)),
            "-y -f rawvideo -pix_fmt yuv420p -s 320x180 -framerate 10 -i pipe:0 -filter_complex "
            "[0:v]setpts=PTS+20,fade=t=out:st=1.700:d=0.300,trim=start=2.000,setpts=PTS-STARTPTS,"
            "format=yuv420p[hout] -map [hout] -c:v libx264 -preset ultrafast -crf 12 -pix_fmt yuv420p "
            "-r 10 -an -t 0.700 -threads 1 /seg/handle_001.mp4");

  // Blending in, the tail keeps the blend's format and clock, and the punch
  // and the blend itself stay out of it.
  j.scene.punch = 0.2;
  j.scene.transition = TransitionSpec{"dissolve", 400, std::nullopt};
  j.job.incoming = SegmentHandle{"/seg/handle_000.mp4", 0.4};
  const SegmentEncode blended = build_scene_handle(j.Get());
  EXPECT_EQ(blended.chain,
            "setpts=PTS+20,format=yuv420p,setsar=1,settb=AVTB,fade=t=out:st=1.700:d=0.300");
  EXPECT_EQ(Joined(blended.inputs), "-y -f rawvideo -pix_fmt yuv420p -s 320x180 -framerate 10 -i pipe:0");
}

TEST(SceneFramesArgs, WhichHandlesAreMadeApart) {
  struct Row {
    const char* name;
    std::function<void(Job&)> set;
    bool apart;
  };
  const std::vector<Row> rows = {
      {"a still picture", [](Job&) {}, true},
      {"a colour scene", [](Job& j) { j.scene.visual_path.reset(); }, true},
      {"no handle asked for", [](Job& j) { j.job.outgoing.reset(); }, false},
      {"a clip", [](Job& j) { j.scene.visual_kind = "video"; }, false},
      {"marks", [](Job& j) { j.scene.marks = {{"/m.png", 0, 0, 0.1, 0, 500}}; }, false},
      {"atmosphere", [](Job& j) { j.scene.atmosphere = AtmosLayerSpec{"/a.webm", 400, 0, 0.5, false}; }, false},
      {"a card", [](Job& j) { j.scene.graphic = GraphicCardSpec{"stat", "1", std::nullopt, std::nullopt}; }, false},
      {"light in", [](Job& j) { j.scene.light_in = LightFxSpec{"flash", 0, 0, 1}; }, false},
      {"light out", [](Job& j) { j.scene.light_out = LightFxSpec{"flash", 0, 0, 1}; }, false},
      {"a grade, punch, fade and an intro", [](Job& j) {
         j.scene.grade = true;
         j.look = LookSpec{"eq=contrast=1.2", 0.5, std::nullopt};
         j.scene.punch = 0.2;
         j.scene.fade_out_ms = 200;
         j.scene.transition = TransitionSpec{"zoom", 300, std::nullopt};
       }, true},
      {"a blend that ends before the tail",
       [](Job& j) {
         j.scene.transition = TransitionSpec{"dissolve", 500, std::nullopt};
         j.job.incoming = SegmentHandle{"/seg/handle_000.mp4", 0.5};
       },
       true},
      {"a blend that reaches the tail (8 frames pass it in a scene of 7)",
       [](Job& j) {
         j.job.frames = 7;
         j.scene.transition = TransitionSpec{"dissolve", 500, std::nullopt};
         j.job.incoming = SegmentHandle{"/seg/handle_000.mp4", 0.5};
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Job j = SecondScene(320, 180, 10, 3000);
    j.scene.visual_path = "/p.png";
    j.job.outgoing = SegmentHandle{"/seg/handle_001.mp4", 0.7};
    row.set(j);
    EXPECT_EQ(handle_can_be_made_apart(j.Get()), row.apart);
  }
}

// --- Real ffmpeg ------------------------------------------------------------------------

constexpr std::uint32_t kFramesW = 320, kFramesH = 180, kFramesFps = 30;

class SceneFramesTest : public ::testing::Test {
 protected:
  AppContext& app() { return program_.app(); }
  RenderState& state() { return *app().render_state; }

  // A frame-sized copy: a dark picture with bright soft spots and a noisy
  // texture, as the still copies are stored.
  fs::path SpotsCopy() {
    const fs::path copy = temp_ / "still_001.pgmyuv";
    std::string bytes = fmt::format("P5\n{} {}\n255\n", kFramesW, kFramesH / 2 * 3);
    std::string luma(std::size_t{kFramesW} * kFramesH, '\0');
    for (std::uint32_t y = 0; y < kFramesH; ++y) {
      for (std::uint32_t x = 0; x < kFramesW; ++x) {
        const double spot = std::exp(-(std::pow(x - 160.0, 2) + std::pow(y - 90.0, 2)) / (2 * 5.0 * 5.0));
        luma[std::size_t{y} * kFramesW + x] = static_cast<char>(16 + std::lround(200 * spot));
      }
    }
    bytes += luma + std::string(std::size_t{kFramesW} * kFramesH / 2, static_cast<char>(128));
    rb::testing::WriteFile(copy, bytes);
    return copy;
  }

  // A colour scene of a second and its handle of half a second, 17 frames:
  // "handle_000.mp4", which ends with a blend of 0.5 s.
  void FirstSceneWithHandle() {
    Job first(kFramesW, kFramesH, kFramesFps, 1000);
    first.job.frames = kFramesFps;
    first.job.segment = temp_ / "seg_000.mp4";
    first.job.outgoing = SegmentHandle{temp_ / "handle_000.mp4", 0.5 + 2.0 / kFramesFps};
    ASSERT_TRUE(render_scene_segment(first.Get(&app(), &state())).has_value());
  }

  // Renders the job's segment; answers its frames.
  RgbFrames Render(Job& j, const fs::path& segment) {
    j.job.segment = segment;
    const Result<std::uint64_t> frames = render_scene_segment(j.Get(&app(), &state()));
    EXPECT_TRUE(frames.has_value()) << frames.error().message;
    return RgbFrames(app(), {"-i", segment.string()}, kFramesW, kFramesH, temp_);
  }

  TempDir temp_;
  rb::testing::TestProgram program_{rb::testing::SystemTempAt(temp_.path())};
};

// The spot's centre along x in one frame: the brightness-weighted mean of
// the pixels above the background.
double SpotX(const RgbFrames& frames, std::size_t n) {
  double sum = 0, weight = 0;
  for (int y = 0; y < static_cast<int>(kFramesH); ++y) {
    for (int x = 0; x < static_cast<int>(kFramesW); ++x) {
      const double v = std::max(0, frames.At(n, x, y, 1) - 40);
      sum += v * x;
      weight += v;
    }
  }
  return weight > 0 ? sum / weight : -1;
}

// A slow pan drawn by the program moves the picture by the same amount from
// frame to frame as the camera's path does, within a quarter pixel: no
// jitter from whole-pixel steps.
TEST_F(SceneFramesTest, SlowPanMovesSmoothly) {
  Job j = SecondScene(kFramesW, kFramesH, kFramesFps, 3000);
  j.scene.visual_path = (temp_ / "picture.jpg").string();  // read through its copy
  j.job.picture_copy = SpotsCopy();
  j.scene.ken_burns = Pan(0.35, 0.65, 1.5, 3000);
  const RgbFrames frames = Render(j, temp_ / "seg_001.mp4");
  ASSERT_EQ(frames.count(), 90u);
  const CameraPath path(*j.scene.ken_burns, kFramesFps, 3.0);
  // Where the spot's centre (160.5 in the picture's pixel grid) lands on frame k.
  auto expected = [&](std::size_t k) {
    const CameraRect r = path.RectAt(static_cast<std::int64_t>(k), kFramesW, kFramesH);
    return (160.0 - r.left) * kFramesW / (r.right - r.left);
  };
  double largest = 0;
  for (std::size_t k = 0; k + 1 < frames.count(); ++k) {
    SCOPED_TRACE(k);
    const double moved = SpotX(frames, k + 1) - SpotX(frames, k);
    const double should = expected(k + 1) - expected(k);
    largest = std::max(largest, std::abs(moved - should));
    EXPECT_NEAR(moved, should, 0.25);
  }
  // The pan does move: about a third of a pixel a frame.
  EXPECT_GT(std::abs(expected(89) - expected(0)), 25);
  RecordProperty("largest_error_px", std::to_string(largest));
}

// The camera drawn by the program shows what ffmpeg's own camera shows, also
// for a scene whose first frame comes a little into it: both then take the
// camera that much further along its path.
TEST_F(SceneFramesTest, CameraFramesMatchTheFilterCamera) {
  struct Row {
    const char* name;
    std::uint64_t phase_us;
  } rows[] = {
      {"a scene that starts on a frame", 0},
      {"a scene whose first frame is half a frame into it", 16667},
      {"a scene whose first frame is most of a frame into it", 30000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Job drawn = SecondScene(kFramesW, kFramesH, kFramesFps, 1000);
    drawn.scene.visual_path = (temp_ / "picture.jpg").string();
    drawn.job.picture_copy = SpotsCopy();
    drawn.scene.ken_burns = Pan(0.1, 0.9, 2.2, 1000);
    drawn.job.phase_us = row.phase_us;
    const RgbFrames program_frames = Render(drawn, temp_ / "drawn.mp4");
    // ffmpeg's own camera over the same copy.
    Job filter = drawn;
    filter.job.segment = temp_ / "filter.mp4";
    const SegmentEncode enc = build_scene_segment(filter.Get(&app(), &state()), ClipLengthProbe());
    ASSERT_FALSE(enc.camera.has_value());
    StepRun run;
    run.app = &app();
    run.state = &state();
    run.args = segment_encode_args(enc, filter.settings);
    const Result<std::uint64_t> ran = run_ffmpeg_step(run);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    const RgbFrames ffmpeg_frames(app(), {"-i", filter.job.segment.string()}, kFramesW, kFramesH, temp_);
    ASSERT_EQ(program_frames.count(), 30u);
    ASSERT_EQ(ffmpeg_frames.count(), 30u);
    // Where a point of the picture lands on frame k, with the camera on the
    // scene's clock or on the frame grid.
    const CameraPath path(*drawn.scene.ken_burns, kFramesFps, 1.0, SceneClock{row.phase_us, kFramesFps});
    const CameraPath on_the_grid(*drawn.scene.ken_burns, kFramesFps, 1.0);
    auto spot = [&](const CameraPath& camera, std::size_t k) {
      const CameraRect r = camera.RectAt(static_cast<std::int64_t>(k), kFramesW, kFramesH);
      return (160.0 - r.left) * kFramesW / (r.right - r.left);
    };
    for (std::size_t n = 0; n < 30; ++n) {
      SCOPED_TRACE(n);
      EXPECT_GE(FramePsnr(program_frames, ffmpeg_frames, n), 40);
      // A phase moves the camera on, part of the way to the next frame's.
      const double step = spot(on_the_grid, n + 1) - spot(on_the_grid, n);
      const double moved = spot(path, n) - spot(on_the_grid, n);
      if (row.phase_us == 0 || std::abs(step) < 1e-9) {
        EXPECT_NEAR(moved, 0, 1e-9);
      } else {
        EXPECT_GT(moved / step, 0.05);
        EXPECT_LT(moved / step, 1);
      }
    }
  }
}

// A scene of moving pictures (a camera, a clip) blending in from a handle
// that ends with the blend shows its own frames after the blend: none
// repeated, none lost.
TEST_F(SceneFramesTest, MovingScenesKeepTheirFramesAfterTheBlend) {
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=3", "-c:v", "libx264",
                      "-preset", "ultrafast", "-pix_fmt", "yuv420p", (temp_ / "clip.mp4").string()});
  ASSERT_NO_FATAL_FAILURE(FirstSceneWithHandle());

  struct Row {
    const char* name;
    std::function<void(Job&)> set;
  };
  const std::vector<Row> rows = {
      {"camera",
       [&](Job& j) {
         j.scene.visual_path = (temp_ / "picture.jpg").string();
         j.job.picture_copy = SpotsCopy();
         j.scene.ken_burns = Pan(0, 1, 2.5, 2000);
       }},
      {"clip",
       [&](Job& j) {
         j.scene.visual_path = (temp_ / "clip.mp4").string();
         j.scene.visual_kind = "video";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Job plain = SecondScene(kFramesW, kFramesH, kFramesFps, 2000);
    row.set(plain);
    const RgbFrames own = Render(plain, temp_ / "plain.mp4");
    Job blended = plain;
    blended.scene.transition = TransitionSpec{"dissolve", 500, std::nullopt};
    blended.job.incoming = SegmentHandle{temp_ / "handle_000.mp4", 0.5};
    const RgbFrames frames = Render(blended, temp_ / "blended.mp4");
    ASSERT_EQ(frames.count(), 60u);
    // Past the frames that pass the blend (18, converted there and back).
    for (std::size_t n = 18; n < 60; ++n) {
      SCOPED_TRACE(n);
      // A frame late reads below 27 dB here.
      EXPECT_GE(FramePsnr(own, frames, n), 32);
    }
  }
}

// A handle made by a run of its own is the handle the scene's own run makes.
TEST_F(SceneFramesTest, HandleMadeApartIsTheScenesTail) {
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "testsrc2=s=400x300", "-frames:v", "1",
                      (temp_ / "test.png").string()});
  ASSERT_NO_FATAL_FAILURE(FirstSceneWithHandle());

  struct Row {
    const char* name;
    std::function<void(Job&)> set;
  };
  const std::vector<Row> rows = {
      {"camera, half a grade, a fade-out, blended in",
       [&](Job& j) {
         j.scene.visual_path = (temp_ / "picture.jpg").string();
         j.job.picture_copy = SpotsCopy();
         j.scene.ken_burns = Pan(0.2, 0.7, 1.4, 2000);
         j.scene.grade = true;
         j.look = LookSpec{"eq=saturation=0.5:contrast=1.3", 0.6, std::nullopt};
         j.scene.fade_out_ms = 600;
         j.scene.transition = TransitionSpec{"slice", 500, std::nullopt};
         j.job.incoming = SegmentHandle{temp_ / "handle_000.mp4", 0.5};
       }},
      {"a still picture with a punch and an intro",
       [&](Job& j) {
         j.scene.visual_path = (temp_ / "test.png").string();
         j.scene.punch = 0.3;
         j.scene.transition = TransitionSpec{"slide", 400, std::nullopt};
       }},
      {"a colour scene", [](Job&) {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Job j = SecondScene(kFramesW, kFramesH, kFramesFps, 2000);
    row.set(j);
    j.job.outgoing = SegmentHandle{temp_ / "handle_with.mp4", 0.5 + 2.0 / kFramesFps};
    ASSERT_TRUE(handle_can_be_made_apart(j.Get(&app(), &state())));
    Render(j, temp_ / "seg_001.mp4");
    j.job.outgoing = SegmentHandle{temp_ / "handle_apart.mp4", 0.5 + 2.0 / kFramesFps};
    const Result<void> made = render_scene_handle(j.Get(&app(), &state()));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    const RgbFrames with(app(), {"-i", (temp_ / "handle_with.mp4").string()}, kFramesW, kFramesH, temp_);
    const RgbFrames apart(app(), {"-i", (temp_ / "handle_apart.mp4").string()}, kFramesW, kFramesH, temp_);
    // The tail's last frame sits on the handle's cut (17 frames of 1/30 s
    // in 0.567 s), where the blend's own clock may round it in or out; the
    // blend never reaches it.
    ASSERT_GE(std::min(apart.count(), with.count()), 17u);
    ASSERT_LE(std::max(apart.count(), with.count()), 18u);
    for (std::size_t n = 0; n < 17; ++n) {
      SCOPED_TRACE(n);
      EXPECT_GE(FramePsnr(with, apart, n), 45);
    }
  }
}

}  // namespace
}  // namespace rb
