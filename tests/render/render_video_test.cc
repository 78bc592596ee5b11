// render_video through the real dispatcher and the real ffmpeg, at a tiny
// size: what the scene pass and the join leave in the segments folder.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ffmpeg.h"
#include "core/json.h"
#include "ffmpeg_frames.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::ReadFile;
using rb::testing::RgbFrames;
using rb::testing::RunFfmpegOk;
using rb::testing::ScopedEnv;
using rb::testing::TempDir;
using rb::testing::WriteFile;

constexpr int kW = 64, kH = 36;

std::string Be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// The JPEG with an Exif block saying "turn 90 degrees clockwise".
std::string TurnedJpeg(const std::string& jpeg) {
  const std::string tiff = std::string("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
  const std::string data = std::string("Exif\0\0", 6) + tiff;
  return jpeg.substr(0, 2) + "\xFF\xE1" + Be16(static_cast<unsigned>(data.size() + 2)) + data +
         jpeg.substr(2);
}

class RenderVideoTest : public ::testing::Test {
 protected:
  // The folder under the system temp folder holds an apostrophe and a colon.
  RenderVideoTest() : tmp_(temp_ / "it's:tmp"), env_("TMPDIR", tmp_.string()) {
    fs::create_directories(tmp_);
  }
  AppContext& app() { return program_.app(); }
  fs::path Segments() const { return tmp_ / "reelbinder" / "segments"; }
  fs::path Media(const std::string& name) const { return temp_ / name; }

  // "h264", the size and the rate of a video's first stream, from ffmpeg's log.
  std::string VideoInfo(const fs::path& file) {
    const Result<FfmpegRun> run = run_ffmpeg(app(), {"-i", file.string()});
    if (!run) return run.error().message;
    std::smatch m;
    const std::regex video(R"(Video: (\w+).*, (\d+x\d+).*, (\d+) fps)");
    return std::regex_search(run->log, m, video) ? fmt::format("{} {} {}", m[1].str(), m[2].str(), m[3].str())
                                                 : run->log;
  }
  std::size_t Frames(const fs::path& file) {
    return RgbFrames(app(), {"-i", file.string()}, kW, kH, temp_).count();
  }

  TempDir temp_;
  fs::path tmp_;
  ScopedEnv env_;
  rb::testing::TestProgram program_;
};

TEST_F(RenderVideoTest, ScenePassAndJoin) {
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i",
                      "color=c=blue:s=400x300,drawbox=x=0:y=0:w=200:h=300:color=red:t=fill",
                      "-frames:v", "1", Media("plain.jpg").string()});
  WriteFile(Media("turned.jpg"), TurnedJpeg(ReadFile(Media("plain.jpg"))));
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "testsrc2=s=40x30:r=5:d=0.6", Media("anim.gif").string()});
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "testsrc2=s=200x150:r=5:d=0.6", "-c:v",
                      "libwebp_anim", "-loop", "0", Media("anim.webp").string()});
  Json job = *ParseJson(R"({
    "fps": 10, "width": 64, "height": 36, "outPath": "",
    "scenes": [
      {"visualKind": "image", "visualPath": "", "durationMs": 1000},
      {"visualKind": "image", "visualPath": "", "durationMs": 1000,
       "transition": {"kind": "dissolve", "durationMs": 400}},
      {"visualKind": "image", "visualPath": "", "durationMs": 1050},
      {"visualKind": "image", "durationMs": 700},
      {"visualKind": "image", "durationMs": 1000,
       "graphic": {"template": "statement", "text": "", "backgroundColor": "#2060A0"}}
    ],
    "caption": {"enabled": false, "font": "DejaVu Sans", "size": 48, "color": "#ffffff",
                "outlineColor": "#000000", "outlineSize": 2, "position": "bottom",
                "wordsPerCaption": 3, "highlightCurrentWord": false, "highlightStyle": "color",
                "highlightColor": "#ffcc00", "highlightBgColor": "#000000"}
  })");
  job["outPath"] = Media("out.mp4").string();
  job["scenes"][0]["visualPath"] = Media("turned.jpg").string();
  job["scenes"][1]["visualPath"] = Media("anim.gif").string();
  job["scenes"][2]["visualPath"] = Media("anim.webp").string();
  Json args = Json::object();
  args["req"] = job;
  const Result<Json> answer = program_.Invoke("render_video", args);
  if (!answer) {
    // The soundtrack stages come with their own issue.
    EXPECT_EQ(answer.error().message, "not implemented yet: build_audio_mix");
  }

  const std::vector<std::size_t> frames = {10, 10, 11, 7, 10};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path segment = Segments() / fmt::format("seg_{:03}.mp4", i);
    EXPECT_EQ(VideoInfo(segment), "h264 64x36 10");
    EXPECT_EQ(Frames(segment), frames[i]);
  }
  EXPECT_TRUE(fs::exists(Segments() / "handle_000.mp4"));
  EXPECT_FALSE(fs::exists(Segments() / "handle_001.mp4"));
  EXPECT_EQ(Frames(Segments() / "combined.mp4"), 48u);  // round(4.75 s × 10)
  for (const auto& entry : fs::directory_iterator(Segments())) {
    EXPECT_NE(entry.path().extension(), ".ppm") << entry.path();
  }
  EXPECT_NE(ReadFile(Segments() / "concat.txt").find("/it'\\''s:tmp/reelbinder/segments/seg_000.mp4'\n"),
            std::string::npos);

  RgbFrames turned(app(), {"-i", (Segments() / "seg_000.mp4").string()}, kW, kH, temp_);
  EXPECT_GT(turned.At(5, 32, 4, 0), 150);   // the red half is on top
  EXPECT_GT(turned.At(5, 32, 31, 2), 150);  // the blue half below
  RgbFrames colour(app(), {"-i", (Segments() / "seg_003.mp4").string()}, kW, kH, temp_);
  EXPECT_NEAR(colour.At(3, 10, 10, 0), 0x0B, 3);
  EXPECT_NEAR(colour.At(3, 10, 10, 2), 0x0E, 3);
  RgbFrames card(app(), {"-i", (Segments() / "seg_004.mp4").string()}, kW, kH, temp_);
  EXPECT_NEAR(card.At(8, 1, 1, 2), 0xA0, 6);
}

}  // namespace
}  // namespace rb
