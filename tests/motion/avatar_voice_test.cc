/*
 * Checks how a sound file becomes one rms value, one bright value and one viseme letter per video
 * frame. The plain tests call the steps directly: clamping the request, building the ffmpeg
 * arguments, checking the decoded bytes, and keeping results in a bounded cache. The fixture tests
 * make real sound files in a temporary folder and send them through the avatar_voice command. The
 * last test puts a counting script in front of ffmpeg to see when the cache answers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/process.h"
#include "core/settings.h"
#include "motion/avatar_voice.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::TempDir;
using testing::TestProgram;
using testing::TestProgramOptions;

std::string F32Bytes(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

void RunFfmpeg(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.program = RB_RUNTIME_DIR "/ffmpeg";
  options.args = {"-nostdin", "-hide_banner", "-loglevel", "error"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  const auto run = RunProcess(std::move(options));
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(run->success()) << run->stderr_text;
}

// The process id in the prefix keeps files of other test processes out of the result. With the
// error code given, a missing tmp folder yields an empty list instead of an exception.
std::vector<std::string> ScratchFilesOfThisProcess(const Folders& folders) {
  std::vector<std::string> out;
  std::error_code ec;
  const std::string prefix = "voice_" + std::to_string(::getpid()) + "_";
  for (const auto& e : std::filesystem::directory_iterator(folders.workspace_root() / "tmp", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

TEST(AvatarVoice, StretchLimits) {
  // The frame count is the clamped duration times the clamped rate, rounded up, plus one. 1001 ms
  // at 30 is 30.03 frames, so 31 + 1 = 32; 2500 ms at 1 is 2.5, so 3 + 1 = 4. One hour is the
  // longest duration: 3600 * 30 + 1 = 108001.
  struct Row {
    const char* name;
    std::uint64_t duration_ms;
    std::uint32_t fps;
    std::uint64_t d_ms;
    std::uint32_t fps_eff;
    std::uint64_t frames;
  } rows[] = {
      {"a second at 30", 1000, 30, 1000, 30, 31},
      {"a little more", 1001, 30, 1001, 30, 32},
      {"nothing", 0, 30, 0, 30, 1},
      {"fps 0 as 1", 2500, 0, 2500, 1, 4},
      {"fps 500 as 120", 1000, 500, 1000, 120, 121},
      {"two hours as one", 7'200'000, 30, 3'600'000, 30, 108'001},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const AvatarVoiceStretch s = ClampAvatarVoice({"x", 0, row.duration_ms, row.fps});
    EXPECT_EQ(s.d_ms, row.d_ms);
    EXPECT_EQ(s.fps_eff, row.fps_eff);
    EXPECT_EQ(s.video_frames, row.frames);
  }
}

TEST(AvatarVoice, FfmpegArguments) {
  // The value of -t is the clamped duration plus 50 ms: 5000 gives 5.050, 0 gives 0.050, and two
  // hours are cut to one and give 3600.050. A start of zero leaves -ss out.
  struct Row {
    const char* name;
    std::uint64_t source_in_ms, duration_ms;
    std::vector<std::string> head;  // the arguments before "-i"
  } rows[] = {
      {"from the start", 0, 5000, {"-t", "5.050"}},
      {"one millisecond in", 1, 0, {"-ss", "0.001", "-t", "0.050"}},
      {"one and a half seconds in", 1500, 7'200'000, {"-ss", "1.500", "-t", "3600.050"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The name looks like ffmpeg's concat protocol. The file: prefix and absolute path expected
    // below make ffmpeg open it as a plain file instead of a request to join inputs.
    const AvatarVoiceRequest request{"concat:a.wav", row.source_in_ms, row.duration_ms, 30};
    const auto args = AvatarVoiceFfmpegArgs(request, ClampAvatarVoice(request), "/w/s.f32");
    std::vector<std::string> want = {"-nostdin", "-hide_banner", "-loglevel", "error"};
    want.insert(want.end(), row.head.begin(), row.head.end());
    want.push_back("-i");
    want.push_back("file:" + (std::filesystem::current_path() / "concat:a.wav").string());
    for (const char* a : {"-vn", "-ac", "1", "-ar", "16000", "-f", "f32le", "-y", "/w/s.f32"}) {
      want.push_back(a);
    }
    EXPECT_EQ(args, want);
  }
}

TEST(AvatarVoice, DecodedSamples) {
  // Six bytes are one float and a half, so the length alone refuses them. The range includes both
  // ends, 8 and -8. No bytes at all is accepted and gives zero samples.
  struct Row {
    const char* name;
    std::string bytes;
    std::string error;  // empty: accepted
  } rows[] = {
      {"empty", "", ""},
      {"six bytes", std::string(6, '\0'), "the decoded voice is not whole samples"},
      {"exactly eight", F32Bytes({8.0f, -8.0f}), ""},
      {"beyond eight", F32Bytes({0.5f, 8.5f}), "the decoded voice is not audio"},
      {"not a number", F32Bytes({std::nanf("")}), "the decoded voice is not audio"},
      {"infinite", F32Bytes({-HUGE_VALF}), "the decoded voice is not audio"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto samples = samples_from_f32le(row.bytes);
    if (row.error.empty()) {
      ASSERT_TRUE(samples.has_value());
      EXPECT_EQ(samples->size(), row.bytes.size() / 4);
    } else {
      ASSERT_FALSE(samples.has_value());
      EXPECT_EQ(samples.error().message, row.error);
    }
  }
}

TEST(AvatarVoice, LastLineOfTheLog) {
  // One final line end is dropped, then the text after the last remaining one is taken, so
  // "one\n\n" gives an empty line, not "one". The byte 0xff is not valid UTF-8 and comes back as
  // U+FFFD, three bytes long.
  struct Row {
    const char* text;
    const char* line;
  } rows[] = {{"", ""},         {"one\ntwo\n", "two"},  {"one\r\ntwo\r\n", "two"},
              {"one\n\n", ""},  {"only", "only"},       {"a\nb\xff", "b\xef\xbf\xbd"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(LastStderrLine(row.text), row.line);
  }
}

TEST(AvatarVoice, CacheDropsHalfWhenFull) {
  // The byte limit of 2^40 is out of reach here, so the entry count decides. Inserting into the
  // full cache keeps 4096 / 2 = 2048 entries and adds the new one: 2049.
  VoiceAnalysisCache cache(4096, std::size_t{1} << 40);
  auto entry = std::make_shared<const HostVoiceAnalysis>(HostVoiceAnalysis{{0.0f}, {0.0f}, "X"});
  for (int i = 0; i < 4096; ++i) cache.Insert("k" + std::to_string(i), entry);
  EXPECT_EQ(cache.size(), 4096u);
  cache.Insert("new", entry);
  EXPECT_EQ(cache.size(), 2049u);
  EXPECT_NE(cache.Find("new"), nullptr);
}

TEST(AvatarVoice, CacheIsBoundedInBytes) {
  // 432001 is the longest result the clamp allows: one hour at 120 frames a second, 3600 * 120 +
  // 1.
  auto hour = std::make_shared<const HostVoiceAnalysis>(HostVoiceAnalysis{
      std::vector<float>(432001), std::vector<float>(432001), std::string(432001, 'X')});
  // Each key has three characters and shares the same value, so the weight of k00 stands for the
  // others and the budget is meant for ten.
  const std::size_t weight = VoiceAnalysisCache::Weight("k00", *hour);
  VoiceAnalysisCache cache(4096, 10 * weight);
  for (int i = 0; i < 30; ++i) {
    cache.Insert(fmt::format("k{:02}", i), hour);
    EXPECT_LE(cache.bytes(), 10 * weight);
  }
  EXPECT_NE(cache.Find("k29"), nullptr);
  EXPECT_GE(cache.size(), 5u);
}

// Members are destroyed in reverse order, so program_ goes before dir_ and the folder outlives the
// program that reads from it.
class AvatarVoiceCommand : public ::testing::Test {
 protected:
  Result<Json> Ask(const std::filesystem::path& path, std::uint64_t in_ms, std::uint64_t dur_ms,
                   std::uint32_t fps) {
    return program_.Invoke("avatar_voice", Json{{"path", path.string()},
                                                {"sourceInMs", in_ms},
                                                {"durationMs", dur_ms},
                                                {"fps", fps}});
  }
  TempDir dir_;
  TestProgram program_;
};

TEST_F(AvatarVoiceCommand, ToneThroughFfmpeg) {
  const auto wav = dir_ / "tone.wav";
  // A sine of amplitude 0.5 has an rms of 0.5 / sqrt(2) = 0.35355. At 2000 Hz and 16000 samples a
  // second, 0.38268 is sin(pi/8): half the tone's sample-to-sample difference, relative to the
  // tone. Float samples keep 16-bit rounding out of the comparison.
  RunFfmpeg({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*2000*t):s=16000:d=1", "-c:a",
             "pcm_f32le", wav.string()});
  const auto answer = Ask(wav, 0, 1000, 100);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  ASSERT_EQ((*answer)["rms"].size(), 101u);
  ASSERT_EQ((*answer)["visemes"].get<std::string>().size(), 101u);
  // Frames 0, 99 and 100 are left out because they lie at the ends of the tone; frame 100 stands
  // at 1000 ms, where the sound stops.
  for (std::size_t i = 1; i < 99; ++i) {
    EXPECT_NEAR((*answer)["rms"][i].get<double>(), 0.35355, 1e-4) << i;
    EXPECT_NEAR((*answer)["bright"][i].get<double>(), 0.38268, 1e-4) << i;
  }
  const std::string text = WriteJsonCompact(*answer);
  EXPECT_TRUE(text.starts_with("{\"rms\":[")) << text.substr(0, 40);
  EXPECT_NE(text.find("],\"bright\":["), std::string::npos);
}

TEST_F(AvatarVoiceCommand, SpeechBetweenSilencesTalks) {
  const auto speech = dir_ / "speech.wav";
  const auto padded = dir_ / "padded.wav";
  ProcessOptions say;
  say.program = "/usr/bin/espeak-ng";
  say.args = {"-w", speech.string(), "Many happy voices sing of the fresh bright summer."};
  ASSERT_TRUE(RunProcess(std::move(say))->success());
  RunFfmpeg({"-i", speech.string(), "-af", "adelay=1000,apad=pad_dur=1", padded.string()});
  const auto answer = Ask(padded, 0, 60'000, 25);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  const std::string visemes = (*answer)["visemes"].get<std::string>();
  ASSERT_EQ(visemes.size(), 1501u);
  // The first 0.9 s are silence, and so is everything past the end of the file.
  EXPECT_EQ(visemes.substr(0, 22), std::string(22, 'X'));
  // Frame 200 stands at 200 / 25 = 8 s, by which time the sentence and its padding must be over.
  EXPECT_EQ(visemes.substr(200), std::string(visemes.size() - 200, 'X'));
  std::set<char> letters(visemes.begin(), visemes.end());
  letters.erase('X');
  EXPECT_GE(letters.size(), 4u) << visemes.substr(0, 200);
  std::size_t talking = 0;
  for (char c : visemes) talking += c != 'X';
  EXPECT_GT(talking, 25u);
}

TEST_F(AvatarVoiceCommand, SilenceRests) {
  const auto wav = dir_ / "quiet.wav";
  RunFfmpeg({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "1", wav.string()});
  const auto answer = Ask(wav, 0, 1000, 30);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ((*answer)["visemes"], std::string(31, 'X'));
  for (const auto& v : (*answer)["rms"]) EXPECT_EQ(v.get<double>(), 0.0);
  for (const auto& v : (*answer)["bright"]) EXPECT_EQ(v.get<double>(), 0.0);
}

TEST_F(AvatarVoiceCommand, StretchPastTheEndIsSilent) {
  const auto wav = dir_ / "short.wav";
  RunFfmpeg({"-f", "lavfi", "-i", "sine=f=440:r=16000:d=0.5", wav.string()});
  // The stretch starts at 5 s in a file of half a second. That is no error: the answer still has
  // 10 + 1 = 11 frames, at rest.
  const auto answer = Ask(wav, 5000, 1000, 10);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ((*answer)["visemes"], std::string(11, 'X'));
}

TEST_F(AvatarVoiceCommand, Refusals) {
  const auto junk = dir_ / "junk.wav";
  std::ofstream(junk) << "this is not a sound";
  const auto folder = dir_ / "folder.wav";
  std::filesystem::create_directory(folder);

  auto missing = Ask(dir_ / "none.wav", 0, 1000, 30);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "the voice file is missing: " + (dir_ / "none.wav").string());

  auto dir_answer = Ask(folder, 0, 1000, 30);
  ASSERT_FALSE(dir_answer.has_value());
  EXPECT_EQ(dir_answer.error().message, "the voice file is missing: " + folder.string());

  auto bad = Ask(junk, 0, 1000, 30);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("could not read the voice: ")) << bad.error().message;
  EXPECT_GT(bad.error().message.size(), std::string("could not read the voice: ").size());
  EXPECT_TRUE(ScratchFilesOfThisProcess(program_.folders()).empty());
}

TEST(AvatarVoiceCache, RepeatsAreAnsweredWithoutDecoding) {
  TempDir dir;
  // A companion folder whose ffmpeg counts its runs before it decodes.
  const auto companions = dir / "companions";
  std::filesystem::create_directory(companions);
  const auto count = dir / "runs";
  {
    // The block closes the stream before the script is used: this flushes the text, and Linux can
    // refuse to run a file still open for writing.
    std::ofstream script(companions / "ffmpeg");
    script << "#!/bin/sh\necho run >> '" << count.string() << "'\nexec '" << RB_RUNTIME_DIR
           << "/ffmpeg' \"$@\"\n";
  }
  std::filesystem::permissions(companions / "ffmpeg", std::filesystem::perms::owner_all);
  TestProgramOptions options;
  options.companion_dir = companions;
  TestProgram program(options);
  const auto wav = dir / "tone.wav";
  // This ffmpeg is run from RB_RUNTIME_DIR directly, so making the tone adds nothing to the count.
  RunFfmpeg({"-f", "lavfi", "-i", "sine=f=300:r=16000:d=0.4", wav.string()});
  const Json args{{"path", wav.string()}, {"sourceInMs", 0}, {"durationMs", 400}, {"fps", 30}};
  auto runs = [&] {
    std::ifstream in(count);
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  };
  const auto first = program.Invoke("avatar_voice", args);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const auto second = program.Invoke("avatar_voice", args);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(runs(), 1);
  // Another modification time is another file.
  std::filesystem::last_write_time(wav, std::filesystem::last_write_time(wav) +
                                            std::chrono::seconds(5));
  // The sound itself is unchanged, so a second decode shows that the modification time is part of
  // what the cache compares.
  ASSERT_TRUE(program.Invoke("avatar_voice", args).has_value());
  EXPECT_EQ(runs(), 2);
}

}  // namespace
}  // namespace rb
