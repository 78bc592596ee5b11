/*
 * Tests the narration audio code at two levels. The parsing and header-mending functions are
 * called directly on text and bytes built in memory, while the audio commands run through a test
 * program on recordings that ffmpeg generates on the spot. WavBytes, PutLe and ReadLe build,
 * damage and read back WAV headers, so one byte layout serves the direct tests and the command
 * tests alike. The command tests share a fixture that puts a fresh library in a temporary folder,
 * and they check the files on disk as well as the answers.
 */
#include "narration/audio_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ffmpeg.h"
#include "core/settings.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

// Header rows name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;

namespace rb {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Writes `seconds` of a lavfi audio source into `out` with the given options.
void MakeAudio(AppContext& app, const fs::path& out, const std::string& source,
               std::vector<std::string> options = {}) {
  // The options go after the input, so ffmpeg applies them to the output file; -y lets it
  // overwrite a file that is already there.
  std::vector<std::string> args = {"-y", "-f", "lavfi", "-i", source};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(out.string());
  auto run = run_ffmpeg(app, args);
  // A fatal assertion returns from this helper alone, which is why it must return void. The
  // calling test carries on after a failure here.
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_TRUE(run->ok) << run->log;
}

// Tone 1 s / pause 0.8 s / tone 1 s / pause 0.25 s / tone 1 s / pause 0.6 s.
constexpr const char* kPausedTone =
    "aevalsrc='if(lt(t,1)+between(t,1.8,2.8)+between(t,3.05,4.05),0.5*sin(2*PI*440*t),0)'"
    ":s=16000:d=4.65";

// Writes the lowest byte first: 300 (0x012C) at width 2 becomes 2C 01. The bytes must already
// exist in the string, since nothing here makes it longer.
void PutLe(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
// Grows the string by the width first, then fills the new end through PutLe, which needs the room
// to be there.
void AppendLe(std::string& bytes, std::uint64_t value, int width) {
  bytes.resize(bytes.size() + width);
  PutLe(bytes, bytes.size() - width, value, width);
}

// A RIFF/WAVE file: optional leading chunk, then "fmt " with the given fields
// (a size below 16 writes only that many bytes), then a small "data" chunk.
struct WavFields {
  std::uint16_t tag = 1;
  std::uint16_t channels = 2;
  std::uint32_t rate = 8000;
  // The defaults agree with each other: 2 channels of 16 bits make a block align of 4, and 8000
  // frames of 4 bytes make 32000 bytes a second. A row that changes one field alone therefore
  // makes the header inconsistent.
  std::uint32_t byte_rate = 32000;
  std::uint16_t block_align = 4;
  std::uint16_t bits = 16;
  std::uint32_t fmt_size = 16;
  std::string before;  // whole chunks placed before "fmt "
};

// Builds the body first, because the RIFF size in front counts everything after itself. With the
// defaults the body is 4 + 8 + 16 + 8 + 4 = 40 bytes and the whole file 48.
std::string WavBytes(const WavFields& f) {
  std::string body = "WAVE" + f.before + "fmt ";
  AppendLe(body, f.fmt_size, 4);
  std::string fmt;
  AppendLe(fmt, f.tag, 2);
  AppendLe(fmt, f.channels, 2);
  AppendLe(fmt, f.rate, 4);
  AppendLe(fmt, f.byte_rate, 4);
  AppendLe(fmt, f.block_align, 2);
  AppendLe(fmt, f.bits, 2);
  // The size field above holds fmt_size as given, while at most 16 bytes of fields follow it. A
  // size of 14 leaves out the bits per sample.
  body += fmt.substr(0, std::min<std::size_t>(f.fmt_size, 16));
  body += "data";
  AppendLe(body, 4, 4);
  body += std::string(4, '\0');
  std::string out = "RIFF";
  AppendLe(out, body.size(), 4);
  return out + body;
}

// Reads from the highest byte down, shifting what it has by eight bits each time. The cast to an
// unsigned byte matters: a plain char of 0x80 or more could be negative and would set all the
// higher bits.
std::uint64_t ReadLe(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

TEST(ParseSilenceLog, ReadsPausesFromTheLog) {
  struct Row {
    const char* name;
    std::string log;
    std::vector<Pause> want;
  };
  const std::string kTag = "[silencedetect @ 0x55] ";
  // A pause needs a start and a later end. A new start replaces a waiting one, and an unreadable
  // number on either marker drops it, so the next end finds nothing to close. Seconds become whole
  // milliseconds by rounding: 0.0125 s is 12.5 ms and gives 13, while 1.80006 s gives 1800.
  const Row rows[] = {
      {"start end start without end",
       kTag + "silence_start: 1.0\n" + kTag + "silence_end: 2.5 | silence_duration: 1.5\n" + kTag +
           "silence_start: 4.0\n",
       {{1000, 2500}}},
      {"end without start is ignored", kTag + "silence_end: 2.5 | silence_duration: 1\n", {}},
      {"second start replaces the first",
       kTag + "silence_start: 2.0\n" + kTag + "silence_start: 3.0\n" + kTag + "silence_end: 3.5\n",
       {{3000, 3500}}},
      {"start equal to end", kTag + "silence_start: 5.0\n" + kTag + "silence_end: 5.0\n", {}},
      {"negative start counts as zero",
       kTag + "silence_start: -0.0005\n" + kTag + "silence_end: 0.5\n", {{0, 500}}},
      {"halves round away from zero",
       kTag + "silence_start: 0.0125\n" + kTag + "silence_end: 0.5\n", {{13, 500}}},
      {"marker shares a line with progress ending in a carriage return",
       "size=N/A time=00:00:00.12 bitrate=N/A speed=1e+05x    \r" + kTag +
           "silence_start: 1\r\n" + kTag + "silence_end: 1.80006 | silence_duration: 0.8\r\n",
       {{1000, 1800}}},
      {"unreadable start forgets the remembered one",
       kTag + "silence_start: 1.0\n" + kTag + "silence_start: x\n" + kTag + "silence_end: 2.0\n",
       {}},
      {"unreadable end gives nothing and clears",
       kTag + "silence_start: 1.0\n" + kTag + "silence_end: ?\n" + kTag + "silence_end: 2.0\n", {}},
      {"last end without line feed", kTag + "silence_start: 4.05\n" + kTag + "silence_end: 4.65",
       {{4050, 4650}}},
      {"empty log", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_silence_log(row.log), row.want);
  }
}

TEST(TranscriptPointer, FindsTheFirstAlternative) {
  struct Row {
    const char* name;
    const char* json;
    const char* want;  // compact JSON of the value found; nullptr for nothing
  };
  // A step that is missing or of the wrong type must give a null pointer, not an exception. The
  // step "0" is also accepted as the key of an object, as in a JSON pointer, so channels may be an
  // object.
  const Row rows[] = {
      {"found", R"({"results":{"channels":[{"alternatives":[{"transcript":"hi"},{}]}]}})",
       R"({"transcript":"hi"})"},
      {"empty channels", R"({"results":{"channels":[]}})", nullptr},
      {"no alternatives", R"({"results":{"channels":[{}]}})", nullptr},
      {"empty alternatives", R"({"results":{"channels":[{"alternatives":[]}]}})", nullptr},
      {"results is text", R"({"results":"x"})", nullptr},
      {"channels as object with key 0", R"({"results":{"channels":{"0":{"alternatives":[7]}}}})",
       "7"},
      {"not an object", "[1]", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Held in a variable so that the value is still alive when the returned pointer is read below.
    const Json value = *ParseJson(row.json);
    const Json* found = transcript_pointer(value);
    if (row.want == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(WriteJsonCompact(*found), row.want);
    }
  }
}

TEST(RepairWavHeader, MendsOnlyAnInconsistentPcmHeader) {
  TempDir dir;
  // RIFF chunks start at even offsets, so four bytes follow a stored size of 3. A search that
  // moved on by the stored size alone would land on the padding byte and miss the "fmt " chunk
  // behind it.
  std::string odd_chunk = "junk";
  AppendLe(odd_chunk, 3, 4);
  odd_chunk += std::string("abc") + '\0';  // size 3 plus the padding byte
  struct Row {
    const char* name;
    std::string bytes;
    bool changed;
    std::uint32_t byte_rate;  // expected afterwards
    std::uint16_t block_align;
  };
  // The expected block align is channels times bytes per sample, and the byte rate is that times
  // the sample rate: 24-bit mono at 48000 gives 3 and 144000, 32-bit stereo at 8000 gives 8 and
  // 64000. The last three rows carry wrong values of 1 on purpose, so that finding them again
  // proves the header was left alone.
  const Row rows[] = {
      {"consistent stereo", WavBytes({}), false, 32000, 4},
      {"block align 2 for 16-bit stereo", WavBytes({.byte_rate = 16000, .block_align = 2}), true,
       32000, 4},
      {"odd-sized chunk before fmt",
       WavBytes({.byte_rate = 1, .block_align = 1, .before = odd_chunk}), true, 32000, 4},
      {"24-bit mono", WavBytes({.channels = 1, .rate = 48000, .byte_rate = 0, .block_align = 0,
                                .bits = 24}),
       true, 144000, 3},
      {"float stereo", WavBytes({.tag = 3, .byte_rate = 0, .block_align = 0, .bits = 32}), true,
       64000, 8},
      {"extensible tag untouched", WavBytes({.tag = 0xFFFE, .byte_rate = 1, .block_align = 1}),
       false, 1, 1},
      {"bits not whole bytes", WavBytes({.byte_rate = 1, .block_align = 1, .bits = 12}), false, 1,
       1},
      {"zero channels", WavBytes({.channels = 0, .byte_rate = 1, .block_align = 1}), false, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir / "a.wav";
    WriteFile(path, row.bytes);
    auto changed = repair_wav_header(path);
    ASSERT_TRUE(changed.has_value()) << changed.error().message;
    EXPECT_EQ(*changed, row.changed);
    const std::string after = ReadFile(path);
    ASSERT_EQ(after.size(), row.bytes.size());
    // Offsets count from the chunk's name: four bytes of name and four of size, then the tag at 8,
    // channels at 10, rate at 12, byte rate at 16, block align at 20 and bits at 22.
    const std::size_t fmt_at = after.find("fmt ");
    EXPECT_EQ(ReadLe(after, fmt_at + 16, 4), row.byte_rate);
    EXPECT_EQ(ReadLe(after, fmt_at + 20, 2), row.block_align);
    if (!row.changed) {
      EXPECT_EQ(after, row.bytes);
    } else {
      // Only the six bytes of the byte rate and block align moved.
      std::string expected = row.bytes;
      PutLe(expected, fmt_at + 16, row.byte_rate, 4);
      PutLe(expected, fmt_at + 20, row.block_align, 2);
      EXPECT_EQ(after, expected);
    }
  }

  // Files in which no complete PCM header can be found. They must come back byte for byte the
  // same, with the answer "not changed" and no error.
  struct Unchanged {
    const char* name;
    std::string bytes;
  };
  // The byte rate is wrong here, so a row made from it would be changed if its own defect were
  // overlooked. Cutting it at 30 bytes ends the file two bytes into the byte rate, which starts at
  // 28.
  const std::string good = WavBytes({.byte_rate = 1});
  const Unchanged untouched[] = {
      {"short file", "RIFF\x04\0\0"},
      {"not riff", "RIFX" + good.substr(4)},
      {"short fmt chunk", WavBytes({.byte_rate = 1, .fmt_size = 14})},
      {"fmt cut off", good.substr(0, 30)},
      {"no fmt chunk", std::string("RIFF\x04\0\0\0WAVE", 12)},
      {"mp3 bytes", std::string("ID3\x04\0\0\0\0\0\0", 10) + std::string(400, '\xff')},
  };
  for (const Unchanged& row : untouched) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir / "b.wav";
    WriteFile(path, row.bytes);
    auto changed = repair_wav_header(path);
    ASSERT_TRUE(changed.has_value()) << changed.error().message;
    EXPECT_FALSE(*changed);
    EXPECT_EQ(ReadFile(path), row.bytes);
  }

  // A file that is not there is an error, unlike a file that merely is no WAV, and the message
  // carries the system's own text and number.
  auto missing = repair_wav_header(dir / "missing.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// Points the library at a fresh folder for the commands that write into a
// project.
testing::TestProgramOptions LibraryAt(const fs::path& library) {
  testing::TestProgramOptions options;
  options.library_root = library;
  return options;
}

// Gives each test its own library folder and a program that writes into it. The order of the
// fields matters: the library path is made from the temporary folder and the program from the
// library path, and on the way out the program is destroyed before the folder it works in.
class AudioCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(library_); }
  fs::path AudioDir(const std::string& project) { return library_ / project / "audio"; }

  TempDir root_;
  fs::path library_ = root_ / "library";
  testing::TestProgram program_{LibraryAt(library_)};
};

TEST_F(AudioCommandTest, SilencesOfARecording) {
  const fs::path recording = root_ / "paused.wav";
  MakeAudio(program_.app(), recording, kPausedTone);
  // The pauses of kPausedTone in milliseconds. They last 800, 250 and 600 ms, and the last one
  // runs to the end of the recording.
  const std::string all = "[[1000,1800],[2800,3050],[4050,4650]]";
  struct Row {
    std::uint64_t min_ms;
    std::string want;
  };
  // 240 keeps the pause of 250 ms and 260 drops it; 1500 is longer than all three. A minimum of 0
  // must still give just these three, not the instants at which the sine wave itself passes
  // through zero.
  const Row rows[] = {{240, all}, {0, all}, {260, "[[1000,1800],[4050,4650]]"}, {1500, "[]"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.min_ms);
    auto answer =
        program_.Invoke("audio_silences", {{"path", recording.string()}, {"minMs", row.min_ms}});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(WriteJsonCompact(*answer), row.want);
  }
  // A recording that is gone answers with an empty list, whereas a negative minimum is refused
  // while the arguments are read, with the field named in the message.
  auto missing = program_.Invoke("audio_silences",
                                 {{"path", (root_ / "nothing.wav").string()}, {"minMs", 300}});
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_EQ(*missing, Json::array());
  auto negative = program_.Invoke("audio_silences", {{"path", "x"}, {"minMs", -1}});
  ASSERT_FALSE(negative.has_value());
  EXPECT_TRUE(negative.error().message.starts_with("invalid args `minMs` for command `audio_silences`"))
      << negative.error().message;
}

// A 16-bit stereo WAV of 3 s whose header claims a block align of 2 (and the
// byte rate to match), made read-only as a user's recording may be.
fs::path BrokenReadOnlyWav(AppContext& app, const fs::path& dir) {
  const fs::path path = dir / "narration.wav";
  MakeAudio(app, path, "sine=f=440:d=3", {"-ac", "2", "-ar", "22050", "-c:a", "pcm_s16le"});
  std::string bytes = ReadFile(path);
  const std::size_t fmt_at = bytes.find("fmt ");
  // The right values are 88200 and 4. With 44100 and 2 the header contradicts its own two channels
  // of 16 bits, and a length worked out from this byte rate would be twice the real one.
  PutLe(bytes, fmt_at + 16, 22050 * 2, 4);
  PutLe(bytes, fmt_at + 20, 2, 2);
  // Written back before the mode changes, because a read-only file could not be opened for writing
  // again.
  WriteFile(path, bytes);
  ::chmod(path.c_str(), 0444);
  return path;
}

// The length ffmpeg decodes from a file (the MP3 encoder's padding left
// out), from the last progress time of a full decode.
std::uint64_t DecodedMs(AppContext& app, const fs::path& path) {
  // The null output makes ffmpeg decode the whole file and throw the sound away, so the time it
  // reports is measured and not taken from the header.
  auto run = run_ffmpeg(app, {"-i", path.string(), "-f", "null", "-"});
  EXPECT_TRUE(run.has_value() && run->ok);
  // The expectation above does not stop the function, so this return keeps the log from being read
  // out of a failed result. The 0 it gives then fails the caller's comparison.
  if (!run) return 0;
  const std::size_t at = run->log.rfind("time=");
  if (at == std::string::npos) return 0;
  // Takes the text between "time=" and the next space: in "time=00:00:01.00 bitrate" that is 16 -
  // 5 = 11 characters. Putting "Duration: " in front lets the library's own parser read it.
  const std::string time = run->log.substr(at + 5, run->log.find(' ', at) - at - 5);
  return parse_ffmpeg_duration_ms("Duration: " + time).value_or(0);
}

Json Cut(const std::string& scene, std::uint64_t start, std::uint64_t end) {
  return {{"sceneId", scene}, {"startMs", start}, {"endMs", end}};
}

TEST_F(AudioCommandTest, SliceCutsEveryScene) {
  const fs::path source = BrokenReadOnlyWav(program_.app(), root_.path());
  const std::string original = ReadFile(source);
  // The source lasts 3000 ms, so the third cut runs 600 ms past its end. The second scene id holds
  // a space, which cannot go into the file name as it is.
  const Json req = {{"projectId", "p1"},
                    {"sourcePath", source.string()},
                    {"cuts", {Cut("s1", 0, 1000), Cut("s 2", 1000, 2500), Cut("s3", 2500, 3600)}}};
  auto answer = program_.Invoke("audio_slice", {{"req", req}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(ReadFile(source), original);

  const fs::path audio = AudioDir("p1");
  // The answer repeats the length asked for, 1100 ms for the third scene, although only 500 ms of
  // sound exist. The id comes back unchanged while the file is named s_2.mp3. Comparing text also
  // fixes the order of the keys.
  EXPECT_EQ(WriteJsonCompact(*answer),
            R"([{"sceneId":"s1","path":")" + (audio / "s1.mp3").string() +
                R"(","durationMs":1000},{"sceneId":"s 2","path":")" + (audio / "s_2.mp3").string() +
                R"(","durationMs":1500},{"sceneId":"s3","path":")" + (audio / "s3.mp3").string() +
                R"(","durationMs":1100}])");
  const std::pair<const char*, std::uint64_t> lengths[] = {
      {"s1.mp3", 1000}, {"s_2.mp3", 1500}, {"s3.mp3", 500}};
  for (const auto& [name, want_ms] : lengths) {
    SCOPED_TRACE(name);
    // Encoded clips do not end exactly on the millisecond, so 30 ms either way is accepted.
    EXPECT_NEAR(static_cast<double>(DecodedMs(program_.app(), audio / name)),
                static_cast<double>(want_ms), 30.0);
  }
  // Only the three clips: no temporary file left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(audio), fs::directory_iterator()), 3);

  // One event for each scene, its value being the scenes counted so far over the total. Comparing
  // the full list also shows that nothing else was sent under this name.
  std::vector<std::string> events;
  for (const Json& payload : program_.events().Payloads("voiceover://progress")) {
    events.push_back(WriteJsonCompact(payload));
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"phase":"slicing","value":0.3333333333333333,"message":"Cutting the narration… 1 of 3"})",
                        R"({"phase":"slicing","value":0.6666666666666666,"message":"Cutting the narration… 2 of 3"})",
                        R"({"phase":"slicing","value":1.0,"message":"Cutting the narration… 3 of 3"})"}));
}

TEST_F(AudioCommandTest, SliceFailuresKeepEarlierClips) {
  const fs::path source = root_ / "tone.wav";
  MakeAudio(program_.app(), source, "sine=f=440:d=2");
  const fs::path audio = AudioDir("p2");
  // Plain text and not a real mp3, so that any clip written over it would show.
  WriteFile(audio / "s2.mp3", "earlier narration of scene 2");

  struct Row {
    const char* name;
    Json req;
    std::string error;
    bool first_clip_written;
  };
  // The rows also fix which complaint wins: an empty list of cuts is reported even though the
  // source is missing too. In the last two rows the first scene is already cut when the second
  // fails, and its clip stays; the source lasts 2 s, so a cut from 5000 ms holds no sound.
  const Row rows[] = {
      {"nothing to cut even without a source",
       {{"projectId", "p2"}, {"sourcePath", (root_ / "gone.wav").string()}, {"cuts", Json::array()}},
       "there is nothing to cut", false},
      {"missing source",
       {{"projectId", "p2"}, {"sourcePath", (root_ / "gone.wav").string()}, {"cuts", {Cut("a", 0, 1)}}},
       "the recording this project was built from is missing", false},
      {"folder as source",
       {{"projectId", "p2"}, {"sourcePath", root_.path().string()}, {"cuts", {Cut("a", 0, 1)}}},
       "the recording this project was built from is missing", false},
      {"no project", {{"projectId", ""}, {"sourcePath", source.string()}, {"cuts", {Cut("a", 0, 500)}}},
       "missing project id", false},
      {"cut past the end",
       {{"projectId", "p2"},
        {"sourcePath", source.string()},
        {"cuts", {Cut("s1", 0, 500), Cut("s2", 5000, 6000)}}},
       "scene 2 came out with no sound. The recording may be damaged: try saving it again as an "
       "mp3 or wav.",
       true},
      {"no length",
       {{"projectId", "p2"},
        {"sourcePath", source.string()},
        {"cuts", {Cut("s1", 0, 500), Cut("s2", 700, 700)}}},
       "scene 2 has no length to cut", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the clip an earlier row may have left, so that its presence below speaks for this
    // row alone. Removing a file that does not exist is no error.
    fs::remove(audio / "s1.mp3");
    auto answer = program_.Invoke("audio_slice", {{"req", row.req}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, row.error);
    EXPECT_EQ(ReadFile(audio / "s2.mp3"), "earlier narration of scene 2");
    EXPECT_EQ(fs::exists(audio / "s1.mp3"), row.first_clip_written);
    if (row.first_clip_written) {
      // A file this large holds encoded sound and is not just an empty shell left by a failed run.
      EXPECT_GT(fs::file_size(audio / "s1.mp3"), 300u);
    }
  }
  // After all the failures no temporary file and no clip of the refused scene "a" may remain. A
  // directory is listed in no fixed order, hence the sort.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(audio)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"s1.mp3", "s2.mp3"}));

  auto missing_field = program_.Invoke(
      "audio_slice", {{"req", {{"projectId", "p2"}, {"sourcePath", source.string()}}}});
  ASSERT_FALSE(missing_field.has_value());
  EXPECT_EQ(missing_field.error().message,
            "invalid args `req` for command `audio_slice`: missing field `cuts`");
}

// Sorted, because a directory is listed in no fixed order and the callers compare whole lists. A
// folder that does not exist throws, so calling this also requires the folder to be there.
std::vector<std::string> FileNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(AudioCommandTest, ImportKeepsOneVoiceover) {
  const fs::path audio = AudioDir("p3");
  // Listed in sorted order, since it is compared with FileNames as it stands. The two numbered
  // voice-overs are to be replaced; the scene clip and the text file, which merely shares the
  // prefix, are to stay.
  const std::vector<std::string> earlier = {"s1.mp3", "voiceover_111.wav", "voiceover_222.mp3",
                                            "voiceover_notes.txt"};
  for (const std::string& name : earlier) WriteFile(audio / name, name);

  const fs::path silent = root_ / "blip.wav";
  // Three milliseconds are about 132 samples, yet ffmpeg prints lengths in hundredths of a second
  // and shows 0.00, which counts as no audio.
  MakeAudio(program_.app(), silent, "sine=d=0.003", {"-ar", "44100"});
  auto refused = program_.Invoke("audio_import", {{"projectId", "p3"}, {"srcPath", silent.string()}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "that recording has no audio in it");
  // A refused import must neither remove the earlier voice-overs nor leave its own copy behind.
  EXPECT_EQ(FileNames(audio), earlier);

  const fs::path take = root_ / "Take 2.FLAC";
  MakeAudio(program_.app(), take, "sine=d=1.5", {"-c:a", "flac", "-f", "flac"});
  ::chmod(take.c_str(), 0444);
  auto answer = program_.Invoke("audio_import", {{"projectId", "p3"}, {"srcPath", take.string()}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // The stored name takes the time from the program's clock and the extension in lower case, while
  // the label keeps the file name as it was. This holds as long as the clock gives the same time
  // here as it did during the import.
  const std::string stored = fmt::format("voiceover_{}.flac", program_.clock().UnixMs());
  EXPECT_EQ(WriteJsonCompact(*answer), R"({"path":")" + (audio / stored).string() +
                                           R"(","label":"Take 2.FLAC","durationMs":1500})");
  EXPECT_EQ(FileNames(audio), (std::vector<std::string>{"s1.mp3", stored, "voiceover_notes.txt"}));
  // The copy is the project's own file: writable, whatever the source's bits.
  EXPECT_EQ(::access((audio / stored).c_str(), W_OK), 0);
  EXPECT_EQ(ReadFile(audio / stored), ReadFile(take));
}

TEST_F(AudioCommandTest, ImportRepairsItsCopyOnly) {
  const fs::path source = BrokenReadOnlyWav(program_.app(), root_.path());
  const std::string original = ReadFile(source);
  auto answer = program_.Invoke("audio_import", {{"projectId", "p4"}, {"srcPath", source.string()}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(ReadFile(source), original);
  // The copy is found through the answered path. Its byte rate must have gone from 44100 to 88200
  // and its block align from 2 to 4, with the size unchanged, while the source keeps its wrong
  // header.
  const std::string copy = ReadFile((*answer)["path"].get<std::string>());
  const std::size_t fmt_at = copy.find("fmt ");
  EXPECT_EQ(ReadLe(copy, fmt_at + 16, 4), 22050u * 4);
  EXPECT_EQ(ReadLe(copy, fmt_at + 20, 2), 4u);
  EXPECT_EQ(copy.size(), original.size());
  EXPECT_EQ((*answer)["durationMs"], 3000);
}

TEST_F(AudioCommandTest, ImportRefusals) {
  WriteFile(root_ / "noext", "x");
  WriteFile(root_ / "notes.TXT", "x");
  fs::create_directories(root_ / "folder.mp3");
  const std::string list = "mp3, wav, m4a, aac, ogg, flac, opus, wma";
  struct Row {
    const char* name;
    std::string src;
    std::string error;
  };
  // A folder counts as no file even when its name ends in .mp3. The extension is quoted in lower
  // case, and a name without one leaves nothing after the dot.
  const Row rows[] = {
      {"missing", (root_ / "gone.mp3").string(), "no such file: " + (root_ / "gone.mp3").string()},
      {"folder", (root_ / "folder.mp3").string(), "no such file: " + (root_ / "folder.mp3").string()},
      {"no extension", (root_ / "noext").string(),
       "we cannot read a . as narration — bring an " + list + " file"},
      {"text file", (root_ / "notes.TXT").string(),
       "we cannot read a .txt as narration — bring an " + list + " file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = program_.Invoke("audio_import", {{"projectId", "p5"}, {"srcPath", row.src}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, row.error);
  }
  // These refusals come before anything is written, so not even the project's folder has been
  // made.
  EXPECT_FALSE(fs::exists(library_ / "p5"));
}

// Two imports into one project at the same time must behave as if one came after the other. Were
// their steps mixed, each could remove the other's copy, or both copies could stay. The differing
// extensions keep the stored names apart even within one millisecond.
TEST_F(AudioCommandTest, ConcurrentImportsBothSucceed) {
  const fs::path a = root_ / "a.wav";
  const fs::path b = root_ / "b.mp3";
  MakeAudio(program_.app(), a, "sine=d=0.5");
  MakeAudio(program_.app(), b, "sine=d=0.5");
  auto first = std::async(std::launch::async, [&] {
    return program_.Invoke("audio_import", {{"projectId", "p6"}, {"srcPath", a.string()}});
  });
  auto second = std::async(std::launch::async, [&] {
    return program_.Invoke("audio_import", {{"projectId", "p6"}, {"srcPath", b.string()}});
  });
  // Both results are collected before the folder is read, so neither import is still at work on
  // it.
  const Result<Json> one = first.get();
  const Result<Json> two = second.get();
  ASSERT_TRUE(one.has_value()) << one.error().message;
  ASSERT_TRUE(two.has_value()) << two.error().message;
  // The later import's copy is the one voice-over left.
  const std::vector<std::string> left = FileNames(AudioDir("p6"));
  ASSERT_EQ(left.size(), 1u);
  // Which import ends last is not fixed, so the remaining file may belong to either one.
  const bool one_left = fs::path((*one)["path"].get<std::string>()).filename() == left[0];
  const bool two_left = fs::path((*two)["path"].get<std::string>()).filename() == left[0];
  EXPECT_TRUE(one_left || two_left);
}

TEST_F(AudioCommandTest, OneMillisecondIsAccepted) {
  // A stand-in ffmpeg that only prints a duration line: real recordings are
  // told in hundredths of a second.
  const fs::path companions = root_ / "companions";
  // The script prints the length to the error stream and exits with 1, as ffmpeg does when given
  // an input but no output. The length must therefore be taken from the text whatever the exit
  // status.
  WriteFile(companions / "ffmpeg",
            "#!/bin/sh\n"
            "echo 'Input #0, wav, from x:' >&2\n"
            "echo '  Duration: 00:00:00.001, bitrate: 705 kb/s' >&2\n"
            "exit 1\n");
  ::chmod((companions / "ffmpeg").c_str(), 0755);
  // The fixture's own program is not told of this folder, so a second one is made that looks for
  // ffmpeg there.
  testing::TestProgramOptions options;
  options.companion_dir = companions;
  testing::TestProgram program(options);
  WriteFile(root_ / "tiny.ogg", "not really audio");
  auto answer = program.Invoke("audio_import", {{"projectId", "p"}, {"srcPath", (root_ / "tiny.ogg").string()}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ((*answer)["durationMs"], 1);
  // No file has this name; the script prints the same length for whatever it is asked about.
  auto probed = program.Invoke("audio_probe", {{"path", "anything"}});
  ASSERT_TRUE(probed.has_value()) << probed.error().message;
  EXPECT_EQ(*probed, 1);
}

TEST_F(AudioCommandTest, ProbeAnswersTheLengthOrTheProbeFailure) {
  const fs::path tone = root_ / "t.mp3";
  MakeAudio(program_.app(), tone, "sine=d=1");
  auto answer = program_.Invoke("audio_probe", {{"path", tone.string()}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // An mp3 encoder pads the sound, so the reported length may differ a little from 1000 ms.
  EXPECT_NEAR(answer->get<double>(), 1000.0, 60.0);
  auto missing = program_.Invoke("audio_probe", {{"path", (root_ / "gone.wav").string()}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("could not read the length of that audio: "))
      << missing.error().message;
  const fs::path header_only = root_ / "empty.wav";
  // 44 bytes are the RIFF header, the "fmt " chunk and the head of the "data" chunk: 12 + 24 + 8.
  // The four bytes of sound that the last one announces are cut off.
  WriteFile(header_only, WavBytes({}).substr(0, 44));
  auto empty = program_.Invoke("audio_import", {{"projectId", "p7"}, {"srcPath", header_only.string()}});
  ASSERT_FALSE(empty.has_value());
  // Either message will do, since it depends on whether ffmpeg prints no length at all for such a
  // file or a length of zero.
  EXPECT_TRUE(empty.error().message.starts_with("could not read the length of that audio: ") ||
              empty.error().message == "that recording has no audio in it")
      << empty.error().message;
  // Unlike the refusals by name, this one comes after the audio folder has been made, so the
  // folder must exist and be empty: the copy is gone again.
  EXPECT_TRUE(FileNames(AudioDir("p7")).empty());
}

}  // namespace
}  // namespace rb
