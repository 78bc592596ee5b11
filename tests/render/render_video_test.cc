// render_video through the real dispatcher and the real ffmpeg, at a tiny
// size: what the scene pass and the join leave in the segments folder.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ffmpeg.h"
#include "core/json.h"
#include "core/process.h"
#include "ffmpeg_frames.h"
#include "render_parts.h"
#include "sound_probe.h"
#include "support/render_job.h"
#include "support/shown_captions.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::Be16;
using rb::testing::IntegratedLoudness;
using rb::testing::Level;
using rb::testing::ReadFile;
using rb::testing::RgbFrames;
using rb::testing::RunFfmpegOk;
using rb::testing::Samples;
using rb::testing::TempDir;
using rb::testing::TruePeak;
using rb::testing::Word;
using rb::testing::WriteFile;

constexpr int kVideoW = 64, kVideoH = 36;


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
  RenderVideoTest() {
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
    return std::regex_search(run->log, m, video) ? fmt::format("{} {} {} fps", m[1].str(), m[2].str(), m[3].str())
                                                 : run->log;
  }
  std::size_t Frames(const fs::path& file) {
    return RgbFrames(app(), {"-i", file.string()}, kVideoW, kVideoH, temp_).count();
  }

  TempDir temp_;
  fs::path tmp_ = temp_ / "it's:tmp";
  rb::testing::TestProgram program_{rb::testing::SystemTempAt(tmp_)};
};

// A job of colour scenes with the given lengths, captions off.
Json ColourJob(const fs::path& out, const std::vector<std::uint64_t>& scenes) {
  return rb::testing::ColourRenderJob(out, 64, 36, scenes);
}

Json Req(Json job) {
  Json args = Json::object();
  args["req"] = std::move(job);
  return args;
}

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
  ASSERT_TRUE(answer.has_value()) << answer.error().message;

  const std::vector<std::size_t> frames = {10, 10, 11, 7, 10};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path segment = Segments() / fmt::format("seg_{:03}.mp4", i);
    EXPECT_EQ(VideoInfo(segment), "h264 64x36 10 fps");
    EXPECT_EQ(Frames(segment), frames[i]);
  }
  EXPECT_TRUE(fs::exists(Segments() / "handle_000.mp4"));
  EXPECT_FALSE(fs::exists(Segments() / "handle_001.mp4"));
  EXPECT_EQ(Frames(Segments() / "combined.mp4"), 48u);  // round(4.75 s × 10)
  for (const auto& entry : fs::directory_iterator(Segments())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("still_")) << entry.path();
  }
  EXPECT_NE(ReadFile(Segments() / "concat.txt").find("/it'\\''s:tmp/reelbinder/segments/seg_000.mp4'\n"),
            std::string::npos);

  RgbFrames turned(app(), {"-i", (Segments() / "seg_000.mp4").string()}, kVideoW, kVideoH, temp_);
  EXPECT_GT(turned.At(5, 32, 4, 0), 150);   // the red half is on top
  EXPECT_GT(turned.At(5, 32, 31, 2), 150);  // the blue half below
  RgbFrames colour(app(), {"-i", (Segments() / "seg_003.mp4").string()}, kVideoW, kVideoH, temp_);
  EXPECT_NEAR(colour.At(3, 10, 10, 0), 0x0B, 3);
  EXPECT_NEAR(colour.At(3, 10, 10, 2), 0x0E, 3);
  RgbFrames card(app(), {"-i", (Segments() / "seg_004.mp4").string()}, kVideoW, kVideoH, temp_);
  EXPECT_NEAR(card.At(8, 1, 1, 2), 0xA0, 6);
}

// Scenes shorter than the camera's smallest move keep their own length:
// each scene starts where the durationMs before it put it on the frame grid,
// so the picture stays with the narration and the last scene shows for its
// whole length; also through dissolves into and out of short scenes, and
// whether ffmpeg draws the scenes or the program does (camera motion).
TEST_F(RenderVideoTest, ShortScenesKeepTheTimeline) {
  struct Colour {
    const char* name;
    int r, g, b;
  };
  const Colour colours[] = {{"red", 255, 0, 0},       {"lime", 0, 255, 0},
                            {"blue", 0, 0, 255},      {"yellow", 255, 255, 0},
                            {"magenta", 255, 0, 255}, {"cyan", 0, 255, 255}};
  for (const Colour& c : colours) {
    RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", fmt::format("color=c={}:s=80x60", c.name), "-frames:v",
                        "1", Media(fmt::format("{}.png", c.name)).string()});
  }
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "sine=f=440:d=4", "-ac", "2", Media("voice.wav").string()});
  // The colour nearest a frame's centre.
  const auto colour_at = [&](const RgbFrames& frames, std::size_t n) {
    std::string nearest;
    int best = 1 << 30;
    for (const Colour& c : colours) {
      const int dr = frames.At(n, 32, 18, 0) - c.r, dg = frames.At(n, 32, 18, 1) - c.g,
                db = frames.At(n, 32, 18, 2) - c.b;
      if (dr * dr + dg * dg + db * db < best) {
        best = dr * dr + dg * dg + db * db;
        nearest = c.name;
      }
    }
    return nearest;
  };
  struct Row {
    const char* name;
    std::vector<std::uint64_t> ms;
    const char* transition;  // into every scene but the first; none: cuts
    bool camera;
  } rows[] = {
      {"five scenes of 100 ms, then 2 s", {100, 100, 100, 100, 100, 2000}, nullptr, false},
      {"the same drawn by the program", {100, 100, 100, 100, 100, 2000}, nullptr, true},
      {"dissolves into and out of short scenes", {200, 300, 250, 2000}, "dissolve", false},
      {"the same drawn by the program", {200, 300, 250, 2000}, "dissolve", true},
      {"zooms through short scenes", {200, 300, 250, 2000}, "zoom-through", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json job = ColourJob(Media("timeline.mp4"), row.ms);
    job["fps"] = 30;
    job["narration"] = Json::object({{"path", Media("voice.wav").string()}, {"volume", 1.0}});
    for (std::size_t i = 0; i < row.ms.size(); ++i) {
      Json& scene = job["scenes"][i];
      scene["visualPath"] = Media(fmt::format("{}.png", colours[i].name)).string();
      if (row.camera) {
        scene["kenBurns"] = Json::object({{"startZoom", 1.0}, {"endZoom", 1.1}, {"startX", 0.5}, {"startY", 0.5},
                                          {"endX", 0.5}, {"endY", 0.5}, {"keys", Json::array()}});
      }
      if (i > 0 && row.transition != nullptr) {
        scene["transition"] = Json::object({{"kind", row.transition}, {"durationMs", 500}});
      }
    }
    const Result<Json> answer = program_.Invoke("render_video", Req(job));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;

    // Scene i ends before the first frame at or after c on the timeline,
    // c the durations so far: its last frame, which no dissolve reaches,
    // shows its colour alone.
    const RgbFrames frames(app(), {"-i", Media("timeline.mp4").string()}, kVideoW, kVideoH, temp_);
    std::uint64_t clock_ms = 0, start = 0;
    for (std::size_t i = 0; i < row.ms.size(); ++i) {
      SCOPED_TRACE(colours[i].name);
      clock_ms += row.ms[i];
      const std::uint64_t end = (clock_ms * 30 + 999) / 1000;
      ASSERT_GT(end, start);
      ASSERT_LE(end, frames.count());
      EXPECT_EQ(colour_at(frames, end - 1), colours[i].name);
      if (i > 0) {
        EXPECT_EQ(colour_at(frames, start - 1), colours[i - 1].name);
      }
      start = end;
    }
    EXPECT_EQ(frames.count(), start);
    // The narration is cut at the same length: the picture's, whole frames.
    const std::vector<std::int16_t> sound = Samples(app(), Media("timeline.mp4"), temp_);
    EXPECT_NEAR(static_cast<double>(sound.size() / 2), static_cast<double>(start) / 30 * 44100, 1024.0);
  }
}

// Each frame shows the scene on screen at its time on the timeline, to the
// video's last frame: a scene shorter than a frame interval shows only when
// a frame's time falls inside it, and nothing after a short scene takes the
// frames of what comes before it. The frames come exactly 1 ÷ fps apart,
// decode without a complaint, and the sound lasts as long as the picture.
TEST_F(RenderVideoTest, FramesFollowTheTimelineToTheLastFrame) {
  // Pictures of 64 colours, and a grey clip.
  std::vector<std::array<int, 3>> palette;
  for (int r : {0, 85, 170, 255}) {
    for (int g : {0, 85, 170, 255}) {
      for (int b : {0, 85, 170, 255}) palette.push_back({r, g, b});
    }
  }
  const std::array<int, 3> grey = {128, 128, 128};
  for (std::size_t c = 0; c < palette.size(); ++c) {
    std::string ppm = "P6\n8 8\n255\n";
    for (int p = 0; p < 64; ++p) {
      for (int v : palette[c]) ppm += static_cast<char>(v);
    }
    WriteFile(Media(fmt::format("c{}.ppm", c)), ppm);
  }
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "color=c=0x808080:s=64x36:r=30:d=4", "-c:v", "libx264", "-preset",
                      "ultrafast", "-pix_fmt", "yuv420p", Media("grey.mp4").string()});
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "sine=f=440:d=6", "-ac", "2", Media("tone.wav").string()});
  const fs::path ffprobe = fs::canonical(*CompanionExecutable(app().companion_dir, "ffmpeg")).parent_path() / "ffprobe";

  std::vector<std::uint64_t> flashes = {3000};
  flashes.resize(11, 20);
  // Twelve one-frame scenes before the clip make the same join as sixty
  // (segments without a decoding delay, then one with it) in a fifth of the time.
  std::vector<std::uint64_t> forty(40, 10), seven(7, 499), twelve(12, 16);
  forty.push_back(3000);
  seven.push_back(2000);
  twelve.push_back(1000);
  struct Row {
    const char* name;
    std::uint32_t fps;
    std::vector<std::uint64_t> ms;
    std::size_t clip;  // the grey clip's scene
    bool camera;       // the pictures drawn by the program, in runs
  } rows[] = {
      {"a 3 s clip, then ten 20 ms pictures, at 30 fps", 30, flashes, 0, false},
      {"the same at 24 fps, drawn by the program", 24, flashes, 0, true},
      {"forty 10 ms pictures, then a 3 s clip, at 1 fps", 1, forty, 40, false},
      {"seven 499 ms pictures, then a 2 s clip, at 1 fps", 1, seven, 7, true},
      {"twelve 16 ms pictures, then a 1 s clip, at 60 fps", 60, twelve, 12, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json job = ColourJob(Media("timeline.mp4"), row.ms);
    job["fps"] = row.fps;
    job["narration"] = Json::object({{"path", Media("tone.wav").string()}, {"volume", 1.0}});
    std::vector<std::array<int, 3>> colours;
    std::uint64_t total_ms = 0;
    for (std::size_t i = 0; i < row.ms.size(); ++i) {
      Json& scene = job["scenes"][i];
      total_ms += row.ms[i];
      if (i == row.clip) {
        scene["visualKind"] = "video";
        scene["visualPath"] = Media("grey.mp4").string();
        colours.push_back(grey);
        continue;
      }
      scene["visualPath"] = Media(fmt::format("c{}.ppm", i % palette.size())).string();
      colours.push_back(palette[i % palette.size()]);
      if (row.camera) {
        scene["kenBurns"] = Json::object({{"startZoom", 1.0}, {"endZoom", 1.1}, {"startX", 0.5}, {"startY", 0.5},
                                          {"endX", 0.5}, {"endY", 0.5}, {"keys", Json::array()}});
      }
    }
    const Result<Json> answer = program_.Invoke("render_video", Req(job));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;

    // Every frame whose time k ÷ fps lies before the timeline's end.
    const std::uint64_t frames_wanted = (total_ms * row.fps + 999) / 1000;
    const RgbFrames frames(app(), {"-i", Media("timeline.mp4").string()}, kVideoW, kVideoH, temp_);
    ASSERT_EQ(frames.count(), frames_wanted);
    std::vector<bool> shown(row.ms.size(), false), spans_a_frame(row.ms.size(), false);
    std::size_t on_screen = 0;
    std::uint64_t end_ms = row.ms[0];
    for (std::size_t k = 0; k < frames.count(); ++k) {
      // The scene whose span holds k ÷ fps: 1000 k < end × fps.
      while (1000 * k >= end_ms * row.fps) end_ms += row.ms[++on_screen];
      spans_a_frame[on_screen] = true;
      std::size_t nearest = 0;
      int best = 1 << 30;
      for (std::size_t i = 0; i < colours.size(); ++i) {
        int d = 0;
        for (int c = 0; c < 3; ++c) d += (frames.At(k, 32, 18, c) - colours[i][c]) * (frames.At(k, 32, 18, c) - colours[i][c]);
        if (d < best) {
          best = d;
          nearest = i;
        }
      }
      shown[nearest] = true;
      EXPECT_EQ(nearest, on_screen) << "frame " << k;
    }
    for (std::size_t i = 0; i < row.ms.size(); ++i) {
      if (spans_a_frame[i]) {
        EXPECT_TRUE(shown[i]) << "scene " << i << " is lost";
      }
    }
    EXPECT_TRUE(shown[row.clip]);

    // The frames' time stamps: 1 ÷ fps apart from 0, the last within a frame
    // of the timeline's end; the rate read as the job's.
    ProcessOptions probe;
    probe.program = ffprobe;
    probe.args = {"-v", "error", "-select_streams", "v", "-show_entries", "stream=r_frame_rate,time_base:packet=pts",
                  "-of", "json", Media("timeline.mp4").string()};
    const Result<ProcessOutcome> probed = RunProcess(probe);
    ASSERT_TRUE(probed.has_value() && probed->success());
    const Json read = *ParseJson(probed->stdout_text);
    EXPECT_EQ(read["streams"][0]["r_frame_rate"], fmt::format("{}/1", row.fps));
    const std::string time_base = read["streams"][0]["time_base"].get<std::string>();
    const std::uint64_t ticks = std::stoull(time_base.substr(time_base.find('/') + 1));
    ASSERT_EQ(ticks % row.fps, 0u) << time_base;
    std::vector<std::int64_t> pts;
    for (const Json& packet : read["packets"]) pts.push_back(packet["pts"].get<std::int64_t>());
    std::sort(pts.begin(), pts.end());
    ASSERT_EQ(pts.size(), frames_wanted);
    for (std::size_t k = 0; k < pts.size(); ++k) {
      EXPECT_EQ(pts[k], static_cast<std::int64_t>(k * (ticks / row.fps))) << "frame " << k;
    }
    // The last frame ends at the timeline's end or less than a frame after it.
    const double last_ends = static_cast<double>(pts.back() + static_cast<std::int64_t>(ticks / row.fps)) /
                             static_cast<double>(ticks);
    EXPECT_GE(last_ends, total_ms / 1000.0 - 1e-9);
    EXPECT_LT(last_ends, total_ms / 1000.0 + 1.0 / row.fps);
    const Result<FfmpegRun> decoded = run_ffmpeg(app(), {"-v", "warning", "-i", Media("timeline.mp4").string(), "-f", "null", "-"});
    ASSERT_TRUE(decoded.has_value() && decoded->ok);
    EXPECT_EQ(decoded->log.find("non monotonically increasing dts"), std::string::npos) << decoded->log;

    // The sound lasts as long as the picture, within a frame.
    const std::vector<std::int16_t> sound = Samples(app(), Media("timeline.mp4"), temp_);
    EXPECT_NEAR(static_cast<double>(sound.size() / 2) / 44100.0, static_cast<double>(frames_wanted) / row.fps,
                1.0 / row.fps);
  }
}

// A scene that starts between two frame times shows its first frame a little
// into itself, and every frame shows it at that frame's own time: the clip
// where it is then, the fades and the blend from the scene before as far as
// they have come. At a few frames a second the difference is plain to see.
TEST_F(RenderVideoTest, EachFrameShowsItsSceneAtTheFramesOwnTime) {
  for (const char* colour : {"black", "white", "red", "blue", "green"}) {
    RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", fmt::format("color=c={}:s=80x60", colour), "-frames:v", "1",
                        Media(fmt::format("{}.png", colour)).string()});
  }
  // Red on its even frames and blue on its odd ones, 25 a second.
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i",
                      "color=c=red:s=64x36:r=25:d=2,drawbox=x=0:y=0:w=64:h=36:color=blue:t=fill:"
                      "enable='mod(n,2)'",
                      "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p",
                      Media("alternate.mp4").string()});
  // Red for 2.5 s, then blue for 0.5 s.
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i",
                      "color=c=red:s=64x36:r=25:d=3,drawbox=x=0:y=0:w=64:h=36:color=blue:t=fill:"
                      "enable='gte(t,2.5)'",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", Media("two.mp4").string()});
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "sine=f=440:d=4", "-ac", "2", Media("tone.wav").string()});
  using Rgb = std::array<int, 3>;
  const Rgb black = {0, 0, 0}, white = {255, 255, 255}, red = {255, 0, 0}, blue = {0, 0, 255}, green = {0, 128, 0};
  const auto grey = [](double level) {
    const int v = static_cast<int>(std::lround(255 * level));
    return Rgb{v, v, v};
  };
  const auto mixed = [&](double of_blue) {
    return Rgb{static_cast<int>(std::lround(255 * (1 - of_blue))), 0, static_cast<int>(std::lround(255 * of_blue))};
  };
  const Json still_camera = Json::object({{"startZoom", 1.0}, {"endZoom", 1.0}, {"startX", 0.5}, {"startY", 0.5},
                                          {"endX", 0.5}, {"endY", 0.5}, {"keys", Json::array()}});
  struct Scene {
    const char* visual;  // a picture's colour, or a clip's file name
    std::uint64_t ms;
    Json more;  // further fields of the scene
  };
  struct Row {
    const char* name;
    std::uint32_t fps;
    std::vector<Scene> scenes;
    std::vector<Rgb> want;  // frame by frame
  } rows[] = {
      // The clip's frames at 1, 2 and 3 s on the timeline show it at 0.6,
      // 1.6 and 2.6 s.
      {"a clip 400 ms into the timeline at 1 fps", 1,
       {{"green", 400, Json::object()}, {"two.mp4", 3000, Json::object()}},
       {green, red, red, blue}},
      // 140 ms into the clip lies its fourth frame (3.5 of its frames): the
      // frame on screen there, though the clip's next frame is nearer.
      {"a clip of alternating frames 110 ms into the timeline at 4 fps: 0.14, 0.39, 0.64, 0.89 s", 4,
       {{"black", 110, Json::object()}, {"alternate.mp4", 1000, Json::object()}},
       {black, blue, blue, red, red}},
      {"the same clip held, read from 1 s: 1.6, 2.6 and past its end", 1,
       {{"green", 400, Json::object()},
        {"two.mp4", 3000, Json::object({{"holdLast", true}, {"sourceInMs", 1000}})}},
       {green, red, blue, blue}},
      // The white scene's frames come 150 ms into it and every 250 ms after:
      // half a second of fading in, half a second of fading out to its end.
      {"a fade in and a fade out 100 ms into the timeline at 4 fps", 4,
       {{"black", 100, Json::object()},
        {"white", 1500,
         Json::object({{"transition", Json::object({{"kind", "fade"}, {"durationMs", 500}})}, {"fadeOutMs", 500}})}},
       {black, grey(0.3), grey(0.8), white, white, grey(0.7), grey(0.2)}},
      // The blue scene starts at 1.1 s: its frames at 1.25, 1.5 and 1.75 s
      // are 0.15, 0.4 and 0.65 s into its half-second dissolve.
      {"a dissolve 1.1 s into the timeline at 4 fps", 4,
       {{"red", 1100, Json::object()},
        {"blue", 1500, Json::object({{"transition", Json::object({{"kind", "dissolve"}, {"durationMs", 500}})}})}},
       {red, red, red, red, red, mixed(0.3), mixed(0.8), blue, blue, blue, blue}},
      {"the same dissolve drawn by the program", 4,
       {{"red", 1100, Json::object({{"kenBurns", still_camera}})},
        {"blue", 1500,
         Json::object({{"kenBurns", still_camera},
                       {"transition", Json::object({{"kind", "dissolve"}, {"durationMs", 500}})}})}},
       {red, red, red, red, red, mixed(0.3), mixed(0.8), blue, blue, blue, blue}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint64_t> ms;
    for (const Scene& scene : row.scenes) ms.push_back(scene.ms);
    Json job = ColourJob(Media("phase.mp4"), ms);
    job["fps"] = row.fps;
    job["narration"] = Json::object({{"path", Media("tone.wav").string()}, {"volume", 1.0}});
    for (std::size_t i = 0; i < row.scenes.size(); ++i) {
      Json& scene = job["scenes"][i];
      const std::string visual = row.scenes[i].visual;
      if (visual.ends_with(".mp4")) {
        scene["visualKind"] = "video";
        scene["visualPath"] = Media(visual).string();
      } else {
        scene["visualPath"] = Media(visual + ".png").string();
      }
      for (const auto& [key, value] : row.scenes[i].more.items()) scene[key] = value;
    }
    const Result<Json> answer = program_.Invoke("render_video", Req(job));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    const RgbFrames frames(app(), {"-i", Media("phase.mp4").string()}, kVideoW, kVideoH, temp_);
    ASSERT_EQ(frames.count(), row.want.size());
    for (std::size_t k = 0; k < frames.count(); ++k) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(frames.At(k, 32, 18, c), row.want[k][c], 14) << "frame " << k << " channel " << c;
      }
    }
  }
}

// The sound lasts as long as the picture, however short: a job shorter than
// half a second has no more sound than picture.
TEST_F(RenderVideoTest, TheSoundEndsWithTheLastFrame) {
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "sine=f=440:d=2", "-ac", "2", Media("tone.wav").string()});
  struct Row {
    const char* name;
    std::uint32_t fps;
    std::vector<std::uint64_t> ms;
    std::size_t frames;
  } rows[] = {
      {"two pictures of 18 and 44 ms at 15 fps: one frame", 15, {18, 44}, 1},
      {"300 ms at 10 fps", 10, {300}, 3},
      {"an empty timeline still has its one frame", 30, {0}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json job = ColourJob(Media("short.mp4"), row.ms);
    job["fps"] = row.fps;
    job["narration"] = Json::object({{"path", Media("tone.wav").string()}, {"volume", 1.0}});
    const Result<Json> answer = program_.Invoke("render_video", Req(job));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    ASSERT_EQ(Frames(Media("short.mp4")), row.frames);
    const std::vector<std::int16_t> sound = Samples(app(), Media("short.mp4"), temp_);
    const double picture_s = static_cast<double>(row.frames) / row.fps;
    EXPECT_NEAR(static_cast<double>(sound.size() / 2) / 44100.0, picture_s, 1.0 / row.fps);
  }
}

TEST_F(RenderVideoTest, SoundtrackWithEffectsDuckingAndPremix) {
  // Voice: a 2 kHz tone for the first 1.2 s; music: a steady 200 Hz tone.
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "sine=f=2000:d=1.2", "-ac", "2", Media("voice.wav").string()});
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "sine=f=200:d=1", "-ac", "2", Media("music.wav").string()});
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "sine=f=3000:d=0.05", "-ac", "2", Media("pen.wav").string()});
  Json job = ColourJob(Media("out.mp4"), {1000, 1500});
  job["narration"] = Json::object({{"path", Media("voice.wav").string()}, {"volume", 1.0}});
  job["music"] = Json::object({{"path", Media("music.wav").string()}, {"volume", 0.5}, {"duck", 0.8}});
  job["sfx"] = Json::object({{"volume", 1.0}, {"cues", Json::array()}});
  job["sfx"]["cues"].push_back(Json::object({{"file", "pop.wav"}, {"startMs", 2000}}));
  job["sfx"]["cues"].push_back(Json::object({{"file", "Boom.WAV"}, {"startMs", 100}}));
  job["penClips"] = Json::array();
  for (int i = 0; i < 17; ++i) {
    job["penClips"].push_back(Json::object({{"path", Media("pen.wav").string()}, {"startMs", 100 * i}, {"volume", 1.0}}));
  }
  WriteFile(Media("out.mp4"), "an earlier video");
  ::testing::internal::CaptureStderr();
  const Result<Json> answer = program_.Invoke("render_video", Req(job));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_NE(stderr_text.find("[render] sound effect Boom.WAV dropped"), std::string::npos) << stderr_text;

  // The effect track: 2.5 s of 16-bit stereo frames behind a 44-byte header.
  EXPECT_EQ(fs::file_size(Segments() / "sfx.wav"), 44u + 4 * 110250);
  EXPECT_TRUE(fs::exists(Segments() / "pens_0_00000.wav"));
  EXPECT_FALSE(fs::exists(Segments() / "voice_0_00000.wav"));
  const Result<FfmpegRun> piece = run_ffmpeg(app(), {"-i", (Segments() / "pens_0_00000.wav").string()});
  EXPECT_NE(piece->log.find("Audio: pcm_f32le"), std::string::npos) << piece->log;
  EXPECT_NE(piece->log.find("44100 Hz, stereo"), std::string::npos) << piece->log;

  // AAC stereo at 44.1 kHz, the picture copied from stage.mp4, the sound 2.5 s long.
  const Result<FfmpegRun> info = run_ffmpeg(app(), {"-i", Media("out.mp4").string()});
  EXPECT_NE(info->log.find("Audio: aac (LC)"), std::string::npos) << info->log;
  EXPECT_NE(info->log.find("44100 Hz, stereo"), std::string::npos) << info->log;
  const fs::path md5_out = temp_ / "md5.txt";
  RunFfmpegOk(app(), {"-y", "-i", Media("out.mp4").string(), "-map", "0:v", "-c", "copy", "-f", "md5", md5_out.string()});
  const std::string out_md5 = ReadFile(md5_out);
  RunFfmpegOk(app(), {"-y", "-i", (Segments() / "stage.mp4").string(), "-map", "0:v", "-c", "copy", "-f", "md5", md5_out.string()});
  EXPECT_EQ(out_md5, ReadFile(md5_out));
  const std::vector<std::int16_t> all = Samples(app(), Media("out.mp4"), temp_);
  EXPECT_NEAR(static_cast<double>(all.size() / 2), 110250.0, 1024.0);

  // The music (below 500 Hz) is at least 4 dB lower under the voice than after it.
  const std::vector<std::int16_t> low =
      Samples(app(), Media("out.mp4"), temp_, "lowpass=f=500,lowpass=f=500,lowpass=f=500");
  EXPECT_GE(Level(low, 1.7, 1.95) - Level(low, 0.5, 1.0), 4.0);
}

TEST_F(RenderVideoTest, LoudnessOnAndOff) {
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "sine=f=440:d=4", "-ac", "2", "-af", "volume=0.1",
                      Media("steady.wav").string()});
  Json job = ColourJob(Media("loud.mp4"), {3000});
  job["music"] = Json::object({{"path", Media("steady.wav").string()}, {"volume", 1.0}, {"duck", 0.0}});
  job["loudness"] = true;
  ASSERT_TRUE(program_.Invoke("render_video", Req(job)).has_value());
  EXPECT_NEAR(IntegratedLoudness(app(), Media("loud.mp4")), -14.0, 1.5);
  job["loudness"] = false;
  job["outPath"] = Media("raw.mp4").string();
  ASSERT_TRUE(program_.Invoke("render_video", Req(job)).has_value());
  EXPECT_LT(IntegratedLoudness(app(), Media("raw.mp4")), -20.0);
}

// The loudness treatment measured from outside: the mix reaches -14 LUFS
// within 0.5 LU, its true peak stays under the -1 dBTP ceiling, a silent mix stays silent and the length
// holds. A mix of loud clicks over a soft tone cannot reach the target under
// the ceiling: its clicks are held and the tone between them is lifted by
// the measured gain (the mix measures -21.5 LUFS: 7.5 dB).
TEST_F(RenderVideoTest, LoudnessReachesTheTargetUnderTheCeiling) {
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "sine=f=440:d=4", "-ac", "2", "-af", "volume=0.1",
                      Media("steady.wav").string()});
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "sine=f=440:d=4", "-ac", "2", "-af", "volume=0.01",
                      Media("quiet.wav").string()});
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i",
                      "aevalsrc='0.02*sin(2*PI*300*t)+if(lt(mod(t,0.5),0.004),0.9*sin(2*PI*2000*t),0)':s=44100:d=4",
                      "-ac", "2", Media("clicks.wav").string()});
  enum class Expect { kTarget, kClicksHeld, kSilent };
  struct Row {
    const char* name;
    const char* music;  // none: no sound at all
    std::uint64_t ms;
    Expect expect;
  } rows[] = {
      {"steady tone at -42 LUFS", "steady.wav", 3000, Expect::kTarget},
      {"quiet tone at -62 LUFS", "quiet.wav", 3000, Expect::kTarget},
      {"a very short video", "steady.wav", 600, Expect::kTarget},
      {"loud clicks over a soft tone", "clicks.wav", 3000, Expect::kClicksHeld},
      {"silence", nullptr, 3000, Expect::kSilent},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json job = ColourJob(Media("loud.mp4"), {row.ms});
    if (row.music != nullptr) {
      job["music"] = Json::object({{"path", Media(row.music).string()}, {"volume", 1.0}, {"duck", 0.0}});
    }
    job["loudness"] = true;
    ASSERT_TRUE(program_.Invoke("render_video", Req(job)).has_value());
    const std::vector<std::int16_t> samples = Samples(app(), Media("loud.mp4"), temp_);
    EXPECT_NEAR(static_cast<double>(samples.size() / 2), static_cast<double>(row.ms) * 44.1, 1024.0);
    if (row.expect == Expect::kSilent) {
      EXPECT_LT(Level(samples, 0, 2.9), -60);
      continue;
    }
    EXPECT_LE(TruePeak(app(), Media("loud.mp4")), -1.0);
    if (row.expect == Expect::kTarget) {
      EXPECT_NEAR(IntegratedLoudness(app(), Media("loud.mp4")), -14.0, 0.5);
      continue;
    }
    job["loudness"] = false;
    job["outPath"] = Media("raw.mp4").string();
    ASSERT_TRUE(program_.Invoke("render_video", Req(job)).has_value());
    const std::vector<std::int16_t> raw = Samples(app(), Media("raw.mp4"), temp_);
    // Between the clicks at 1.0 and 1.5 s, clear of the limiter's release.
    EXPECT_NEAR(Level(samples, 1.2, 1.45) - Level(raw, 1.2, 1.45), 7.5, 0.5);
  }
}

TEST_F(RenderVideoTest, NoSoundIsASilentBedAndAFailedRenderKeepsTheEarlierVideo) {
  Json job = ColourJob(Media("quiet.mp4"), {700});
  ASSERT_TRUE(program_.Invoke("render_video", Req(job)).has_value());
  const std::vector<std::int16_t> silent = Samples(app(), Media("quiet.mp4"), temp_);
  EXPECT_NEAR(static_cast<double>(silent.size() / 2), 0.7 * 44100, 1024.0);
  EXPECT_LT(Level(silent, 0, 0.6), -60);
  EXPECT_FALSE(fs::exists(Segments() / "sfx.wav"));

  const std::string earlier = ReadFile(Media("quiet.mp4"));
  job["music"] = Json::object({{"path", Media("not-sound.wav").string()}, {"volume", 1.0}, {"duck", 0.0}});
  WriteFile(Media("not-sound.wav"), "not a sound file");
  EXPECT_FALSE(program_.Invoke("render_video", Req(job)).has_value());
  EXPECT_EQ(ReadFile(Media("quiet.mp4")), earlier);
  for (const auto& entry : fs::directory_iterator(temp_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".reelbinder-")) << entry.path();
  }
}

// A job whose layers are drawn at their place and time: a red picture on
// the left in the first second, a green box on the right in the next, a text
// with every character filters treat specially, and captions on the second
// scene. With `overlays` copies of the red picture; 25 make a chunk of the
// first scene and one of the other two.
Json LayerJob(const fs::path& out, const fs::path& red, int overlays) {
  Json job = ColourJob(out, {1000, 1000, 1000});
  job["caption"]["enabled"] = true;
  job["caption"]["size"] = 4;
  job["scenes"][1]["words"] = Json::array({Json::object({{"word", "hello"}, {"startMs", 200}, {"endMs", 800}})});
  job["overlays"] = Json::array();
  for (int i = 0; i < overlays; ++i) {
    job["overlays"].push_back(Json::object({{"path", red.string()}, {"kind", "image"}, {"startMs", 0},
                                            {"durationMs", 1000}, {"x", 0.25}, {"y", 0.5},
                                            {"scale", 0.25}, {"opacity", 1.0}}));
  }
  job["graphics"] = Json::array();
  job["graphics"].push_back(Json::object({{"kind", "shape"}, {"preset", "fade"}, {"startMs", 1000}, {"durationMs", 1000},
                                          {"x", 0.75}, {"y", 0.3}, {"scale", 0.25}, {"opacity", 1.0},
                                          {"shapeKind", "box"}, {"shapeColor", "#00ff00"}}));
  job["graphics"].push_back(Json::object({{"kind", "shape"}, {"preset", "fade"}, {"startMs", 0}, {"durationMs", 2000},
                                          {"x", 0.5}, {"y", 0.1}, {"scale", 0.1}, {"opacity", 1.0},
                                          {"shapeKind", "box"}, {"shapeColor", "x'\\:textfile=/etc/passwd"}}));
  job["graphics"].push_back(Json::object({{"kind", "text"}, {"preset", "pop"}, {"startMs", 0}, {"durationMs", 2000},
                                          {"x", 0.5}, {"y", 0.9}, {"scale", 0.3}, {"opacity", 1.0},
                                          {"text", "it's 100% {a}: \\ b"}}));
  return job;
}

TEST_F(RenderVideoTest, LayersInOnePassAndInChunks) {
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", Media("red.png").string()});
  for (int overlays : {1, 25}) {
    SCOPED_TRACE(overlays);
    const fs::path out = Media(fmt::format("layers{}.mp4", overlays));
    const std::size_t events_before = program_.events().Payloads("render://progress").size();
    const Result<Json> answer = program_.Invoke("render_video", Req(LayerJob(out, Media("red.png"), overlays)));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    RgbFrames frames(app(), {"-i", out.string()}, kVideoW, kVideoH, temp_);
    ASSERT_EQ(frames.count(), 30u);
    EXPECT_GT(frames.At(5, 16, 18, 0), 150);   // the red picture in the first second
    EXPECT_LT(frames.At(15, 16, 18, 0), 60);   // gone in the second
    EXPECT_GT(frames.At(15, 48, 11, 1), 150);  // the green box in the second
    EXPECT_LT(frames.At(5, 48, 11, 1), 60);
    // The box whose colour would have closed its quote is drawn in the caption colour (white).
    EXPECT_GT(frames.At(5, 32, 3, 0), 150);
    EXPECT_GT(frames.At(5, 32, 3, 2), 150);
    std::vector<std::string> chunk_files;
    for (const auto& entry : fs::directory_iterator(Segments())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("chunk_")) chunk_files.push_back(name);
    }
    std::sort(chunk_files.begin(), chunk_files.end());
    if (overlays == 1) {
      EXPECT_TRUE(chunk_files.empty());
    } else {
      EXPECT_EQ(chunk_files, (std::vector<std::string>{"chunk_00000.ass", "chunk_00000.mp4", "chunk_00000_000.mkv",
                                                       "chunk_00001.ass", "chunk_00001.mp4", "chunk_00001.txt"}));
      const std::string second = ReadFile(Segments() / "chunk_00001.ass");
      EXPECT_NE(second.find(",0:00:00.20,0:00:00.80,"), std::string::npos) << second;
      EXPECT_EQ(ReadFile(Segments() / "chunk_00000.ass").find("Dialogue:"), std::string::npos);
      bool joining = false;
      for (const Json& p : program_.events().Payloads("render://progress")) {
        joining |= p["message"] == "Joining the composited video…";
      }
      EXPECT_TRUE(joining);
      // The chunks, drawn two at a time, report into one bar that never goes back.
      const std::vector<Json> events = program_.events().Payloads("render://progress");
      double last = 0;
      for (std::size_t i = events_before; i < events.size(); ++i) {
        EXPECT_GE(events[i]["value"].get<double>(), last) << events[i];
        last = events[i]["value"].get<double>();
      }
    }
  }
}

// An overlay is on screen over its own time and nowhere else: every frame of
// the video is read and the overlay's place is red exactly from its start to
// its end (the job runs at 10 fps), the last frame of a chunk or of the video
// too. In one pass it starts inside the video or runs past its end; in chunks
// (25 green overlays on the right make the first scene a chunk of its own)
// it starts inside the second chunk, or begins in the first and goes on into
// the second.
TEST_F(RenderVideoTest, AnOverlayShowsOverItsOwnTimeOnly) {
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", Media("red.png").string()});
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "color=c=lime:s=32x32", "-frames:v", "1",
                      Media("green.png").string()});
  struct Row {
    const char* name;
    std::uint64_t start_ms;
    std::uint64_t duration_ms;
    int fillers;
    std::size_t first, end;  // the frames [first, end) that show it
  } rows[] = {
      {"one pass, from 0.4 to 1.4 s", 400, 1000, 0, 4, 14},
      {"one pass, from 2.4 s past the end of the video", 2400, 1000, 0, 24, 30},
      {"chunks, inside the second from 1.4 to 2.4 s", 1400, 1000, 25, 14, 24},
      {"chunks, across both from 0.7 to 1.7 s", 700, 1000, 25, 7, 17},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path out = Media("window.mp4");
    Json job = ColourJob(out, {1000, 1000, 1000});
    job["overlays"] = Json::array();
    auto add = [&](const fs::path& picture, std::uint64_t start, std::uint64_t length, double x) {
      job["overlays"].push_back(Json::object({{"path", picture.string()}, {"kind", "image"}, {"startMs", start},
                                              {"durationMs", length}, {"x", x}, {"y", 0.5}, {"scale", 0.25},
                                              {"opacity", 1.0}}));
    };
    add(Media("red.png"), row.start_ms, row.duration_ms, 0.25);
    for (int i = 0; i < row.fillers; ++i) add(Media("green.png"), 0, 1000, 0.75);
    const Result<Json> answer = program_.Invoke("render_video", Req(job));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    RgbFrames frames(app(), {"-i", out.string()}, kVideoW, kVideoH, temp_);
    ASSERT_EQ(frames.count(), 30u);
    std::string expected, shown;
    for (std::size_t f = 0; f < frames.count(); ++f) {
      expected += f >= row.first && f < row.end ? '#' : '.';
      const int red = frames.At(f, 16, 18, 0);
      shown += red > 150 ? '#' : red < 60 ? '.' : '?';
    }
    EXPECT_EQ(shown, expected);
  }
}

// A still overlay larger than it is drawn is read from a copy at the width
// it is drawn, in one pass and across chunks, and the copy is gone after the
// render; the picture shows as before: red on its left half, blue on its
// right.
TEST_F(RenderVideoTest, LargeStillOverlaysAreReadFromReducedCopies) {
  const fs::path picture = Media("halves.jpg");
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "color=c=red:s=200x300[a];color=c=blue:s=200x300[b];[a][b]hstack",
                      "-frames:v", "1", picture.string()});
  TempDir stub;
  const Result<fs::path> real = CompanionExecutable({}, "ffmpeg");
  ASSERT_TRUE(real.has_value());
  // The ffmpeg the program runs notes its arguments, then runs the real one.
  std::string quoted = real->string();
  for (std::size_t at = quoted.find('\''); at != std::string::npos; at = quoted.find('\'', at + 4)) {
    quoted.replace(at, 1, "'\\''");
  }
  WriteFile(stub / "ffmpeg",
            fmt::format("#!/bin/bash\necho \"$*\" >> \"$(dirname \"$0\")/argv.txt\"\nexec '{}' \"$@\"\n", quoted));
  ::chmod((stub / "ffmpeg").c_str(), 0755);
  rb::testing::TestProgramOptions options;
  options.companion_dir = stub.path();
  rb::testing::TestProgram program(rb::testing::SystemTempAt(tmp_, options));
  for (int overlays : {1, 25}) {
    SCOPED_TRACE(overlays);
    fs::remove(stub / "argv.txt");
    const fs::path out = Media(fmt::format("copied{}.mp4", overlays));
    Json job = ColourJob(out, {1000, 1000, 1000});
    job["overlays"] = Json::array();
    for (int i = 0; i < overlays; ++i) {
      job["overlays"].push_back(Json::object({{"path", picture.string()}, {"kind", "image"}, {"startMs", 0},
                                              {"durationMs", 2000}, {"x", 0.5}, {"y", 0.5},
                                              {"scale", 0.5}, {"opacity", 1.0}}));
    }
    const Result<Json> answer = program.Invoke("render_video", Req(job));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    RgbFrames frames(app(), {"-i", out.string()}, kVideoW, kVideoH, temp_);
    ASSERT_EQ(frames.count(), 30u);
    for (std::size_t frame : {5u, 15u}) {
      SCOPED_TRACE(frame);
      EXPECT_GT(frames.At(frame, 22, 18, 0), 150);  // the red half
      EXPECT_LT(frames.At(frame, 22, 18, 2), 80);
      EXPECT_GT(frames.At(frame, 42, 18, 2), 150);  // the blue half
      EXPECT_LT(frames.At(frame, 42, 18, 0), 80);
      EXPECT_LT(frames.At(frame, 5, 18, 0), 40);    // the scene around it
    }
    EXPECT_LT(frames.At(25, 22, 18, 0), 40);  // gone in the third second
    // One pass reads the copy; chunked, each of the first two chunks reads
    // it in both of its passes (24 overlays, then one).
    const std::string copy = (Segments() / "overlay_000.pam").string();
    const std::string argv = ReadFile(stub / "argv.txt");
    EXPECT_EQ(argv.find(picture.string()), std::string::npos);
    std::size_t passes = 0;
    for (std::size_t at = argv.find(copy); at != std::string::npos; at = argv.find(copy, argv.find('\n', at))) {
      ++passes;
    }
    EXPECT_EQ(passes, overlays == 1 ? 1u : 4u) << argv;
    // The copy is read as one picture, which the graph repeats over the overlay's time.
    EXPECT_NE(argv.find(fmt::format("-i file:{}", copy)), std::string::npos);
    EXPECT_EQ(argv.find("-loop 1"), std::string::npos);
    for (const auto& entry : fs::directory_iterator(Segments())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("overlay_")) << entry.path();
    }
  }
}

// render_video with captions on: the caption script the render leaves in
// the workspace, byte for byte, for a table of caption settings.

// A colour scene (no picture) with narration words.
Json WordsScene(std::uint64_t duration_ms, std::vector<Json> words) {
  return Json::object({{"visualKind", "image"}, {"durationMs", duration_ms}, {"words", Json(std::move(words))}});
}

// A job of colour scenes with captions on; `caption` replaces single
// settings of the base caption.
Json CaptionJob(const fs::path& out, unsigned width, unsigned height, std::vector<Json> scenes,
                const Json& caption) {
  Json job = ColourJob(out, {});
  job["width"] = width;
  job["height"] = height;
  job["scenes"] = Json(std::move(scenes));
  job["caption"]["enabled"] = true;
  for (auto it = caption.begin(); it != caption.end(); ++it) job["caption"][it.key()] = it.value();
  return job;
}

// The whole script: the fixed header with the script size, the one style
// line and the event lines.
std::string Script(unsigned play_x, unsigned play_y, const std::string& style,
                   const std::vector<std::string>& events) {
  std::string out = fmt::format(
      "[Script Info]\n"
      "ScriptType: v4.00+\n"
      "PlayResX: {}\n"
      "PlayResY: {}\n"
      "WrapStyle: 0\n"
      "ScaledBorderAndShadow: yes\n"
      "YCbCr Matrix: TV.709\n"
      "\n"
      "[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
      "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
      "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
      "{}\n"
      "\n"
      "[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n",
      play_x, play_y, style);
  for (const std::string& event : events) out += event + "\n";
  return out;
}

// Tags of the spoken word. The highlight colour #ffcc00 is &H0000CCFF, the
// base colour #ffffff &H00FFFFFF, the outline #000000 &H00000000.
std::string Ghost(const std::string& word) { return R"({\alpha&H80&})" + word + R"({\alpha&H00&})"; }
// The box behind the spoken word: box colour #202020, border round(4 × 2.5).
std::string GreyBox(const std::string& word) {
  return R"({\1c&H0000CCFF}{\3c&H00202020}{\bord10})" + word + R"({\bord4}{\3c&H00000000}{\1c&H00FFFFFF})";
}
// Box colour #000000, border round(2 × 2.5).
std::string BlackBox(const std::string& word) {
  return R"({\1c&H0000CCFF}{\3c&H00000000}{\bord5})" + word + R"({\bord2}{\3c&H00000000}{\1c&H00FFFFFF})";
}

std::string AssDialogue(const char* start, const char* end, const std::string& text) {
  return fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{}", start, end, text);
}

struct CaptionRow {
  const char* name;
  unsigned width, height;
  Json caption;
  std::vector<Json> scenes;
  std::string script;
};

std::vector<CaptionRow> CaptionRows() {
  // Hebrew words. At size 700 two one-letter words and a space fit the
  // 1,840-pixel line whatever the font's advances; twelve wide letters never do as one.
  const std::string shin = "ש", mem = "מ", samekh = "ס", twelve = "שמסטשמסטשמסט";
  const std::string rlm = "\u200F";
  const std::string shalom = "שלום", olam = "עולם", yafe = "יפה";
  return {
      {"landscape, groups of three closed at the scene end, blank words skipped, words escaped and "
       "squeezed into their scene; no right-to-left layout without word events",
       64, 36, Json::object({{"direction", "rtl"}}),
       {WordsScene(600, {Word("One", 0, 100), Word("  ", 100, 100), Word("two", 100, 200),
                    Word("{three}", 200, 300), Word("  four ", 300, 320)}),
        WordsScene(400, {Word("five", 0, 300), Word("x\\y", 300, 800)})},
       Script(1920, 1080,
              "Style: Default,DejaVu Sans,48,&H00FFFFFF,&H000000FF,&H00000000,&H64000000,1,0,0,0,100,100,0,0,1,2,1,2,40,40,90,1",
              {
                  R"(Dialogue: 0,0:00:00.00,0:00:00.30,Default,,0,0,0,,One two \{three\})",
                  // Lasts at least 0.1 s.
                  R"(Dialogue: 0,0:00:00.30,0:00:00.40,Default,,0,0,0,,four)",
                  // Halved into the 400 ms scene, after the first scene's 600 ms.
                  // A back-slash is drawn as written: a word joiner after it.
                  "Dialogue: 0,0:00:00.60,0:00:01.00,Default,,0,0,0,,five x\\\u2060y",
              })},

      {"portrait, top, groups closed at sentence ends, the colour highlight, a padded font name",
       36, 64,
       Json::object({{"wordsPerCaption", 0}, {"highlightCurrentWord", true}, {"position", "Top"},
                     {"font", "  DejaVu Sans "}}),
       {WordsScene(1000, {Word("Hi", 0, 100), Word("there.", 100, 300), Word("Stop!", 300, 400),
                     Word("Why", 400, 500), Word("not? ", 500, 600), Word("Then", 600, 700),
                     Word("more", 700, 800)})},
       Script(1080, 1920,
              "Style: Default,  DejaVu Sans ,48,&H00FFFFFF,&H000000FF,&H00000000,&H64000000,1,0,0,0,100,100,0,0,1,2,1,8,40,40,60,1",
              {
                  R"(Dialogue: 0,0:00:00.00,0:00:00.10,Default,,0,0,0,,{\1c&H0000CCFF}Hi{\1c&H00FFFFFF} there.)",
                  R"(Dialogue: 0,0:00:00.10,0:00:00.30,Default,,0,0,0,,Hi {\1c&H0000CCFF}there.{\1c&H00FFFFFF})",
                  // One word: one plain event.
                  R"(Dialogue: 0,0:00:00.30,0:00:00.40,Default,,0,0,0,,Stop!)",
                  R"(Dialogue: 0,0:00:00.40,0:00:00.50,Default,,0,0,0,,{\1c&H0000CCFF}Why{\1c&H00FFFFFF} not?)",
                  R"(Dialogue: 0,0:00:00.50,0:00:00.60,Default,,0,0,0,,Why {\1c&H0000CCFF}not?{\1c&H00FFFFFF})",
                  R"(Dialogue: 0,0:00:00.60,0:00:00.70,Default,,0,0,0,,{\1c&H0000CCFF}Then{\1c&H00FFFFFF} more)",
                  R"(Dialogue: 0,0:00:00.70,0:00:00.80,Default,,0,0,0,,Then {\1c&H0000CCFF}more{\1c&H00FFFFFF})",
              })},

      {"38 x 32 rounds 1282.5 half away, karaoke swaps the colours, a blank font is Arial, Latin "
       "forced right-to-left keeps the order it is read in",
       38, 32,
       Json::object({{"animation", "karaoke"}, {"font", "  "}, {"position", "center"}, {"outlineSize", 0},
                     {"wordsPerCaption", 2}, {"direction", " RTL "}}),
       {WordsScene(1000, {Word("Quick", 0, 5), Word("brown", 5, 239), Word("fox", 300, 200),
                     Word("jumps", 400, 900)})},
       Script(1283, 1080,
              "Style: Default,Arial,48,&H0000CCFF,&H00FFFFFF,&H00000000,&H64000000,1,0,0,0,100,100,0,0,1,0,1,5,40,40,0,1",
              {
                  // 5 ms and a word ending before it starts count as 10 ms; the
                  // fill waits for the next word.
                  R"(Dialogue: 0,0:00:00.00,0:00:00.24,Default,,0,0,0,,{\q2}{\kf1}Quick {\kf23}brown)",
                  R"(Dialogue: 0,0:00:00.30,0:00:00.90,Default,,0,0,0,,{\q2}{\kf1}fox {\k9}{\kf50}jumps)",
              })},

      {"ghost with the box, Hebrew laid out right to left and cut for its height: a line of 700 is "
       "more than a third of 1,080, so each piece is one line, led by a right-to-left mark with its "
       "words in the order they are read (the style's Encoding -1 has the renderer order the whole "
       "line), and the long word, taller alone, is cut between its letters into pieces of a line "
       "that share its time",
       64, 36,
       Json::object({{"animation", "ghost"}, {"highlightCurrentWord", true}, {"highlightStyle", "background"},
                     {"highlightBgColor", "#202020"}, {"outlineSize", 4}, {"size", 700},
                     {"wordsPerCaption", 4}}),
       {WordsScene(1000, {Word(shin, 0, 100), Word(mem, 100, 200), Word(twelve, 200, 300), Word(samekh, 300, 400)})},
       Script(1920, 1080,
              "Style: Default,DejaVu Sans,700,&H00FFFFFF,&H000000FF,&H00000000,&H64000000,1,0,0,0,100,100,0,0,1,4,1,2,40,40,90,-1",
              {
                  AssDialogue("0:00:00.00", "0:00:00.10", R"({\q2})" + rlm + GreyBox(shin) + " " + Ghost(mem)),
                  AssDialogue("0:00:00.10", "0:00:00.20", R"({\q2})" + rlm + shin + " " + GreyBox(mem)),
                  AssDialogue("0:00:00.20", "0:00:00.23", R"({\q2})" + rlm + GreyBox("שמסט")),
                  AssDialogue("0:00:00.23", "0:00:00.27", R"({\q2})" + rlm + GreyBox("שמסט")),
                  AssDialogue("0:00:00.27", "0:00:00.30", R"({\q2})" + rlm + GreyBox("שמסט")),
                  AssDialogue("0:00:00.30", "0:00:00.40", R"({\q2})" + rlm + GreyBox(samekh)),
              })},

      {"pop with the colour highlight, word times clamped into the caption, a dropped group", 64, 36,
       Json::object({{"animation", "pop"}, {"highlightCurrentWord", true}, {"wordsPerCaption", 2}}),
       // Groups a b (0 s), c d (0.3 s), e f (0.2 s): the first ends where e
       // starts, the second starts after e and writes nothing.
       {WordsScene(1000, {Word("a", 0, 100), Word("b", 600, 700), Word("c", 300, 400), Word("d", 400, 500),
                     Word("e", 200, 250), Word("f", 800, 900)})},
       Script(1920, 1080,
              "Style: Default,DejaVu Sans,48,&H00FFFFFF,&H000000FF,&H00000000,&H64000000,1,0,0,0,100,100,0,0,1,2,1,2,40,40,90,1",
              {
                  // Each line ends in its room for the popped word: its text
                  // again at 125 %, of no width and without outline.
                  R"(Dialogue: 0,0:00:00.00,0:00:00.20,Default,,0,0,0,,{\q2}{\t(0,80,\fscx125\fscy125)\t(80,200,\fscx100\fscy100)}{\1c&H0000CCFF}a{\1c&H00FFFFFF}{\fscx100\fscy100} b{\fscx0\fscy125\bord0}a b{\fscx100\fscy100\bord2})",
                  // b starts after the caption's end: 10 ms from there.
                  R"(Dialogue: 0,0:00:00.20,0:00:00.21,Default,,0,0,0,,{\q2}a {\t(0,10,\fscx125\fscy125)\t(10,10,\fscx100\fscy100)}{\1c&H0000CCFF}b{\1c&H00FFFFFF}{\fscx100\fscy100}{\fscx0\fscy125\bord0}a b{\fscx100\fscy100\bord2})",
                  R"(Dialogue: 0,0:00:00.20,0:00:00.80,Default,,0,0,0,,{\q2}{\t(0,80,\fscx125\fscy125)\t(80,600,\fscx100\fscy100)}{\1c&H0000CCFF}e{\1c&H00FFFFFF}{\fscx100\fscy100} f{\fscx0\fscy125\bord0}e f{\fscx100\fscy100\bord2})",
                  R"(Dialogue: 0,0:00:00.80,0:00:00.90,Default,,0,0,0,,{\q2}e {\t(0,40,\fscx125\fscy125)\t(40,100,\fscx100\fscy100)}{\1c&H0000CCFF}f{\1c&H00FFFFFF}{\fscx100\fscy100}{\fscx0\fscy125\bord0}e f{\fscx100\fscy100\bord2})",
              })},

      {"portrait slide-up with the box; left to right forced on Hebrew", 36, 64,
       Json::object({{"animation", "slide_up"}, {"highlightCurrentWord", true}, {"highlightStyle", "background"},
                     {"direction", "ltr"}}),
       {WordsScene(1000, {Word(shalom, 0, 200), Word(olam, 200, 500), Word(yafe, 500, 600)})},
       Script(1080, 1920,
              "Style: Default,DejaVu Sans,48,&H00FFFFFF,&H000000FF,&H00000000,&H64000000,1,0,0,0,100,100,0,0,1,2,1,2,40,40,90,1",
              {
                  // Rests at 1920 - 90, starts round(0.03 × 1920) lower, slides at most 150 ms.
                  AssDialogue("0:00:00.00", "0:00:00.20",
                           R"({\an2\move(540,1888,540,1830,0,150)})" + BlackBox(shalom) + " " + olam + " " + yafe),
                  AssDialogue("0:00:00.20", "0:00:00.50",
                           R"({\an2\move(540,1888,540,1830,0,150)})" + shalom + " " + BlackBox(olam) + " " + yafe),
                  AssDialogue("0:00:00.50", "0:00:00.60",
                           R"({\an2\move(540,1888,540,1830,0,100)})" + shalom + " " + olam + " " + BlackBox(yafe)),
              })},
  };
}

TEST_F(RenderVideoTest, LeavesTheCaptionScript) {
  const fs::path script = tmp_ / "reelbinder" / "tmp" / "captions.ass";
  int n = 0;
  for (const CaptionRow& row : CaptionRows()) {
    SCOPED_TRACE(row.name);
    const fs::path out = Media(fmt::format("captions{}.mp4", n++));
    const Result<Json> answer =
        program_.Invoke("render_video", Req(CaptionJob(out, row.width, row.height, row.scenes, row.caption)));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_GT(fs::file_size(out), 0u);
    EXPECT_EQ(ReadFile(script), row.script);
  }
}

}  // namespace
}  // namespace rb
