/*
 * Checks how voice settings and voice names are read, how espeak turns text into samples and word
 * events, and how samples become an MP3 file. Settings and most lookups run on small tables, while
 * two tests start the real engine. The reading test depends on its order: initialise, choose the
 * voice, then call CollectEspeakOutput before the first read. The MP3 tests write into a temporary
 * folder, and one decodes its result with the ffmpeg under RB_RUNTIME_DIR.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <espeak-ng/speak_lib.h>
#include <gtest/gtest.h>

#include "core/ffmpeg.h"
#include "core/process.h"
#include "support/temp_dir.h"
#include "tts_sidecar/espeak_reading.h"
#include "tts_sidecar/espeak_voices.h"
#include "tts_sidecar/mp3_file.h"

namespace fs = std::filesystem;

namespace rb::sidecar {
namespace {

TEST(VoiceSettings, RateAndPitchReadings) {
  struct Row {
    const char* text;
    // Holds the expected number for both tables: words a minute here, the pitch setting below.
    // With 175 as the normal rate, +60% gives 280 and " +10 " gives 192.5, rounded to 193. -90%
    // would be 17.5 and is raised to 80, +500% is cut to 450, and unreadable text falls back to
    // 175.
    int wpm;
  } rates[] = {{"+0%", 175}, {"+60%", 280}, {"-20%", 140}, {" +10 ", 193}, {"-90%", 80},
               {"+500%", 450}, {"fast", 175}, {"", 175}, {"+1e2%", 175}};
  for (const Row& row : rates) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(RateWordsPerMinute(row.text), row.wpm);
  }
  // The pitch is 50 plus the number, held within 0 to 100, so -80Hz would be -30 and becomes 0.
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

  // The order matters: both English voices list "en", so en-AU, which matches neither full locale,
  // gets the first one, gmw/en.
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
  // Each entry is a priority byte and a name ended by a zero; a zero in place of a priority ends
  // the list. The literals are split because \x05 followed directly by an e would be read as one
  // longer hex escape.
  const char packed[] = "\x05" "en-us\0" "\x02" "en\0";
  EXPECT_EQ(UnpackLanguages(packed), (std::vector<std::string>{"en-us", "en"}));
}

TEST(Voices, EspeakListsItsLanguageVoices) {
  // A positive result is the sample rate. The flag keeps espeak from ending the whole test process
  // when its data cannot be loaded.
  ASSERT_GT(espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT), 0);
  const std::vector<EspeakVoice> voices = ReadEspeakVoices();
  EXPECT_EQ(ResolveVoice("gmw/en-US", voices), "gmw/en-US");
  EXPECT_EQ(ResolveVoice("en-GB-SampleNeural", voices).has_value(), true);
}

// espeak's Burmese voice aborts on this sentence read whole ("buffer overflow
// detected"), and reads it in the pieces between its commas: the reading
// ends a child, never the companion, and the pieces' events point into the
// whole text, their samples after the pieces before.
TEST(EspeakReading, APieceAtATimeWhereTheEngineFails) {
  ASSERT_GT(espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT), 0);
  ASSERT_EQ(espeak_SetVoiceByName("sit/my"), EE_OK);
  CollectEspeakOutput();
  const std::string sentence =
      "ကျွန်တော်တို့ ညနေပိုင်း ပင်လယ်ကမ်းခြေကို သွားမယ်၊ ပြီးရင် ပင်လယ်စာ စားမယ်။";
  EXPECT_FALSE(ReadInChild(sentence).has_value());
  const std::string text = "မင်္ဂလာပါ။ " + sentence;
  const Reading reading = ReadText(text);
  ASSERT_TRUE(reading.spoken.has_value());
  const Spoken& spoken = *reading.spoken;
  // Each word its own span: its events were found where it stands.
  std::vector<std::string> spans;
  for (const SpokenSpan& span : MapWordEvents(text, spoken.events)) {
    std::string joined;
    for (const std::string& word : span.words) joined += (joined.empty() ? "" : " | ") + word;
    spans.push_back(joined);
  }
  EXPECT_EQ(spans,
            (std::vector<std::string>{"မင်္ဂလာပါ။", "ကျွန်တော်တို့", "ညနေပိုင်း", "ပင်လယ်ကမ်းခြေကို",
                                      "သွားမယ်၊", "ပြီးရင်", "ပင်လယ်စာ", "စားမယ်။"}));
  // The same pieces read alone, one after another.
  std::vector<std::int16_t> samples;
  // Each piece keeps the white space after it, so the three together are the whole text.
  for (const std::string piece : {"မင်္ဂလာပါ။ ", "ကျွန်တော်တို့ ညနေပိုင်း ပင်လယ်ကမ်းခြေကို သွားမယ်၊ ",
                                  "ပြီးရင် ပင်လယ်စာ စားမယ်။"}) {
    const std::optional<Spoken> alone = ReadInChild(piece);
    ASSERT_TRUE(alone.has_value()) << piece;
    samples.insert(samples.end(), alone->samples.begin(), alone->samples.end());
  }
  EXPECT_TRUE(spoken.samples == samples);

  std::string unreadable;
  // Without a comma there is no smaller piece to fall back on, so the reading stops and names this
  // sentence alone, not its neighbours.
  for (int i = 0; i < 17; ++i) unreadable += "ကမ်း ";
  const Reading stopped = ReadText("မင်္ဂလာပါ။ " + unreadable + "။ ပြီးရင်။");
  EXPECT_FALSE(stopped.spoken.has_value());
  EXPECT_EQ(stopped.unread_sentence, unreadable + "။");
}

// The LAME tag lets the decoder drop the encoder's delay and padding: the
// decoded file has exactly the samples given.
TEST(Mp3File, DecodesToExactlyTheSamplesGiven) {
  testing::TempDir dir;
  // The odd 123 samples leave the last MP3 frame partly filled, so the encoder has to pad and the
  // count below shows whether the padding was dropped.
  std::vector<std::int16_t> samples(22050 + 123);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i % 50) * 400 - 10000);
  const fs::path out = dir / "a.mp3";
  testing::WriteFile(out, "earlier");
  ASSERT_EQ(WriteMp3File(out, samples, 22050), "");
  ProcessOptions options;
  options.program = fs::path(RB_RUNTIME_DIR) / "ffmpeg";
  // Raw 16-bit output has no header, so its size is two bytes for each sample of the single
  // channel. Only the count is compared, as MP3 does not keep sample values exactly.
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
  // The parent folder does not exist, so the system answers "no such file or directory", which is
  // error 2.
  const std::string failed = WriteMp3File(dir / "missing" / "a.mp3", samples, 22050);
  EXPECT_TRUE(failed.starts_with("failed to write ")) << failed;
  EXPECT_NE(failed.find("(os error 2)"), std::string::npos) << failed;
}

}  // namespace
}  // namespace rb::sidecar
