/*
 * Checks how sound-effect cues become one 16-bit stereo WAV track at 44100 Hz. Small helpers
 * assemble WAV bytes in memory, so the reader can be given both well-formed and malformed input.
 * The fixture writes such bytes into a temporary library folder, builds a track from cues and
 * reads its samples back; a sound has to be written before the build that names it. The placement
 * test skips the files and hands decoded samples straight to the step that turns cues into mix
 * entries.
 */
#include "render/sfx_track.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render_parts.h"
#include "support/temp_dir.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::Cue;
using rb::testing::ReadFile;
using rb::testing::TempDir;
using rb::testing::WriteFile;

// Little-endian, as WAV fields are: 44100 is 0xAC44 and becomes the bytes 44 AC 00 00. U16 relies
// on this order when it keeps the first two bytes as the low half.
std::string U32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
std::string U16(std::uint16_t v) { return U32(v).substr(0, 2); }

// Passing size makes the header disagree with the body. No pad byte is added after an odd body, so
// the caller appends it, as the LIST row does.
std::string Chunk(const std::string& id, const std::string& body, std::optional<std::uint32_t> size = {}) {
  return id + U32(size.value_or(static_cast<std::uint32_t>(body.size()))) + body;
}
// Byte rate and block align stay those of 16-bit stereo whatever channels and bits say, so a mono
// or 24-bit row differs only in the field it names. The fields fill 16 bytes; a larger size adds
// zeros, while 14 cuts off the bit depth.
std::string Fmt(std::uint16_t format = 1, std::uint16_t channels = 2, std::uint32_t rate = 44100,
                std::uint16_t bits = 16, std::size_t size = 16) {
  std::string body = U16(format) + U16(channels) + U32(rate) + U32(rate * 4) + U16(4) + U16(bits);
  body.resize(size, '\0');
  return Chunk("fmt ", body);
}
std::string Samples(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (std::int16_t s : samples) out += U16(static_cast<std::uint16_t>(s));
  return out;
}
// The RIFF size leaves out its own first eight bytes but counts the four of "WAVE", hence the 4.
std::string Wav(const std::string& chunks) { return "RIFF" + U32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WAVE" + chunks; }

TEST(SfxWavReader, Cases) {
  const std::string data = Samples({1, -1, 2, -2});
  // A row sets either want or error. Some results are less obvious: 10 bytes of data hold two
  // whole 4-byte frames, so the fifth sample is dropped; a declared size of 1000 is read as far as
  // the bytes go; and a 14-byte format chunk is skipped, so the error is the same as when data
  // comes first.
  struct Row {
    const char* name;
    std::string bytes;
    std::optional<std::vector<std::int16_t>> want;
    const char* error;
  } rows[] = {
      {"plain", Wav(Fmt() + Chunk("data", data)), std::vector<std::int16_t>{1, -1, 2, -2}, nullptr},
      {"other chunk and odd pad", Wav(Chunk("LIST", "abc") + std::string(1, '\0') + Fmt() + Chunk("data", data)),
       std::vector<std::int16_t>{1, -1, 2, -2}, nullptr},
      {"long fmt", Wav(Fmt(1, 2, 44100, 16, 18) + Chunk("data", data)), std::vector<std::int16_t>{1, -1, 2, -2}, nullptr},
      {"short fmt stepped over", Wav(Fmt(1, 2, 44100, 16, 14) + Chunk("data", data)), std::nullopt,
       "data chunk before the format chunk"},
      {"10-byte data", Wav(Fmt() + Chunk("data", Samples({1, 2, 3, 4, 5}))), std::vector<std::int16_t>{1, 2, 3, 4}, nullptr},
      {"size beyond the end", Wav(Fmt() + Chunk("data", data, 1000)), std::vector<std::int16_t>{1, -1, 2, -2}, nullptr},
      {"mono", Wav(Fmt(1, 1) + Chunk("data", data)), std::nullopt,
       "expected 16-bit stereo PCM at 44100 Hz, got format 1, 1 channels, 44100 Hz, 16-bit"},
      {"48 kHz", Wav(Fmt(1, 2, 48000) + Chunk("data", data)), std::nullopt,
       "expected 16-bit stereo PCM at 44100 Hz, got format 1, 2 channels, 48000 Hz, 16-bit"},
      {"24-bit", Wav(Fmt(1, 2, 44100, 24) + Chunk("data", data)), std::nullopt,
       "expected 16-bit stereo PCM at 44100 Hz, got format 1, 2 channels, 44100 Hz, 24-bit"},
      {"float", Wav(Fmt(3, 2, 44100, 32) + Chunk("data", data)), std::nullopt,
       "expected 16-bit stereo PCM at 44100 Hz, got format 3, 2 channels, 44100 Hz, 32-bit"},
      {"extensible", Wav(Fmt(0xFFFE, 2, 44100, 16, 40) + Chunk("data", data)), std::nullopt,
       "expected 16-bit stereo PCM at 44100 Hz, got format 65534, 2 channels, 44100 Hz, 16-bit"},
      {"data before fmt", Wav(Chunk("data", data) + Fmt()), std::nullopt, "data chunk before the format chunk"},
      {"no data", Wav(Fmt()), std::nullopt, "no audio data in the file"},
      {"not RIFF", "RIFX" + U32(4) + "WAVE", std::nullopt, "not a WAV file"},
      {"too short", "RIFF", std::nullopt, "not a WAV file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<SfxSamples> read = read_sfx_wav(row.bytes);
    if (row.want) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, *row.want);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, row.error);
    }
  }
}


// The track's samples after the 44-byte header.
std::vector<std::int16_t> TrackSamples(const fs::path& path) {
  const std::string bytes = ReadFile(path);
  std::vector<std::int16_t> out;
  // Stepping by two keeps left and right interleaved, so frame n has its left sample at 2n and its
  // right at 2n + 1.
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    // The unsigned casts stop a byte of 0x80 or more from sign-extending over the other one: 18 FC
    // has to give 0xFC18, which is -1000.
    std::uint16_t v = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(static_cast<std::int16_t>(v));
  }
  return out;
}

// GoogleTest makes a new fixture for each test, so sounds and tracks don't carry over between
// tests. Within one test, Build() writes to the same path each time.
class SfxTrackTest : public ::testing::Test {
 protected:
  void Sound(const std::string& name, const std::vector<std::int16_t>& samples) {
    WriteFile(library_ / name, Wav(Fmt() + Chunk("data", Samples(samples))));
  }
  Result<bool> Build(const std::vector<SfxCueSpec>& cues, std::uint64_t total_ms) {
    return build_sfx_track(out_.path() / "sfx.wav", cues, library_.path(), total_ms);
  }
  fs::path Track() const { return out_.path() / "sfx.wav"; }
  TempDir library_;
  TempDir out_;
};

TEST_F(SfxTrackTest, HeaderAndLength) {
  Sound("one.wav", {1000, -1000});
  ASSERT_EQ(Build({Cue("one.wav", 0)}, 1000), true);
  const std::string bytes = ReadFile(Track());
  // 1000 ms is 44100 frames of 4 bytes, so the track fills the whole length although the sound
  // lasts a single frame.
  ASSERT_EQ(bytes.size(), 44u + 4 * 44100);
  // The RIFF size adds 36 to the data size: the 44-byte header less its first eight bytes.
  EXPECT_EQ(bytes.substr(0, 44), "RIFF" + U32(4 * 44100 + 36) + "WAVE" + "fmt " + U32(16) + U16(1) + U16(2) +
                                     U32(44100) + U32(176400) + U16(4) + U16(16) + "data" + U32(4 * 44100));
  const std::vector<std::int16_t> s = TrackSamples(Track());
  EXPECT_EQ(s[0], 1000);
  EXPECT_EQ(s[1], -1000);
  EXPECT_EQ(s[2], 0);
}

// Cues that can't be placed are not an error: the build succeeds with false and creates no file.
TEST_F(SfxTrackTest, NothingPlaceableWritesNothing) {
  Sound("ok.wav", {1, 1});
  WriteFile(library_ / "mono.wav", Wav(Fmt(1, 1) + Chunk("data", Samples({1, 1}))));
  WriteFile(library_ / "Boom.WAV", Wav(Fmt() + Chunk("data", Samples({1, 1}))));
  ::testing::internal::CaptureStderr();
  // Boom.WAV holds valid audio, so it is its name that gets it dropped, while mono.wav fails in
  // the reader. The last cue names a good sound but starts at 500, exactly where the track ends.
  const Result<bool> built = Build({Cue("missing.wav", 0), Cue("../ok.wav", 0), Cue("Boom.WAV", 0),
                                    Cue("a b.wav", 0), Cue("mono.wav", 0), Cue("ok.wav", 500)},
                                   500);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built.has_value());
  EXPECT_FALSE(*built);
  EXPECT_FALSE(fs::exists(Track()));
  for (const char* name : {"missing.wav", "../ok.wav", "Boom.WAV", "a b.wav", "mono.wav"}) {
    EXPECT_NE(err.find(fmt::format("[render] sound effect {} dropped: ", name)), std::string::npos) << name;
  }
  EXPECT_NE(err.find("mono.wav dropped: expected 16-bit stereo PCM at 44100 Hz, got format 1, 1 channels"),
            std::string::npos);
  EXPECT_EQ(err.find("ok.wav dropped"), err.find("../ok.wav dropped") + 3);
  // With a length of zero, even a cue at 0 starts at the end, so a good sound still gives false.
  EXPECT_EQ(Build({Cue("ok.wav", 0)}, 0).value(), false);
}

// Times are cut down to whole frames, so 1 ms is 44 frames and 2 ms is 88. The rows use sounds of
// a few frames, which lets each expected sample be worked out by hand.
TEST_F(SfxTrackTest, MixingRules) {
  // 10 frames of a constant 10000/-10000 sound.
  std::vector<std::int16_t> tone;
  for (int i = 0; i < 10; ++i) tone.insert(tone.end(), {10000, -10000});
  Sound("tone.wav", tone);
  std::vector<std::int16_t> ramp;
  for (int i = 0; i < 4; ++i) ramp.insert(ramp.end(), {static_cast<std::int16_t>(i + 1), 0});
  Sound("ramp.wav", ramp);
  Sound("full.wav", {32767, -32768, 32767, -32768});
  Sound("odd.wav", {3, 3});
  Sound("long.wav", std::vector<std::int16_t>(200, 7));

  struct Row {
    const char* name;
    std::vector<SfxCueSpec> cues;
    std::uint64_t total_ms;
    // Only left samples are listed; ramp.wav counts 1 to 4 on the left and is silent on the right.
    std::vector<std::pair<std::size_t, std::int16_t>> frames_left;  // frame, left sample
  };
  auto cue = [](const char* file, std::uint64_t start_ms, auto&& tweak) {
    SfxCueSpec c = Cue(file, start_ms);
    tweak(c);
    return c;
  };
  auto none = [](SfxCueSpec&) {};
  // Half gain turns 3 into 1.5, rounded to 2. A looped ramp reads frame 43 as 43 mod 4 = 3, value
  // 4; a source in of 44 frames wraps to 0. Fades are limited to the sound's length: over the
  // tone's 10 frames, fade-in frame 1 is 10000 * 1/10 = 1000. Over the ramp's 4, fade-out gains
  // are 4/4, 3/4, 2/4 and 1/4, giving 1, 1.5, 1.5 and 1, rounded to 1, 2, 2, 1.
  std::vector<Row> rows = {
      {"gain above 1 acts as 1", {cue("tone.wav", 0, [](SfxCueSpec& c) { c.gain = 2.5f; })}, 1,
       {{0, 10000}, {9, 10000}, {10, 0}}},
      {"negative gain is silence", {cue("tone.wav", 0, [](SfxCueSpec& c) { c.gain = -1.0f; })}, 1,
       {{0, 0}}},
      {"half gain rounds half away", {cue("odd.wav", 0, [](SfxCueSpec& c) { c.gain = 0.5f; })}, 1,
       {{0, 2}}},
      {"overlap clips", {cue("full.wav", 0, none), cue("full.wav", 0, none)}, 1, {{0, 32767}, {1, 32767}}},
      {"loop wraps from source in",
       {cue("ramp.wav", 0, [](SfxCueSpec& c) { c.looped = true; c.duration_ms = 1; })}, 1,
       {{0, 1}, {3, 4}, {4, 1}, {43, 4}}},
      {"loop with source in",
       {cue("ramp.wav", 0, [](SfxCueSpec& c) { c.looped = true; c.duration_ms = 1; c.source_in_ms = 1; })}, 1,
       {{0, 1}, {5, 2}}},
      {"looped without duration plays once", {cue("ramp.wav", 0, [](SfxCueSpec& c) { c.looped = true; })}, 1,
       {{3, 4}, {4, 0}}},
      {"fade in: first frame silent", {cue("tone.wav", 0, [](SfxCueSpec& c) { c.fade_in_ms = 1; })}, 1,
       {{0, 0}, {1, 1000}, {9, 9000}, {10, 0}}},
      {"fade out keeps gain / fo on the last frame",
       {cue("ramp.wav", 0, [](SfxCueSpec& c) { c.fade_out_ms = 1; })}, 1, {{0, 1}, {1, 2}, {2, 2}, {3, 1}}},
      {"cue 1 ms before the end is cut at the last frame", {cue("long.wav", 1, none)}, 2,
       {{43, 0}, {44, 7}, {87, 7}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<bool> built = Build(row.cues, row.total_ms);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    // This holds for the negative gain row too: a silent cue still counts as placed and still
    // yields a track.
    ASSERT_TRUE(*built);
    const std::vector<std::int16_t> s = TrackSamples(Track());
    ASSERT_EQ(s.size(), 2 * sfx_frames(row.total_ms));
    for (auto [frame, left] : row.frames_left) {
      SCOPED_TRACE(frame);
      ASSERT_LT(2 * frame, s.size());
      EXPECT_EQ(s[2 * frame], left);
    }
  }
}

TEST_F(SfxTrackTest, PlacementRules) {
  SfxSoundCache sounds;
  // Samples are counted per channel, so 2 * 441 is 441 stereo frames.
  sounds["a.wav"] = SfxSamples(2 * 441, 1);  // 10 ms
  SfxCueSpec at_end = Cue("a.wav", 1000);
  SfxCueSpec before_end = Cue("a.wav", 999);
  SfxCueSpec past_source = Cue("a.wav", 0);
  past_source.source_in_ms = 20;
  SfxCueSpec cut = Cue("a.wav", 0);
  cut.duration_ms = 5;
  SfxCueSpec missing = Cue("b.wav", 0);
  // Three cues leave no entry: one starts at the end of the track, one starts reading at 20 ms in
  // a 10 ms sound, and one has no sound in the cache. The other two keep their order.
  const std::vector<SfxMixEntry> entries =
      sfx_mix_entries({at_end, before_end, past_source, cut, missing}, 1000, sounds);
  ASSERT_EQ(entries.size(), 2u);
  // 999 ms is 44055.9 frames, cut to 44055. Only 45 frames of track remain, yet PlayLength() is
  // still the full 441, so the mixing has to stop at the track's end. Likewise 5 ms is 220.5
  // frames, cut to 220.
  EXPECT_EQ(entries[0].start, 44055u);
  EXPECT_EQ(entries[0].PlayLength(), 441u);
  EXPECT_EQ(entries[1].PlayLength(), 220u);
  // Multiplying this by the sample rate would overflow 64 bits, so the result stays at the maximum
  // instead of wrapping to a small count.
  EXPECT_EQ(sfx_frames(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(SfxTrackTest, TooLongAndUnwritable) {
  Sound("one.wav", {1, 1});
  // This is the first millisecond that no longer fits: 1073741816 frames of 4 bytes plus 36 make
  // 4294967300, five more than the 32-bit RIFF size can hold.
  const Result<bool> long_one = Build({Cue("one.wav", 0)}, 24347887);
  ASSERT_FALSE(long_one.has_value());
  EXPECT_EQ(long_one.error().message, "the video is too long for a single sound-effect track");
  EXPECT_EQ(ReadFile(Track()), "");
  // The folder "no" is not created for the caller, so opening the track fails and the system's
  // reason ends up in the message.
  const Result<bool> nowhere =
      build_sfx_track(out_.path() / "no" / "sfx.wav", {Cue("one.wav", 0)}, library_.path(), 10);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().message,
            "failed to create the sound-effect track: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace rb
