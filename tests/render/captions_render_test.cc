// Captions drawn by each scene's own graph, through render_video and the real
// ffmpeg: the picture is the one a pass over the joined video would burn, and
// a word's caption is on screen at its time in a scene that blends in.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "ffmpeg_frames.h"
#include "render/captions_ass.h"
#include "render_parts.h"
#include "support/render_job.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::FramePsnr;
using rb::testing::RgbFrames;
using rb::testing::RunFfmpegOk;
using rb::testing::TempDir;
using rb::testing::Word;

constexpr int kW = 320, kH = 180, kFps = 25;

class CaptionsRenderTest : public ::testing::Test {
 protected:
  AppContext& app() { return program_.app(); }
  fs::path Segments() const { return temp_ / "reelbinder" / "segments"; }

  // Three picture scenes of soft colour gradients, the last two blending in,
  // the middle one moving its camera; karaoke captions with a highlighted
  // word on all three.
  Json Job(const fs::path& out) {
    for (int i = 0; i < 3; ++i) {
      RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i",
                          fmt::format("gradients=s=640x360:c0=0x{:06X}:c1=0x{:06X}:x0=0:y0=0:x1=640:y1=360:"
                                      "nb_colors=2:d=1",
                                      0x204080 + i * 0x302000, 0x80C040 - i * 0x201000),
                          "-frames:v", "1", (temp_ / fmt::format("p{}.png", i)).string()});
    }
    Json job = rb::testing::ColourRenderJob(out, kW, kH, {1600, 1600, 1600});
    job["fps"] = kFps;
    job["caption"]["enabled"] = true;
    job["caption"]["size"] = 90;
    job["caption"]["highlightCurrentWord"] = true;
    job["caption"]["animation"] = "karaoke";
    const std::vector<std::vector<Json>> words = {
        {Word("The", 0, 300), Word("river", 300, 700), Word("wakes", 700, 1200)},
        {Word("Boats", 100, 500), Word("drift", 500, 1000)},
        {Word("Bright", 300, 900), Word("noon", 900, 1300)},
    };
    for (int i = 0; i < 3; ++i) {
      Json& scene = job["scenes"][i];
      scene["visualPath"] = (temp_ / fmt::format("p{}.png", i)).string();
      scene["words"] = words[i];
      if (i > 0) scene["transition"] = Json::object({{"kind", "dissolve"}, {"durationMs", 480}});
    }
    job["scenes"][1]["kenBurns"] = Json::object(
        {{"startZoom", 1}, {"endZoom", 1.4}, {"startX", 0.2}, {"startY", 0.5}, {"endX", 0.8}, {"endY", 0.5}});
    return job;
  }
  void Render(const Json& job) {
    Json args = Json::object();
    args["req"] = job;
    const Result<Json> answer = program_.Invoke("render_video", args);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
  }
  RgbFrames Frames(const fs::path& file) { return RgbFrames(app(), {"-i", file.string()}, kW, kH, temp_); }

  TempDir temp_;
  rb::testing::TestProgram program_{rb::testing::SystemTempAt(temp_.path())};
};

// The caption band's pixels that differ clearly between frame n of a and b.
int BandChanges(const RgbFrames& a, const RgbFrames& b, std::size_t n) {
  int changed = 0;
  for (int y = kH / 2; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      int diff = 0;
      for (int c = 0; c < 3; ++c) diff += std::abs(a.At(n, x, y, c) - b.At(n, x, y, c));
      changed += diff > 120 ? 1 : 0;
    }
  }
  return changed;
}

// Pixels of the caption band in the highlight colour (#ffcc00).
int Highlighted(const RgbFrames& frames, std::size_t n) {
  int count = 0;
  for (int y = kH / 2; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      count += frames.At(n, x, y, 0) > 200 && frames.At(n, x, y, 1) > 160 && frames.At(n, x, y, 1) < 235 &&
                       frames.At(n, x, y, 2) < 90
                   ? 1
                   : 0;
    }
  }
  return count;
}

TEST_F(CaptionsRenderTest, ScenesDrawWhatAPassOverTheJoinedVideoWould) {
  const fs::path captioned = temp_ / "captioned.mp4";
  Json job = Job(captioned);
  Render(job);
  const std::string script = rb::testing::ReadFile(temp_ / "reelbinder" / "tmp" / "captions.ass");

  // The same video without captions, then the captions burnt over its joined
  // picture in a pass of their own (without loss, so only the scenes' own
  // encode stands between the two).
  const fs::path plain = temp_ / "plain.mp4";
  job["outPath"] = plain.string();
  job["caption"]["enabled"] = false;
  Render(job);
  const fs::path burnt = temp_ / "burnt.mkv";
  rb::testing::WriteFile(temp_ / "captions.ass", script);
  RunFfmpegOk(app(), {"-y", "-i", (Segments() / "combined.mp4").string(), "-vf",
                      ass_filter_arg(app(), temp_ / "captions.ass"), "-c:v", "ffv1", burnt.string()});

  const RgbFrames ours = Frames(captioned);
  const RgbFrames pass = Frames(burnt);
  const RgbFrames bare = Frames(plain);
  ASSERT_EQ(ours.count(), 120u);
  ASSERT_EQ(pass.count(), 120u);
  int captioned_frames = 0;
  for (std::size_t n = 0; n < ours.count(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_GE(FramePsnr(ours, pass, n), 40);
    captioned_frames += BandChanges(pass, bare, n) > 100 ? 1 : 0;
  }
  // Captions are on most frames, so the comparison is of captions.
  EXPECT_GT(captioned_frames, 60);
}

TEST_F(CaptionsRenderTest, AWordsCaptionIsThereAtItsTimeAfterADissolve) {
  const fs::path captioned = temp_ / "captioned.mp4";
  Json job = Job(captioned);
  Render(job);
  const fs::path plain = temp_ / "plain.mp4";
  job["outPath"] = plain.string();
  job["caption"]["enabled"] = false;
  Render(job);
  const RgbFrames ours = Frames(captioned);
  const RgbFrames bare = Frames(plain);
  ASSERT_EQ(ours.count(), 120u);
  // "Bright" is spoken 0.3 … 0.9 s into the third scene, which starts at 3.2 s
  // blending in from the second: frames 88 … 102 show it highlighted, and
  // the caption has ended by frame 114 (4.5 s, after "noon" at 4.5 s).
  for (std::size_t n : {90u, 95u, 100u}) {
    SCOPED_TRACE(n);
    EXPECT_GT(BandChanges(ours, bare, n), 150);
    EXPECT_GT(Highlighted(ours, n), 20);
  }
  // Before its scene's first word and after its last, the band is bare.
  for (std::size_t n : {81u, 84u, 115u, 119u}) {
    SCOPED_TRACE(n);
    EXPECT_LT(BandChanges(ours, bare, n), 10);
  }
  // The first scene's caption ends with it; the blend into the third scene
  // starts with no caption of the second one left.
  EXPECT_GT(BandChanges(ours, bare, 5), 150);
}

}  // namespace
}  // namespace rb
