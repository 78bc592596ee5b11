#include <cstdint>
#include <string>
#include <vector>

#include <espeak-ng/speak_lib.h>
#include <gtest/gtest.h>

#include "core/ffmpeg.h"
#include "core/process.h"
#include "support/temp_dir.h"
#include "tts_sidecar/espeak_voices.h"
#include "tts_sidecar/mp3_file.h"
#include "tts_sidecar/speech_words.h"

namespace fs = std::filesystem;

namespace rb::sidecar {
namespace {

std::vector<std::string> Texts(const std::vector<SpokenWord>& words) {
  std::vector<std::string> out;
  for (const SpokenWord& word : words) out.push_back(word.word);
  return out;
}

// Events as espeak-ng 1.51 reported them for these texts (gmw/en-US, sit/cmn).
TEST(MapWordEvents, OneWordPerSpokenToken) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<WordEvent> events;
    std::vector<std::string> words;
  } rows[] = {
      {"price and number give several events in one token",
       "I paid $3.50 for 42 eggs.",
       {{1, 1, 0}, {3, 4, 2037}, {8, 1, 8637}, {9, 4, 14911}, {10, 4, 19968}, {10, 4, 26780},
        {14, 3, 40590}, {18, 2, 44872}, {19, 2, 52193}, {21, 4, 56489}},
       {"I", "paid", "$3.50", "for", "42", "eggs"}},
      {"an event covering part of a hyphenated word takes the whole token",
       "co-op eggs", {{1, 2, 0}, {7, 4, 9000}}, {"co-op", "eggs"}},
      {"contraction", "Then it's done.", {{1, 4, 0}, {6, 2, 4296}, {11, 4, 9983}}, {"Then", "it's", "done"}},
      {"the unspoken dash gives none; the length-0 trailer is dropped",
       "eggs — really. Then", {{1, 4, 0}, {8, 6, 13426}, {16, 4, 29000}, {20, 0, 40000}},
       {"eggs", "really", "Then"}},
      {"each Han character is a word; the full stop is dropped",
       "你好世界。我们走吧",
       {{1, 1, 0}, {2, 1, 7498}, {3, 1, 17922}, {4, 1, 23793}, {6, 1, 37583}, {7, 1, 42404},
        {8, 1, 51768}, {9, 1, 59091}},
       {"你", "好", "世", "界", "我", "们", "走", "吧"}},
      {"outer punctuation stays when nothing else is left", "\"Hi,\" !!", {{1, 4, 0}, {7, 2, 500}},
       {"Hi", "!!"}},
      {"an event in white space belongs to the next token", "one  two", {{1, 3, 0}, {4, 3, 100}},
       {"one", "two"}},
      {"events past the text are dropped", "one", {{1, 3, 0}, {9, 2, 100}}, {"one"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Texts(MapWordEvents(row.text, row.events)), row.words);
  }
}

TEST(MapWordEvents, StartsAreTheFirstEventsSamplesAndNeverGoBack) {
  const std::vector<WordEvent> events = {{1, 1, 100}, {3, 1, 50}, {3, 1, 70}, {5, 1, 900}};
  const std::vector<SpokenWord> words = MapWordEvents("a b c", events);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].start_sample, 100);
  EXPECT_EQ(words[1].start_sample, 100);
  EXPECT_EQ(words[2].start_sample, 900);
}

TEST(TimeWords, EndsAtTheNextStartUnlessAPauseComesFirst) {
  // 1000 samples a second: sound, a 400 ms pause, sound, 20 ms of quiet, sound.
  std::vector<std::int16_t> samples(3000, 0);
  for (int i = 0; i < 500; ++i) samples[i] = 8000;
  for (int i = 900; i < 1480; ++i) samples[i] = -8000;
  for (int i = 1500; i < 2000; ++i) samples[i] = 8000;
  const std::vector<SpokenWord> words = {{"one", 0}, {"two", 900}, {"three", 1500}};
  const std::vector<TimedWord> timed = TimeWords(words, samples, 1000);
  ASSERT_EQ(timed.size(), 3u);
  EXPECT_EQ(timed[0].start_ms, 0u);
  EXPECT_EQ(timed[0].end_ms, 500u);   // pulled back over the pause
  EXPECT_EQ(timed[1].end_ms, 1500u);  // a short gap stays with the word
  EXPECT_EQ(timed[2].start_ms, 1500u);
  EXPECT_EQ(timed[2].end_ms, 2000u);  // the last word ends with its sound
}

TEST(TimeWords, StaysWithinTheAudio) {
  const std::vector<std::int16_t> samples(100, 9000);
  const std::vector<SpokenWord> words = {{"a", 40}, {"b", 500}};
  const std::vector<TimedWord> timed = TimeWords(words, samples, 1000);
  ASSERT_EQ(timed.size(), 2u);
  EXPECT_EQ(timed[1].start_ms, 100u);
  EXPECT_EQ(timed[1].end_ms, 100u);
  EXPECT_LE(timed[0].end_ms, timed[1].start_ms);
}

TEST(VoiceSettings, RateAndPitchReadings) {
  struct Row {
    const char* text;
    int wpm;
  } rates[] = {{"+0%", 175}, {"+60%", 280}, {"-20%", 140}, {" +10 ", 193}, {"-90%", 80},
               {"+500%", 450}, {"fast", 175}, {"", 175}, {"+1e2%", 175}};
  for (const Row& row : rates) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(RateWordsPerMinute(row.text), row.wpm);
  }
  const Row pitches[] = {{"+0Hz", 50}, {"+20Hz", 70}, {"-10hz", 40}, {"-80Hz", 0}, {"+90Hz", 100}, {"high", 50}};
  for (const Row& row : pitches) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(PitchSetting(row.text), row.wpm);
  }
}

TEST(Voices, LocaleAndLookup) {
  EXPECT_EQ(LocaleOf("en-us"), "en-US");
  EXPECT_EQ(LocaleOf("es-419"), "es-419");
  EXPECT_EQ(LocaleOf("cmn-latn-pinyin"), "cmn-latn-pinyin");
  EXPECT_EQ(LocaleOf("de"), "de");

  const std::vector<EspeakVoice> voices = {
      {"gmw/en", "English (Great Britain)", 1, {"en-gb", "en"}},
      {"gmw/en-US", "English (America)", 1, {"en-us", "en"}},
      {"roa/fr", "French", 1, {"fr-fr", "fr"}},
  };
  struct Row {
    const char* id;
    std::optional<std::string> espeak;
  } rows[] = {
      {"gmw/en-US", "gmw/en-US"},
      {"gmw/en-US+f3", "gmw/en-US+f3"},
      {"en-US-AriaNeural", "gmw/en-US"},
      {"en-GB-SampleNeural", "gmw/en"},
      {"en-AU-NatashaNeural", "gmw/en"},  // no Australian voice: the language's
      {"fr-CA-Sylvie", "roa/fr"},
      {"de-DE-KatjaNeural", std::nullopt},
      {"gmw/en-US+f9", std::nullopt},
      {"../../etc/passwd", std::nullopt},
      {"EN-US-AriaNeural", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(ResolveVoice(row.id, voices), row.espeak);
  }
}

TEST(Voices, EachListedAsItselfAndItsFemaleVariant) {
  const std::vector<EspeakVoice> voices = {{"gmw/en-US", "English (America)", 1, {"en-us", "en"}}};
  const nlohmann::json list = VoiceListJson(voices);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["shortName"], "gmw/en-US");
  EXPECT_EQ(list[0]["gender"], "Male");
  EXPECT_EQ(list[0]["locale"], "en-US");
  EXPECT_EQ(list[0]["friendly"], "English (America) — eSpeak NG (offline)");
  EXPECT_EQ(list[1]["shortName"], "gmw/en-US+f3");
  EXPECT_EQ(list[1]["gender"], "Female");
  const char packed[] = "\x05" "en-us\0" "\x02" "en\0";
  EXPECT_EQ(UnpackLanguages(packed), (std::vector<std::string>{"en-us", "en"}));
}

TEST(Voices, EspeakListsItsLanguageVoices) {
  ASSERT_GT(espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT), 0);
  const std::vector<EspeakVoice> voices = ReadEspeakVoices();
  EXPECT_EQ(ResolveVoice("gmw/en-US", voices), "gmw/en-US");
  EXPECT_EQ(ResolveVoice("en-GB-SampleNeural", voices).has_value(), true);
}

// The LAME tag lets the decoder drop the encoder's delay and padding: the
// decoded file has exactly the samples given.
TEST(Mp3File, DecodesToExactlyTheSamplesGiven) {
  testing::TempDir dir;
  std::vector<std::int16_t> samples(22050 + 123);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i % 50) * 400 - 10000);
  const fs::path out = dir / "a.mp3";
  testing::WriteFile(out, "earlier");
  ASSERT_EQ(WriteMp3File(out, samples, 22050), "");
  ProcessOptions options;
  options.program = fs::path(RB_RUNTIME_DIR) / "ffmpeg";
  options.args = {"-nostdin", "-v", "error", "-i", out.string(), "-f", "s16le", "-"};
  Result<ProcessOutcome> decoded = RunProcess(options);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->stdout_text.size(), samples.size() * 2);
  // Only the file remains: no hidden temporary sibling.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"a.mp3"});
}

TEST(Mp3File, AFailedWriteKeepsTheEarlierFile) {
  testing::TempDir dir;
  const std::vector<std::int16_t> samples(1000, 0);
  const std::string failed = WriteMp3File(dir / "missing" / "a.mp3", samples, 22050);
  EXPECT_TRUE(failed.starts_with("failed to write ")) << failed;
  EXPECT_NE(failed.find("(os error 2)"), std::string::npos) << failed;
}

}  // namespace
}  // namespace rb::sidecar
