// One whole video through the real dispatcher, as the page makes it: three
// scenes narrated by our own speech companion through tts_synthesize, large
// photographs (so the render works from its frame-sized copies), a video
// clip, camera keys, a dissolve, a look, a title card, karaoke captions, a
// shipped music track ducked under the voice, two sound effects, a text
// layer and loudness, rendered with render_video and checked from outside
// with ffprobe and ffmpeg.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/process.h"
#include "ffmpeg_frames.h"
#include "sound_probe.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::IntegratedLoudness;
using rb::testing::Level;
using rb::testing::ReadFile;
using rb::testing::RgbFrames;
using rb::testing::RunFfmpegOk;
using rb::testing::Samples;
using rb::testing::WriteFile;

constexpr int kWholeW = 640, kWholeH = 360, kWholeFps = 30;
constexpr std::uint64_t kTitleMs = 1500;

rb::testing::TestProgramOptions LibraryAt(const fs::path& library) {
  rb::testing::TestProgramOptions options;
  options.library_root = library;
  return options;
}

class WholeVideoTest : public ::testing::Test {
 protected:
  WholeVideoTest() { fs::create_directories(tmp_); }
  AppContext& app() { return program_.app(); }
  fs::path Media(const std::string& name) const { return temp_ / name; }
  fs::path Segments() const { return tmp_ / "reelbinder" / "segments"; }

  // The companion narrates one scene; its answer gives the file, the length
  // and the words.
  Json Narrate(const std::string& scene, const std::string& text) {
    const Json req = Json::object({{"projectId", "p1"}, {"sceneId", scene}, {"provider", "edge"},
                                   {"text", text}, {"voice", "gmw/en-US"}});
    const Result<Json> answer = program_.Invoke("tts_synthesize", Json{{"req", req}});
    EXPECT_TRUE(answer.has_value()) << answer.error().message;
    return answer ? *answer : Json::object();
  }

  // ffprobe's view of a file's streams and format.
  Json Probe(const fs::path& file) {
    const fs::path ffmpeg = fs::canonical(*CompanionExecutable(app().companion_dir, "ffmpeg"));
    ProcessOptions options;
    options.program = ffmpeg.parent_path() / "ffprobe";
    options.args = {"-v", "error", "-show_streams", "-show_format", "-of", "json", file.string()};
    const Result<ProcessOutcome> run = RunProcess(options);
    if (!run || !run->success()) return Json::object();
    const Result<Json> parsed = ParseJson(run->stdout_text);
    return parsed ? *parsed : Json::object();
  }

  // One frame of a file at a time, as RGB.
  RgbFrames FrameAt(const fs::path& file, double seconds) {
    return RgbFrames(app(), {"-ss", fmt::format("{:.3f}", seconds), "-i", file.string(), "-frames:v", "1"},
                     kWholeW, kWholeH, temp_);
  }

  rb::testing::TempDir temp_;
  fs::path tmp_ = temp_ / "tmp";
  rb::testing::TestProgram program_{rb::testing::SystemTempAt(tmp_, LibraryAt(temp_.path() / "library"))};
};

double Number(const Json& value) {
  return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}

// Pixels of the lower part of the frame (where captions sit) that differ
// clearly between two frames.
int CaptionBandChanges(const RgbFrames& a, const RgbFrames& b) {
  int changed = 0;
  for (int y = kWholeH * 3 / 5; y < kWholeH; ++y) {
    for (int x = 0; x < kWholeW; ++x) {
      int diff = 0;
      for (int c = 0; c < 3; ++c) diff += std::abs(a.At(0, x, y, c) - b.At(0, x, y, c));
      changed += diff > 120 ? 1 : 0;
    }
  }
  return changed;
}

TEST_F(WholeVideoTest, NarratedJobRendersIntoOneFinishedVideo) {
  // Photographs with detail and noise, far larger than the frame, and a clip.
  for (int i = 0; i < 2; ++i) {
    RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i",
                        fmt::format("testsrc2=s=800x600:d=1,scale=4000:3000,hue=h={},noise=alls=25:allf=u:all_seed={}",
                                    90 * i, i + 1),
                        "-frames:v", "1", "-q:v", "4", "-pix_fmt", "yuvj420p",
                        Media(fmt::format("photo{}.jpg", i)).string()});
  }
  // A 25 fps clip seeked 0.5 s in: its frames fall between the render's own.
  RunFfmpegOk(app(), {"-y", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=4", "-c:v", "libx264",
                      "-preset", "ultrafast", "-pix_fmt", "yuv420p", Media("clip.mp4").string()});

  const std::vector<std::string> texts = {"The river wakes before the town does.",
                                          "Boats drift past the old stone bridge.",
                                          "By noon the market is full of voices."};
  std::vector<Json> spoken;
  for (std::size_t i = 0; i < texts.size(); ++i) spoken.push_back(Narrate(fmt::format("s{}", i + 1), texts[i]));
  ASSERT_FALSE(HasFailure());

  Json job = *ParseJson(R"({
    "fps": 30, "width": 640, "height": 360, "outPath": "", "loudness": true,
    "caption": {"enabled": true, "font": "DejaVu Sans", "size": 64, "color": "#ffffff",
                "outlineColor": "#000000", "outlineSize": 3, "position": "bottom",
                "wordsPerCaption": 3, "highlightCurrentWord": true, "highlightStyle": "color",
                "highlightColor": "#ffcc00", "highlightBgColor": "#000000", "animation": "karaoke"},
    "look": {"grade": "eq=saturation=1.2", "strength": 1, "finish": "eq=contrast=1.03"},
    "scenes": [
      {"visualKind": "image", "durationMs": 1500, "origin": "Title",
       "graphic": {"template": "statement", "text": "Morning on the river", "backgroundColor": "#204060"}},
      {"visualKind": "image", "visualPath": "", "durationMs": 0, "origin": "Scene 1",
       "kenBurns": {"startZoom": 1, "endZoom": 1.3, "keys": [
         {"ms": 0, "zoom": 1, "x": 0.5, "y": 0.5}, {"ms": 1000, "zoom": 1.2, "x": 0.4, "y": 0.5},
         {"ms": 2500, "zoom": 1.3, "x": 0.6, "y": 0.45}]}},
      {"visualKind": "image", "visualPath": "", "durationMs": 0, "origin": "Scene 2", "grade": true,
       "transition": {"kind": "dissolve", "durationMs": 500}},
      {"visualKind": "video", "visualPath": "", "sourceInMs": 500, "durationMs": 0, "origin": "Scene 3"}
    ]
  })");
  const fs::path out = Media("video.mp4");
  job["outPath"] = out.string();
  job["scenes"][1]["visualPath"] = Media("photo0.jpg").string();
  job["scenes"][2]["visualPath"] = Media("photo1.jpg").string();
  job["scenes"][3]["visualPath"] = Media("clip.mp4").string();
  job["narrationClips"] = Json::array();
  std::uint64_t start = kTitleMs;
  std::vector<std::uint64_t> starts;
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    const std::uint64_t length = spoken[i]["durationMs"].get<std::uint64_t>() + 400;
    job["scenes"][i + 1]["durationMs"] = length;
    job["scenes"][i + 1]["words"] = spoken[i]["words"];
    job["narrationClips"].push_back(
        Json::object({{"path", spoken[i]["path"]}, {"startMs", start}, {"volume", 1.0}}));
    starts.push_back(start);
    start += length;
  }
  const std::uint64_t total_ms = start;
  job["music"] = Json::object({{"path", (app().resource_dir / "resources" / "music" / "calm_ambient.mp3").string()},
                               {"volume", 0.6},
                               {"duck", 0.8}});
  job["sfx"] = Json::object({{"volume", 1.0}, {"cues", Json::array()}});
  job["sfx"]["cues"].push_back(Json::object({{"file", "whoosh.wav"}, {"startMs", starts[1] - 300}}));
  job["sfx"]["cues"].push_back(Json::object({{"file", "click.wav"}, {"startMs", starts[2] + 100}}));
  job["graphics"] = Json::array();
  job["graphics"].push_back(Json::object({{"kind", "text"}, {"preset", "fade"}, {"startMs", 0},
                                          {"durationMs", total_ms}, {"x", 0.5}, {"y", 0.1},
                                          {"scale", 0.3}, {"opacity", 1.0}, {"text", "The river"}}));

  // An earlier video at the output path survives a render that fails late
  // (its music is no sound) and is replaced by one that succeeds.
  WriteFile(out, "an earlier video");
  Json failing = job;
  failing["scenes"] = Json::array({job["scenes"][0]});
  failing["scenes"][0]["durationMs"] = 400;
  failing["narrationClips"] = Json::array();
  failing["sfx"]["cues"] = Json::array();
  failing["graphics"] = Json::array();
  WriteFile(Media("not-music.mp3"), "not a sound file");
  failing["music"]["path"] = Media("not-music.mp3").string();
  EXPECT_FALSE(program_.Invoke("render_video", Json{{"req", failing}}).has_value());
  EXPECT_EQ(ReadFile(out), "an earlier video");

  const Result<Json> answer = program_.Invoke("render_video", Json{{"req", job}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, out.string());
  const std::vector<Json> progress = program_.events().Payloads("render://progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["message"], "Done");
  EXPECT_EQ(progress.back()["value"], 1.0);

  // One H.264 picture of the job's size and rate, one AAC stereo sound at
  // 44.1 kHz, both as long as the scenes together within one frame.
  const Json probe = Probe(out);
  ASSERT_TRUE(probe.contains("streams")) << "ffprobe could not read the video";
  ASSERT_EQ(probe["streams"].size(), 2u) << probe.dump();
  const double total_s = static_cast<double>(total_ms) / 1000.0;
  const double frame = 1.0 / kWholeFps;
  int videos = 0, sounds = 0;
  for (const Json& stream : probe["streams"]) {
    if (stream["codec_type"] == "video") {
      ++videos;
      EXPECT_EQ(stream["codec_name"], "h264");
      EXPECT_EQ(stream["width"], kWholeW);
      EXPECT_EQ(stream["height"], kWholeH);
      EXPECT_EQ(stream["r_frame_rate"], "30/1");
      EXPECT_EQ(stream["pix_fmt"], "yuv420p");
      EXPECT_NEAR(Number(stream["duration"]), total_s, frame);
      EXPECT_NEAR(Number(stream["nb_frames"]), std::round(total_s * kWholeFps), 1.0);
    } else if (stream["codec_type"] == "audio") {
      ++sounds;
      EXPECT_EQ(stream["codec_name"], "aac");
      EXPECT_EQ(stream["sample_rate"], "44100");
      EXPECT_EQ(stream["channels"], 2);
      EXPECT_NEAR(Number(stream["duration"]), total_s, frame);
    }
  }
  EXPECT_EQ(videos, 1);
  EXPECT_EQ(sounds, 1);
  EXPECT_NEAR(Number(probe["format"]["duration"]), total_s, frame);

  // Loudness brought to the target.
  EXPECT_NEAR(IntegratedLoudness(app(), out), -14.0, 1.5);

  // The voice is there while it speaks: the speech band stands well above
  // the music alone under the title card.
  const std::vector<std::int16_t> speech =
      Samples(app(), out, temp_, "highpass=f=1000,highpass=f=1000,highpass=f=1000");
  const Json& words = spoken[0]["words"];
  ASSERT_GE(words.size(), 3u);
  const double spoken_from = static_cast<double>(starts[0] + words[0]["startMs"].get<std::uint64_t>()) / 1000.0;
  const double spoken_to = static_cast<double>(starts[0] + words[2]["endMs"].get<std::uint64_t>()) / 1000.0;
  EXPECT_GE(Level(speech, spoken_from, spoken_to) - Level(speech, 0.2, 1.2), 15.0);

  // Captions are burnt in while a word is spoken and absent under the title
  // card: the caption band differs from the joined picture only then.
  const fs::path combined = Segments() / "combined.mp4";
  const Json& word = spoken[1]["words"][1];
  const double word_at =
      static_cast<double>(starts[1] + (word["startMs"].get<std::uint64_t>() + word["endMs"].get<std::uint64_t>()) / 2) /
      1000.0;
  EXPECT_GT(CaptionBandChanges(FrameAt(out, word_at), FrameAt(combined, word_at)), 200);
  EXPECT_LT(CaptionBandChanges(FrameAt(out, 0.7), FrameAt(combined, 0.7)), 20);
}

}  // namespace
}  // namespace rb
