// render_video through the real dispatcher and the real ffmpeg, at a tiny
// size: what the scene pass and the join leave in the segments folder.
#include <algorithm>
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
    return std::regex_search(run->log, m, video) ? fmt::format("{} {} {} fps", m[1].str(), m[2].str(), m[3].str())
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

// A job of colour scenes with the given lengths, captions off.
Json ColourJob(const fs::path& out, const std::vector<std::uint64_t>& scenes) {
  Json job = *ParseJson(R"({
    "fps": 10, "width": 64, "height": 36, "outPath": "", "scenes": [],
    "caption": {"enabled": false, "font": "DejaVu Sans", "size": 48, "color": "#ffffff",
                "outlineColor": "#000000", "outlineSize": 2, "position": "bottom",
                "wordsPerCaption": 3, "highlightCurrentWord": false, "highlightStyle": "color",
                "highlightColor": "#ffcc00", "highlightBgColor": "#000000"}
  })");
  job["outPath"] = out.string();
  for (std::uint64_t ms : scenes) {
    Json scene = Json::object();
    scene["visualKind"] = "image";
    scene["durationMs"] = ms;
    job["scenes"].push_back(scene);
  }
  return job;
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

// Stereo 16-bit samples of a file's sound, after `filter`.
std::vector<std::int16_t> Samples(const AppContext& app, const fs::path& file, const TempDir& dir,
                                  const std::string& filter = "anull") {
  const fs::path raw = dir / "sound.raw";
  RunFfmpegOk(app, {"-y", "-i", file.string(), "-map", "0:a", "-af", filter, "-f", "s16le", "-ac",
                    "2", "-ar", "44100", raw.string()});
  const std::string bytes = ReadFile(raw);
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// The level in dB of the samples between two times.
double Level(const std::vector<std::int16_t>& samples, double from_s, double to_s) {
  const std::size_t from = static_cast<std::size_t>(from_s * 44100) * 2;
  const std::size_t to = std::min(samples.size(), static_cast<std::size_t>(to_s * 44100) * 2);
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return 10 * std::log10(sum / static_cast<double>(to - from) + 1e-9);
}

double IntegratedLoudness(const AppContext& app, const fs::path& file) {
  const Result<FfmpegRun> run = run_ffmpeg(app, {"-i", file.string(), "-map", "0:a", "-af", "ebur128", "-f", "null", "-"});
  if (!run) return 0;
  const std::size_t summary = run->log.rfind("Integrated loudness:");
  const std::size_t at = run->log.find("I:", summary);
  return at == std::string::npos ? 0 : std::stod(run->log.substr(at + 2));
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
    const Result<Json> answer = program_.Invoke("render_video", Req(LayerJob(out, Media("red.png"), overlays)));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    RgbFrames frames(app(), {"-i", out.string()}, kW, kH, temp_);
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
    }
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
  rb::testing::TestProgram program(options);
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
    RgbFrames frames(app(), {"-i", out.string()}, kW, kH, temp_);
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
    // One pass reads the copy for the two seconds; chunked, each of the first
    // two chunks reads it in both of its passes (24 overlays, then one).
    const std::string copy = (Segments() / "overlay_000.pam").string();
    const std::string argv = ReadFile(stub / "argv.txt");
    EXPECT_EQ(argv.find(picture.string()), std::string::npos);
    std::size_t passes = 0;
    for (std::size_t at = argv.find(copy); at != std::string::npos; at = argv.find(copy, argv.find('\n', at))) {
      ++passes;
    }
    EXPECT_EQ(passes, overlays == 1 ? 1u : 4u) << argv;
    EXPECT_NE(argv.find(fmt::format("-loop 1 -t {} -i file:{}", overlays == 1 ? "2.000" : "1.000", copy)),
              std::string::npos);
    for (const auto& entry : fs::directory_iterator(Segments())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("overlay_")) << entry.path();
    }
  }
}

}  // namespace
}  // namespace rb
