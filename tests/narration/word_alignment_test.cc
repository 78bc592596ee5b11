#include "narration/word_alignment.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/util.h"
#include "support/spoken_narration.h"

namespace rb {
namespace {

struct Timed {
  std::string word;
  std::uint64_t start;
  std::uint64_t end;
  bool operator==(const Timed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Timed& t) {
  return out << t.word << " " << t.start << "-" << t.end;
}

std::vector<WordTiming> Aligned(const std::string& narration,
                                const std::vector<WordTiming>& transcript,
                                const Voice& voice = {}) {
  return snap_words(narration_words(narration), transcript, voice);
}

std::vector<Timed> Snap(const std::string& narration, const std::vector<Timed>& transcript,
                        const Voice& voice = {}) {
  std::vector<WordTiming> heard;
  for (const Timed& t : transcript) heard.push_back(WordTiming{t.word, t.start, t.end});
  std::vector<Timed> out;
  for (const WordTiming& w : Aligned(narration, heard, voice)) {
    out.push_back({w.word, w.start_ms, w.end_ms});
  }
  return out;
}

// Recordings whose voice cannot be told, timed by their transcript alone:
// one that could not be measured, and one of an hour in which no sound is
// found. Every answer below holds for both.
struct Recording {
  const char* name;
  Voice voice;
};
constexpr std::uint64_t kHourMs = 3600000;
const Recording kWithoutAVoice[] = {
    {"unmeasured", {}},
    {"no sound", {kHourMs, {{0, kHourMs}}}},
};

// A narration, the transcript of its recording, and the timings wanted.
struct SnapRow {
  const char* name;
  std::string narration;
  std::vector<Timed> transcript;
  std::vector<Timed> want;
};

TEST(WordKey, LettersAndNumbersLowerCasedOneByOne) {
  struct Row {
    const char* name;
    std::string word;
    std::string key;
  };
  const Row rows[] = {
      {"apostrophe", "Don't", "dont"},
      {"hyphen", "New-York", "newyork"},
      {"dash alone", "\u2014", ""},
      {"punctuation and digits", "\u00abR2-D2!\u00bb", "r2d2"},
      {"final sigma not applied", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3"},
      {"devanagari vowel sign kept", "\u0915\u093f\u0924\u093e\u092c",
       "\u0915\u093f\u0924\u093e\u092c"},
      {"full mapping", "\u0130", "i\u0307"},
      {"other numbers", "\u00bd\u2167", "\u00bd\u2177"},
      // Forms a transcript writes for the same speech meet.
      {"full-width letters and digits", "\uFF27\uFF30\uFF34\uFF0D\uFF14\uFF4F", "gpt4o"},
      {"half-width kana, a voiced one joined", "\uFF76\uFF9E\uFF7D", "\u30AC\u30B9"},
      {"traditional han", "\u9019\u500B\u57CE\u5E02", "\u8FD9\u4E2A\u57CE\u5E02"},
      {"simplified han as it is", "\u8FD9\u4E2A\u57CE\u5E02", "\u8FD9\u4E2A\u57CE\u5E02"},
      {"traditional han beside latin", "iPhone\u8207\u6211", "iphone\u4E0E\u6211"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(word_key(row.word), row.key);
  }
  EXPECT_EQ(narration_word("New-York").weight, 7u);
  EXPECT_EQ(narration_word("\u2014").weight, 1u);
  EXPECT_EQ(narration_word("\u0130").weight, 2u);
}

TEST(SnapWords, Rules) {
  const SnapRow rows[] = {
      {"direct matches keep the narration's form",
       "Hello, world!",
       {{"hello", 0, 500}, {"world", 600, 1000}},
       {{"Hello,", 0, 500}, {"world!", 600, 1000}}},
      {"a no-break space stays inside its word",
       "Il ne faut pas\u00a0: non",
       {{"il", 0, 100},
        {"ne", 100, 200},
        {"faut", 200, 400},
        {"pas", 400, 600},
        {"non", 900, 1200}},
       {{"Il", 0, 100},
        {"ne", 100, 200},
        {"faut", 200, 400},
        {"pas\u00a0:", 400, 600},
        {"non", 900, 1200}}},
      {"two narration words share one transcript word",
       "New York",
       {{"New-York", 1000, 1700}},
       {{"New", 1000, 1300}, {"York", 1300, 1700}}},
      {"a short shared word is stretched by the tidy pass",
       "New York",
       {{"New-York", 1000, 1020}},
       {{"New", 1000, 1040}, {"York", 1040, 1080}}},
      {"one narration word spans transcript words",
       "cannot",
       {{"can", 2000, 2200}, {"not", 2200, 2500}},
       {{"cannot", 2000, 2500}}},
      {"an unmatched word takes the whole gap",
       "one two three",
       {{"one", 0, 1000}, {"three", 2000, 2500}},
       {{"one", 0, 1000}, {"two", 1000, 2000}, {"three", 2000, 2500}}},
      {"unmatched words share the gap by weight",
       "one a bcd three",
       {{"one", 0, 1000}, {"three", 2000, 2500}},
       {{"one", 0, 1000}, {"a", 1000, 1250}, {"bcd", 1250, 2000}, {"three", 2000, 2500}}},
      {"a dash is never matched and weighs 1",
       "one \u2014 bcd three",
       {{"one", 0, 1000}, {"bcd", 1100, 1500}, {"three", 2000, 2500}},
       {{"one", 0, 1000}, {"\u2014", 1000, 1100}, {"bcd", 1100, 1500}, {"three", 2000, 2500}}},
      {"of a stuttered word, the saying beside the next word counts",
       "the cat",
       {{"the", 0, 100}, {"the", 100, 200}, {"cat", 300, 600}},
       {{"the", 100, 200}, {"cat", 300, 600}}},
      {"unspoken narration words are jumped over and filled",
       "we x y go",
       {{"we", 0, 400}, {"go", 1000, 1400}},
       {{"we", 0, 400}, {"x", 400, 700}, {"y", 700, 1000}, {"go", 1000, 1400}}},
      {"empty transcript spreads over 350 ms a word",
       "a bb",
       {},
       {{"a", 0, 233}, {"bb", 233, 699}}},
      {"every word at least 40 ms, none before the last ends",
       "a b",
       {{"a", 100, 100}, {"b", 50, 60}},
       {{"a", 100, 140}, {"b", 140, 180}}},
      // The a's of "alpha" heard in "gamma" are letters met by chance.
      {"a word heard as another fills the gap to the next heard",
       "alpha beta",
       {{"gamma", 0, 300}, {"beta", 400, 800}},
       {{"alpha", 0, 400}, {"beta", 400, 800}}},
      {"a word with nothing alike fills the gap to the next heard",
       "alpha beta",
       {{"bingo", 0, 300}, {"beta", 400, 800}},
       {{"alpha", 0, 400}, {"beta", 400, 800}}},
  };
  for (const Recording& recording : kWithoutAVoice) {
    SCOPED_TRACE(recording.name);
    for (const SnapRow& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(Snap(row.narration, row.transcript, recording.voice), row.want);
    }
  }
}

// Narrations in scripts that part their words with spaces: each white-space
// run is one word. Where the transcript agrees word for word, holds words
// whole in one entry or a word whole in several, the answers are those
// words matched a few at a time gave, byte for byte. Where it does not
// ("2024" heard as "twenty twenty-four"), the words after keep the times
// they were heard at: "cannot" those of "can not", and "2024" the time from
// "in" to them.
TEST(SnapWords, SpacedScriptsKeepTheirAnswers) {
  const SnapRow rows[] = {
      {"english",
       "Well, I didn't expect that \u2014 did you? New York's prices rose 3.5% in 2024, cannot you "
       "see?",
       {{"well", 0, 300},
        {"i", 350, 420},
        {"didnt", 420, 700},
        {"expect", 700, 1100},
        {"that", 1100, 1400},
        {"did", 1900, 2100},
        {"you", 2100, 2400},
        {"new-yorks", 2900, 3600},
        {"prices", 3600, 4000},
        {"rose", 4000, 4300},
        {"3.5%", 4300, 5100},
        {"in", 5100, 5200},
        {"twenty", 5200, 5500},
        {"twenty-four", 5500, 6000},
        {"can", 6200, 6400},
        {"not", 6400, 6600},
        {"you", 6600, 6800},
        {"see", 6800, 7200}},
       {{"Well,", 0, 300},
        {"I", 350, 420},
        {"didn't", 420, 700},
        {"expect", 700, 1100},
        {"that", 1100, 1400},
        {"\u2014", 1400, 1900},
        {"did", 1900, 2100},
        {"you?", 2100, 2400},
        {"New", 2900, 3162},
        {"York's", 3162, 3599},
        {"prices", 3600, 4000},
        {"rose", 4000, 4300},
        {"3.5%", 4300, 5100},
        {"in", 5100, 5200},
        {"2024,", 5200, 6200},
        {"cannot", 6200, 6600},
        {"you", 6600, 6800},
        {"see?", 6800, 7200}}},
      {"french",
       "Il ne faut pas\u00a0: \u00ab\u00a0jamais\u00a0\u00bb\u202f! C'est l'\u00e9t\u00e9, "
       "n'est-ce pas\u00a0? Oui.",
       {{"Il", 0, 150},
        {"ne", 150, 260},
        {"faut", 260, 500},
        {"pas", 500, 800},
        {"jamais", 1000, 1500},
        {"c'est", 2000, 2200},
        {"l'\u00e9t\u00e9", 2200, 2700},
        {"n'est", 2900, 3100},
        {"ce", 3100, 3200},
        {"pas", 3200, 3500},
        {"oui", 4000, 4300}},
       {{"Il", 0, 150},
        {"ne", 150, 260},
        {"faut", 260, 500},
        {"pas\u00A0:", 500, 800},
        {"\u00AB\u00A0jamais\u00A0\u00BB\u202F!", 1000, 1500},
        {"C'est", 2000, 2200},
        {"l'\u00E9t\u00E9,", 2200, 2700},
        {"n'est-ce", 2900, 3200},
        {"pas\u00A0?", 3200, 3500},
        {"Oui.", 4000, 4300}}},
      {"arabic",
       "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645. "
       "\u0643\u064a\u0641 \u062d\u0627\u0644\u0643 \u0627\u0644\u064a\u0648\u0645\u061f "
       "\u0623\u0646\u0627 \u0628\u062e\u064a\u0631\u060c \u0634\u0643\u0631\u0627.",
       {{"\u0645\u0631\u062d\u0628\u0627", 0, 600},
        {"\u0628\u0627\u0644\u0639\u0627\u0644\u0645", 600, 1300},
        {"\u0643\u064a\u0641", 1800, 2100},
        {"\u0627\u0644\u064a\u0648\u0645", 2600, 3100},
        {"\u0623\u0646\u0627", 3500, 3800},
        {"\u0628\u062e\u064a\u0631", 3800, 4200},
        {"\u0628\u062e\u064a\u0631", 4200, 4300},
        {"\u0634\u0643\u0631\u0627", 4400, 5000}},
       {{"\u0645\u0631\u062D\u0628\u0627", 0, 600},
        {"\u0628\u0627\u0644\u0639\u0627\u0644\u0645.", 600, 1300},
        {"\u0643\u064A\u0641", 1800, 2100},
        {"\u062D\u0627\u0644\u0643", 2100, 2600},
        {"\u0627\u0644\u064A\u0648\u0645\u061F", 2600, 3100},
        {"\u0623\u0646\u0627", 3500, 3800},
        {"\u0628\u062E\u064A\u0631\u060C", 3800, 4200},
        {"\u0634\u0643\u0631\u0627.", 4400, 5000}}},
      {"thai",
       "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e04\u0e23\u0e31\u0e1a "
       "\u0e27\u0e31\u0e19\u0e19\u0e35\u0e49\u0e2d\u0e32\u0e01\u0e32\u0e28\u0e14\u0e35\u0e21\u0e32"
       "\u0e01",
       {{"\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35", 0, 500},
        {"\u0e04\u0e23\u0e31\u0e1a", 500, 800},
        {"\u0e27\u0e31\u0e19\u0e19\u0e35\u0e49", 1000, 1400},
        {"\u0e2d\u0e32\u0e01\u0e32\u0e28", 1400, 1800},
        {"\u0e14\u0e35", 1800, 2000},
        {"\u0e21\u0e32\u0e01", 2000, 2400}},
       {{"\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35\u0E04\u0E23\u0E31\u0E1A", 0, 800},
        {"\u0E27\u0E31\u0E19\u0E19\u0E35\u0E49\u0E2D\u0E32\u0E01\u0E32\u0E28\u0E14\u0E35\u0E21"
         "\u0E32\u0E01",
         1000, 2400}}},
      {"korean",
       "\uc624\ub298\uc740 \ub0a0\uc528\uac00 \uc88b\ub124\uc694. \uc0b0\ucc45 \uac08\uae4c\uc694?",
       {{"\uc624\ub298\uc740", 0, 500},
        {"\ub0a0\uc528\uac00", 500, 1000},
        {"\uc88b\ub124\uc694", 1000, 1600},
        {"\uc0b0\ucc45", 2000, 2400},
        {"\uac08\uae4c\uc694", 2400, 3000}},
       {{"\uC624\uB298\uC740", 0, 500},
        {"\uB0A0\uC528\uAC00", 500, 1000},
        {"\uC88B\uB124\uC694.", 1000, 1600},
        {"\uC0B0\uCC45", 2000, 2400},
        {"\uAC08\uAE4C\uC694?", 2400, 3000}}},
  };
  for (const Recording& recording : kWithoutAVoice) {
    SCOPED_TRACE(recording.name);
    for (const SnapRow& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(Snap(row.narration, row.transcript, recording.voice), row.want);
    }
  }
}

// One transcript entry per character, as services answer Chinese and
// Japanese: character k from 250k ms to 250k + 200 ms. Punctuation gets no
// entry.
std::vector<Timed> PerCharacter(std::string_view narration) {
  std::vector<Timed> heard;
  for (std::size_t i = 0; i < narration.size();) {
    const std::size_t at = i;
    const char32_t c = NextChar(narration, i);
    if (!IsUnicodeAlphanumeric(c)) continue;
    const std::uint64_t k = heard.size();
    heard.push_back({std::string(narration.substr(at, i - at)), 250 * k, 250 * k + 200});
  }
  return heard;
}

constexpr const char* kChinese =
    "\u4ECA\u5929\u5929\u6C14\u5F88\u597D\u3002\u6211\u4EEC\u53BB\u516C\u56ED\u6563\u6B65\u5427"
    "\u3002\n"
    "\u7136\u540E\u53BB\u559D\u5496\u5561\u3002";

// Han and Kana are cut into the words their readers see, each with its
// punctuation and opening marks, and timed from the transcript's characters
// (the start of its first, the end of its last), or with the transcript's
// own times where keys meet.
TEST(SnapWords, HanAndKanaWordByWord) {
  const SnapRow rows[] = {
      {"chinese against one entry per character",
       kChinese,
       PerCharacter(kChinese),
       {{"\u4ECA\u5929", 0, 450},
        {"\u5929\u6C14", 500, 950},
        {"\u5F88\u597D\u3002", 1000, 1450},
        {"\u6211\u4EEC", 1500, 1950},
        {"\u53BB", 2000, 2200},
        {"\u516C\u56ED", 2250, 2700},
        {"\u6563\u6B65", 2750, 3200},
        {"\u5427\u3002", 3250, 3450},
        {"\u7136\u540E", 3500, 3950},
        {"\u53BB", 4000, 4200},
        {"\u559D", 4250, 4450},
        {"\u5496\u5561\u3002", 4500, 4950}}},
      {"chinese against two-character words",
       kChinese,
       {{"\u4ECA\u5929", 0, 450},
        {"\u5929\u6C14", 500, 950},
        {"\u5F88\u597D", 1000, 1450},
        {"\u6211\u4EEC", 1500, 1950},
        {"\u53BB\u516C", 2000, 2450},
        {"\u56ED\u6563", 2500, 2950},
        {"\u6B65\u5427", 3000, 3450},
        {"\u7136\u540E", 3500, 3950},
        {"\u53BB\u559D", 4000, 4450},
        {"\u5496\u5561", 4500, 4950}},
       {{"\u4ECA\u5929", 0, 450},
        {"\u5929\u6C14", 500, 950},
        {"\u5F88\u597D\u3002", 1000, 1450},
        {"\u6211\u4EEC", 1500, 1950},
        {"\u53BB", 2000, 2225},
        {"\u516C\u56ED", 2225, 2725},
        {"\u6563\u6B65", 2725, 3225},
        {"\u5427\u3002", 3225, 3450},
        {"\u7136\u540E", 3500, 3950},
        {"\u53BB", 4000, 4225},
        {"\u559D", 4225, 4450},
        {"\u5496\u5561\u3002", 4500, 4950}}},
      {"japanese: the corner brackets with the first and the last phrase",
       "\u300C\u6771\u4EAC\u99C5\u306E\u8FD1\u304F\u306B\u3042\u308B\u30AB\u30D5\u30A7\u3067\u3001"
       "\u53CB\u4EBA\u3068\u8A71\u3057\u307E\u3057\u305F\u3002\u300D",
       PerCharacter("\u300C\u6771\u4EAC\u99C5\u306E\u8FD1\u304F\u306B\u3042\u308B\u30AB\u30D5\u30A7"
                    "\u3067\u3001\u53CB\u4EBA\u3068\u8A71\u3057\u307E\u3057\u305F\u3002\u300D"),
       {{"「東京", 0, 450},
        {"駅の", 500, 950},
        {"近くに", 1000, 1700},
        {"ある", 1750, 2200},
        {"カフェで、", 2250, 3200},
        {"友人と", 3250, 3950},
        {"話しました。」", 4000, 5200}}},
      // Captions join the words of Han without spaces, but put one beside a
      // Latin letter: "GPT-" and "4o" would show as "GPT- 4o".
      {"a latin name inside chinese stays whole",
       "\u8FD9\u662FGPT-4o\u6A21\u578B\u3002",
       PerCharacter("\u8FD9\u662FGPT-4o\u6A21\u578B\u3002"),
       {{"\u8FD9", 0, 200}, {"\u662FGPT-4o\u6A21\u578B\u3002", 250, 2200}}},
  };
  for (const Recording& recording : kWithoutAVoice) {
    SCOPED_TRACE(recording.name);
    for (const SnapRow& row : rows) {
      SCOPED_TRACE(row.name);
      const std::vector<Timed> got = Snap(row.narration, row.transcript, recording.voice);
      EXPECT_EQ(got, row.want);
      std::string joined;
      for (const Timed& word : got) joined += word.word;
      std::string written;
      for (std::string_view run : split_written_words(row.narration)) written += run;
      EXPECT_EQ(joined, written);
    }
  }
}

// A transcript written in other characters than the narration (Traditional
// forms for a Simplified text, digits for Han numerals): every narration word
// is answered, in order, none later than the recording's last word.
TEST(SnapWords, OtherCharactersLoseNoWord) {
  const std::string narration =
      std::string(kChinese) + "\u4E09\u70B9\u534A\u56DE\u5BB6\u3002";  // 三点半回家。
  const std::string traditional =
      "\u4ECA\u5929\u5929\u6C23\u5F88\u597D\u6211\u5011\u53BB\u516C\u5712\u6563\u6B65\u5427"
      "\u7136\u5F8C\u53BB\u559D\u5496\u5561"
      "3:30\u56DE\u5BB6";
  const struct {
    const char* name;
    std::vector<Timed> transcript;
  } rows[] = {
      {"one entry per character", PerCharacter(traditional)},
      {"words",
       {{"\u4ECA\u5929", 0, 450},
        {"\u5929\u6C23", 500, 950},
        {"\u5F88\u597D", 1000, 1450},
        {"\u6211\u5011", 1500, 1950},
        {"\u53BB", 2000, 2200},
        {"\u516C\u5712", 2250, 2700},
        {"\u6563\u6B65\u5427", 2750, 3450},
        {"\u7136\u5F8C", 3500, 3950},
        {"\u53BB\u559D", 4000, 4450},
        {"\u5496\u5561", 4500, 4950},
        {"3:30", 5200, 5800},
        {"\u56DE\u5BB6", 5900, 6300}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<Timed> got = Snap(narration, row.transcript);
    ASSERT_EQ(got.size(), narration_words(narration).size());
    std::string joined;
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(got[i].word);
      joined += got[i].word;
      EXPECT_GE(got[i].end, got[i].start + 40);
      if (i > 0) {
        EXPECT_GE(got[i].start, got[i - 1].end);
      }
      EXPECT_LE(got[i].end, row.transcript.back().end);
    }
    EXPECT_EQ(joined, std::string(kChinese).erase(std::string(kChinese).find('\n'), 1) +
                          "\u4E09\u70B9\u534A\u56DE\u5BB6\u3002");
  }
}

// A per-character transcript of `heard` at `step_ms` a character, each
// entry lasting 80% of it.
std::vector<Timed> PerCharacterAt(std::string_view heard, std::uint64_t step_ms) {
  std::vector<Timed> out = PerCharacter(heard);
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = {out[k].word, step_ms * k, step_ms * k + step_ms * 4 / 5};
  return out;
}

// A Simplified narration against a transcript in Traditional forms, one
// entry per character at 6.7 characters a second: each word takes its own
// characters' times, as the same characters would give.
TEST(SnapWords, TraditionalFormsMeetSimplifiedOnes) {
  const std::string simplified =
      "\u8FD9\u4E2A\u57CE\u5E02\u7684\u7ECF\u6D4E\u53D1\u5C55\u5F88\u5FEB\uFF0C\u8BB8\u591A"
      "\u5E74\u8F7B\u4EBA\u6765\u8FD9\u91CC\u5DE5\u4F5C\u3002";  // 这个城市的经济发展很快，许多年轻人来这里工作。
  const std::string traditional =
      "\u9019\u500B\u57CE\u5E02\u7684\u7D93\u6FDF\u767C\u5C55\u5F88\u5FEB\uFF0C\u8A31\u591A"
      "\u5E74\u8F15\u4EBA\u4F86\u9019\u88E1\u5DE5\u4F5C\u3002";  // 這個城市的經濟發展很快，許多年輕人來這裡工作。
  const std::string full_width =
      "\u6211\u7528\uFF27\uFF30\uFF34\u5199\u7684\u3002";  // 我用ＧＰＴ写的。
  const struct {
    const char* name;
    std::string narration;
    std::string heard;
  } rows[] = {
      {"traditional for simplified", simplified, traditional},
      {"simplified for traditional", traditional, simplified},
      {"full-width letters for ascii ones", "\u6211\u7528 GPT \u5199\u7684\u3002", full_width},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Snap(row.narration, PerCharacterAt(row.heard, 150)),
              Snap(row.narration, PerCharacterAt(row.narration, 150)));
  }
}

// The words after the last one the transcript times end with the
// transcript, however many words a run of Chinese or Japanese is cut into.
TEST(SnapWords, NoWordOutlastsTheRecording) {
  std::string heard = kChinese;
  heard.replace(heard.find("\u5561"), 3, "\u975E");  // 咖啡 heard as 咖非
  const struct {
    const char* name;
    std::string narration;
    std::vector<Timed> transcript;
  } rows[] = {
      {"the last word misheard", kChinese, PerCharacterAt(heard, 150)},
      // Recognisers write Japanese words in kana for kanji, and numbers in
      // digits: those words find no partner.
      {"japanese in other forms",
       "\u79C1\u9054\u306F\u6BCE\u671D\u4E03\u6642\u306B\u8D77\u304D\u3066\u3001\u99C5\u524D\u306E"
       "\u55AB\u8336\u5E97\u3067\u30B3\u30FC\u30D2\u30FC\u3092\u98F2\u307F\u307E\u3059\u3002"
       "\u4ED5\u4E8B\u304C\u7D42\u308F\u3063\u305F\u3089\u3001\u53CB\u9054\u3068\u4E00\u7DD2"
       "\u306B\u6669\u5FA1\u98EF\u3092\u98DF\u3079\u308B\u4E8B\u304C\u591A\u3044\u3067\u3059\u3002",
       PerCharacterAt(
           "\u308F\u305F\u3057\u305F\u3061\u306F\u6BCE\u671D7\u6642\u306B\u304A\u304D\u3066\u3001"
           "\u99C5\u524D\u306E\u304D\u3063\u3055\u5E97\u3067\u30B3\u30FC\u30D2\u30FC\u3092\u306E"
           "\u307F\u307E\u3059\u3002\u3057\u3054\u3068\u304C\u304A\u308F\u3063\u305F\u3089\u3001"
           "\u3068\u3082\u3060\u3061\u3068\u3044\u3063\u3057\u3087\u306B\u6669\u3054\u306F\u3093"
           "\u3092\u98DF\u3079\u308B\u3053\u3068\u304C\u591A\u3044\u3067\u3059\u3002",
           150)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<Timed> got = Snap(row.narration, row.transcript);
    ASSERT_EQ(got.size(), narration_words(row.narration).size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(got[i].word);
      EXPECT_GE(got[i].end, got[i].start + 40);
      if (i > 0) {
        EXPECT_GE(got[i].start, got[i - 1].end);
      }
      EXPECT_LE(got[i].end, row.transcript.back().end);
    }
    EXPECT_EQ(got.back().end, row.transcript.back().end);
  }
  // The misheard word starts with the character heard right and ends with
  // the recording.
  const std::vector<Timed> got = Snap(kChinese, rows[0].transcript);
  EXPECT_EQ(got.back(), (Timed{"\u5496\u5561\u3002", 2700, 2970}));
}

// Each word of `narration` from the start of the entry of its first
// character to the end of the entry of its last, in a transcript of one
// entry a character as PerCharacterAt makes it.
std::vector<Timed> AtTheirCharacters(const std::string& narration, std::uint64_t step_ms) {
  std::vector<Timed> out;
  std::uint64_t first = 0;
  for (const NarrationWord& word : narration_words(narration)) {
    const std::uint64_t last = first + word.weight - 1;
    out.push_back({word.text, step_ms * first, step_ms * last + step_ms * 4 / 5});
    first = last + 1;
  }
  return out;
}

// Chinese and Japanese are matched character by character, whatever the
// number of entries a word spans or of words an entry spans: every word
// runs from its first character's time to its last's.
TEST(AlignWords, UnspacedWordsTakeTheirCharactersTimes) {
  const std::string japanese = "インターネットで新しいスマートフォンを注文しました。";
  const std::vector<Timed> got = Snap(japanese, PerCharacterAt(japanese, 200));
  EXPECT_EQ(got, AtTheirCharacters(japanese, 200));
  EXPECT_EQ(got.back().word, "注文しました。");

  const std::string chinese = "2023年我们在北京住了三个星期。";
  EXPECT_EQ(Snap(chinese, PerCharacterAt(chinese, 200)), AtTheirCharacters(chinese, 200));
  // Entries over several words share their time among their characters.
  EXPECT_EQ(Snap(chinese, {{"2023年", 0, 1000},
                           {"我们在", 1000, 1600},
                           {"北京", 1600, 2000},
                           {"住了", 2000, 2400},
                           {"三个", 2400, 2800},
                           {"星期", 2800, 3200}}),
            (std::vector<Timed>{{"2023年", 0, 1000},
                                {"我们", 1000, 1400},
                                {"在", 1400, 1600},
                                {"北京", 1600, 2000},
                                {"住", 2000, 2200},
                                {"了三", 2200, 2600},
                                {"个", 2600, 2800},
                                {"星期。", 2800, 3200}}));
}

// A misheard, missing or added character moves no word but its own: the
// words after it keep their characters' times, counted in the transcript as
// it is.
TEST(AlignWords, AWrongCharacterMovesOnlyItsWord) {
  const std::string chinese =
      "2023年我们在北京住了三个星期。";  // 2023年 我们 在 北京 住 了三 个 星期。
  const std::vector<Timed> want = AtTheirCharacters(chinese, 200);
  const struct {
    const char* name;
    std::string heard;
    std::size_t wrong;  // the word that holds the wrong character
    int shift;          // entries the words after it are moved by
  } rows[] = {
      {"misheard", "2023年我们在北京住了三各星期", 6, 0},
      {"misheard, first in its word", "2023年我们在北京住了山个星期", 5, 0},
      {"a digit misheard", "2028年我们在北京住了三个星期", 0, 0},
      {"left out", "2023年我们在北京住三个星期", 5, -1},
      {"added", "2023年我们在在北京住了三个星期", 2, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<Timed> got = Snap(chinese, PerCharacterAt(row.heard, 200));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (i == row.wrong) continue;
      const std::int64_t moved = i > row.wrong ? row.shift * 200 : 0;
      EXPECT_EQ(got[i], (Timed{want[i].word, want[i].start + moved, want[i].end + moved}));
    }
  }
}

// A paragraph of four Japanese sentences with long Katakana words, about
// 40 s at 300 ms a character, heard with a few characters wrong, missing or
// added: no word is more than one entry from its characters' times.
TEST(AlignWords, AJapaneseParagraph) {
  const std::string paragraph =
      "昨日、私はインターネットで新しいスマートフォンを注文しました。"
      "駅前のショッピングセンターはとても混んでいましたが、サンドイッチとコーヒーを買いました。"
      "来週はニューヨークのコンベンションセンターでプレゼンテーションをします。"
      "それから、友達とレストランでディナーを楽しむつもりです。";
  const std::vector<Timed> want = AtTheirCharacters(paragraph, 300);
  ASSERT_GT(want.back().end, 38000u);
  std::string heard = paragraph;
  heard.replace(heard.find("注文"), std::string("注文").size(), "中文");  // misheard
  heard.erase(heard.find("とても"), std::string("と").size());            // left out
  heard.insert(heard.find("プレゼン"), "ー");                             // added
  heard.replace(heard.find("ニューヨーク"), std::string("ニューヨーク").size(),
                "NY");  // other letters
  // The characters after a change sit that many entries away; the
  // transcript's own entries are what the words should take.
  const std::vector<Timed> got = Snap(paragraph, PerCharacterAt(heard, 300));
  ASSERT_EQ(got.size(), want.size());
  const std::vector<Timed> exact = Snap(paragraph, PerCharacterAt(paragraph, 300));
  EXPECT_EQ(exact, want);
  // The entries each word's characters are moved by in `heard`: a word
  // that holds a change starts as the words before it and ends as those
  // after it.
  std::int64_t shift = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].word);
    const std::int64_t shift_before = shift;
    if (got[i].word.find("とても") != std::string::npos) shift -= 1;
    if (got[i].word.find("プレゼン") != std::string::npos) shift += 1;
    if (got[i].word.find("ニューヨーク") != std::string::npos) shift -= 4;
    const auto near = [&](std::uint64_t time, std::uint64_t expected, std::int64_t moved) {
      const auto at = static_cast<std::int64_t>(expected) + moved * 300;
      EXPECT_LE(std::abs(static_cast<std::int64_t>(time) - at), 300) << time << " against " << at;
    };
    near(got[i].start, want[i].start, shift_before);
    near(got[i].end, want[i].end, shift);
    if (i > 0) {
      EXPECT_GE(got[i].start, got[i - 1].end);
    }
  }
}

TEST(SnapWords, TailOf350PerWord) {
  // Ten narration words, only the first three spoken: the other seven share
  // 1,200 .. 3,500 (350 x 10).
  const std::vector<Timed> got =
      Snap("a b c d e f g h i j", {{"a", 0, 400}, {"b", 400, 800}, {"c", 800, 1200}});
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[3].start, 1200u);
  EXPECT_EQ(got[9].end, 1200u + 7 * (2300 / 7));  // shares rounded down, within 3,500
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_GE(got[i].start, got[i - 1].end);
    EXPECT_GE(got[i].end, got[i].start + 40);
  }
  EXPECT_TRUE(Snap("", {{"a", 0, 1}}).empty());
  // 350 ms a white-space run: a run of Chinese cut into words counts once.
  const std::vector<Timed> unheard = Snap(std::string(kChinese) + " a", {});
  ASSERT_EQ(unheard.size(), 13u);
  EXPECT_EQ(unheard.back().end, 1050u);
}

// The share of words within `near_ms` of when they were said, and the
// farthest.
struct Closeness {
  double within = 0;
  std::uint64_t worst = 0;
};

Closeness CloseTo(const testing::SpokenNarration& spoken, const std::vector<WordTiming>& answer,
                  std::uint64_t near_ms) {
  const std::vector<std::uint64_t> distances = testing::DistancesFromSaid(spoken.said, answer);
  Closeness out;
  for (const std::uint64_t d : distances) {
    out.within += d <= near_ms ? 1 : 0;
    out.worst = std::max(out.worst, d);
  }
  out.within /= static_cast<double>(distances.size());
  return out;
}

// A word the transcript leaves out, said again five words later: the later
// one is where the service heard it, and no other word moves.
TEST(SnapWords, AWordLeftOutAndSaidAgainLater) {
  testing::SpokenNarration spoken = testing::SpeakEnglish(1000, 11, {});
  std::vector<std::string> written;
  for (std::string_view run : split_written_words(spoken.narration)) written.emplace_back(run);
  for (const std::size_t at : {500, 505}) {
    written[at] = "you";
    spoken.said[at].word = "you";
    spoken.transcript[at].word = "you";
  }
  spoken.narration.clear();
  for (const std::string& word : written)
    spoken.narration += (spoken.narration.empty() ? "" : " ") + word;
  spoken.transcript.erase(spoken.transcript.begin() + 500);
  const std::vector<WordTiming> got = Aligned(spoken.narration, spoken.transcript);
  ASSERT_EQ(got.size(), 1000u);
  const std::vector<std::uint64_t> distances = testing::DistancesFromSaid(spoken.said, got);
  for (std::size_t w = 0; w < distances.size(); ++w) {
    SCOPED_TRACE(w);
    EXPECT_LE(distances[w], 400u);
    if (w != 500) {
      EXPECT_EQ(distances[w], 0u);
    }
  }
}

// Long English narrations heard with 3% of their words wrong: misheard as
// another word of the text, left out, or followed by an "uh". Nearly every
// word keeps the time it was said, and none strays far.
TEST(SnapWords, LongNoisyEnglishKeepsItsPlace) {
  for (const Recording& recording : kWithoutAVoice) {
    SCOPED_TRACE(recording.name);
    const testing::SpokenNarration clean = testing::SpeakEnglish(1000, 9, {});
    const std::vector<std::uint64_t> exact = testing::DistancesFromSaid(
        clean.said, Aligned(clean.narration, clean.transcript, recording.voice));
    EXPECT_EQ(std::count(exact.begin(), exact.end(), 0u), 1000);
    for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
      SCOPED_TRACE(seed);
      const testing::SpokenNarration spoken = testing::SpeakEnglish(1000, seed, {0.01, 0.01, 0.01});
      const std::vector<WordTiming> got =
          Aligned(spoken.narration, spoken.transcript, recording.voice);
      ASSERT_EQ(got.size(), spoken.said.size());
      const Closeness close = CloseTo(spoken, got, 400);
      EXPECT_GE(close.within, 0.99);
      EXPECT_LE(close.worst, 1000u);
    }
  }
}

// Thai parts its phrases with spaces, not its words: a phrase of several
// words runs from its first word's start to its last word's end.
TEST(SnapWords, ThaiPhrasesOfManyWords) {
  const std::vector<std::string> thai = {"วันนี้",  "อากาศ", "ดี",    "มาก", "เรา",     "จะ",
                                         "ไป",   "เที่ยว",  "ทะเล", "กับ",  "ครอบครัว", "และ",
                                         "เพื่อน", "ของ",   "ฉัน",   "ที่",   "โรงเรียน"};
  std::vector<std::vector<std::string>> runs;
  std::mt19937 random(5);
  std::uniform_int_distribution<std::size_t> length(3, 9);
  std::uniform_int_distribution<std::size_t> word(0, thai.size() - 1);
  for (int phrase = 0; phrase < 40; ++phrase) {
    runs.emplace_back();
    for (std::size_t k = length(random); k > 0; --k) runs.back().push_back(thai[word(random)]);
  }
  const testing::SpokenNarration spoken = testing::SpeakRuns(runs);
  for (const Recording& recording : kWithoutAVoice) {
    SCOPED_TRACE(recording.name);
    const std::vector<WordTiming> got =
        Aligned(spoken.narration, spoken.transcript, recording.voice);
    ASSERT_EQ(got.size(), runs.size());
    const std::vector<std::uint64_t> distances = testing::DistancesFromSaid(spoken.said, got);
    for (std::size_t w = 0; w < distances.size(); ++w) {
      SCOPED_TRACE(spoken.said[w].word);
      EXPECT_LE(distances[w], 1u);
    }
  }
}

// Services make up a sentence in the silence after the voice ("Thank you for
// watching"), ending as the narration may end: the last word ends with its
// own last entry, not in the made-up sentence, whatever was misheard
// before.
TEST(SnapWords, AMadeUpEndingTakesNoWord) {
  for (const Recording& recording : kWithoutAVoice) {
    SCOPED_TRACE(recording.name);
    // Japanese, one entry a character, 200 ms apart; 情 misheard as 上 in
    // the first sentence; the made-up sentence 3 s after the voice.
    const std::string japanese = "昨日は友達と色々な事情を話しました。それから部屋を整理しました。";
    std::string heard = japanese;
    heard.replace(heard.find("情"), std::string("情").size(), "上");
    std::vector<WordTiming> transcript;
    for (const Timed& t : PerCharacterAt(heard, 200))
      transcript.push_back({t.word, t.start, t.end});
    const std::uint64_t voice_end = transcript.back().end_ms;
    std::uint64_t at = voice_end + 3000;
    for (const Timed& t : PerCharacter("ご視聴ありがとうございました")) {
      transcript.push_back({t.word, at, at + 150});
      at += 200;
    }
    std::vector<WordTiming> got = Aligned(japanese, transcript, recording.voice);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().word, "整理しました。");
    EXPECT_EQ(got.back().end_ms, voice_end);
    // The same made-up sentence as one entry.
    transcript.resize(transcript.size() - 14);
    transcript.push_back({"ご視聴ありがとうございました", voice_end + 3000, voice_end + 5000});
    got = Aligned(japanese, transcript, recording.voice);
    EXPECT_EQ(got.back().end_ms, voice_end);

    // English, one entry a word.
    const testing::SpokenNarration spoken = testing::SpeakRuns({{"we"},
                                                                {"found"},
                                                                {"the"},
                                                                {"river"},
                                                                {"at"},
                                                                {"night"},
                                                                {"and"},
                                                                {"we"},
                                                                {"kept"},
                                                                {"on"},
                                                                {"watching."}});
    std::vector<WordTiming> english = spoken.transcript;
    english[5].word = "light";  // misheard
    at = english.back().end_ms + 3000;
    for (const char* word : {"Thank", "you", "for", "watching."}) {
      english.push_back({word, at, at + 300});
      at += 400;
    }
    got = Aligned(spoken.narration, english, recording.voice);
    ASSERT_EQ(got.size(), spoken.said.size());
    for (std::size_t w = 0; w < got.size(); ++w) {
      SCOPED_TRACE(got[w].word);
      EXPECT_EQ(got[w].start_ms, spoken.said[w].start_ms);
      EXPECT_EQ(got[w].end_ms, spoken.said[w].end_ms);
    }
  }
}

// A filler heard before a word and a character of the word left out: the
// word starts when its first character was heard, not at the filler.
TEST(SnapWords, AFillerBeforeAWordWithACharacterLeftOut) {
  for (const Recording& recording : kWithoutAVoice) {
    SCOPED_TRACE(recording.name);
    const std::vector<WordTiming> got = Aligned(
        "高铁站到了",
        {{"嗯", 0, 300}, {"高", 300, 600}, {"站", 600, 900}, {"到", 900, 1200}, {"了", 1200, 1500}},
        recording.voice);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().word, "高铁");
    EXPECT_EQ(got.front().start_ms, 300u);
  }
}

// A transcript of entries 300 ms long, one a word.
std::vector<Timed> Every300Ms(const std::vector<std::string>& words) {
  std::vector<Timed> out;
  for (const std::string& word : words)
    out.push_back({word, 300 * out.size(), 300 * out.size() + 300});
  return out;
}

// Letters heard together time a word, never letters met by chance: numbers
// the service writes in digits lend their neighbours nothing, a word heard
// whole keeps its entry from one that holds some of its letters, and a
// stray letter far from the rest of a word does not stretch it.
TEST(SnapWords, OnlyLettersHeardTogetherTimeAWord) {
  std::vector<std::string> ad_lib;
  for (int k = 0; k < 60; ++k) ad_lib.push_back(k == 20 ? "zoo" : k % 2 == 0 ? "well" : "you know");
  std::vector<std::string> zebra = {"we", "fed", "the"};
  zebra.insert(zebra.end(), ad_lib.begin(), ad_lib.end());
  zebra.insert(zebra.end(), {"ebra", "at", "noon"});
  const struct {
    const char* name;
    std::string narration;
    std::vector<Timed> transcript;
    std::vector<Timed> want;  // some of the words
  } rows[] = {
      {"twenty twenty four",
       "In twenty twenty four we launched it.",
       Every300Ms({"in", "2024", "we", "launched", "it"}),
       {{"we", 600, 900}, {"launched", 900, 1200}}},
      {"twenty one",
       "She turned twenty one on Tuesday.",
       Every300Ms({"she", "turned", "21", "on", "tuesday"}),
       {{"on", 900, 1200}, {"Tuesday.", 1200, 1500}}},
      {"a stray letter 18 s before the rest",
       "We fed the zebra at noon.",
       Every300Ms(zebra),
       {{"zebra", 300 * 63, 300 * 64}, {"at", 300 * 64, 300 * 65}}},
  };
  for (const Recording& recording : kWithoutAVoice) {
    SCOPED_TRACE(recording.name);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const std::vector<Timed> got = Snap(row.narration, row.transcript, recording.voice);
      for (const Timed& want : row.want) {
        const auto found = std::find_if(got.begin(), got.end(),
                                        [&](const Timed& word) { return word.word == want.word; });
        ASSERT_NE(found, got.end()) << want.word;
        EXPECT_EQ(*found, want);
      }
    }
  }
}

// Words a service answers up to 3 s past the end of a 10 s recording end
// by its end, whatever the recording holds, each at least 40 ms long and
// none before the one before it ends.
TEST(SnapWords, NoWordEndsPastTheRecording) {
  std::vector<std::string> heard;
  for (int k = 0; k < 17; ++k) heard.push_back(k % 3 == 0 ? "one" : k % 3 == 1 ? "two" : "three");
  std::vector<Timed> transcript;
  for (std::size_t k = 0; k < heard.size(); ++k)
    transcript.push_back({heard[k], 8000 + 300 * k, 8300 + 300 * k});
  std::string narration;
  for (const std::string& word : heard) narration += word + " ";
  narration += "and more words than were heard";
  const struct {
    const char* name;
    Voice voice;
  } recordings[] = {
      {"no sound", {10000, {{0, 10000}}}},
      {"sound throughout", {10000, {}}},
      {"a voice from 8 s", {10000, {{0, 8000}}}},
  };
  for (const auto& recording : recordings) {
    SCOPED_TRACE(recording.name);
    const std::vector<Timed> got = Snap(narration, transcript, recording.voice);
    ASSERT_EQ(got.size(), heard.size() + 6);
    for (std::size_t w = 0; w < got.size(); ++w) {
      SCOPED_TRACE(w);
      EXPECT_LE(got[w].end, 10000u);
      EXPECT_GE(got[w].end, got[w].start + 40);
      if (w > 0) {
        EXPECT_GE(got[w].start, got[w - 1].end);
      }
    }
    EXPECT_EQ(got.back().end, 10000u);
  }
}

// Narrations of 500 words said aloud (a pace of their own for each
// sentence, 700 ms between sentences, 3 s of silence after the last word),
// against the transcripts of a service that hears them badly; the voice
// told by its length and its pauses: as the recording holds them, and as
// the command finds them in the recording said loud, quiet or very quiet
// over a noise 25 dB under the voice, or between 20 s of music before and
// after it. Each is judged against when the words were said and against an
// even spread of the narration over the voice.
TEST(SnapWords, PoorTranscriptsStayWithTheVoice) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    const testing::VoicedNarration said = testing::SayAloud(500, seed);
    const testing::VoicedNarration around = testing::WithMusicAround(said, 20000);
    const struct {
      const char* name;
      const testing::VoicedNarration& voiced;
      Voice voice;
    } recordings[] = {
        {"its pauses", said, {said.length_ms, testing::SilencesOf(said, 250)}},
        {"found at -9 dBFS", said, testing::VoiceFound(said, {-9, 25}, 250)},
        {"found at -30 dBFS", said, testing::VoiceFound(said, {-30, 25}, 250)},
        {"found at -42 dBFS", said, testing::VoiceFound(said, {-42, 25}, 250)},
        {"music around, found", around, testing::VoiceFound(around, {-9, 25}, 250)},
    };
    for (const auto& recording : recordings) {
      const testing::VoicedNarration& voiced = recording.voiced;
      const Voice& voice = recording.voice;
      for (const testing::HeardBadly& heard : testing::HearBadly(voiced, seed)) {
        SCOPED_TRACE(fmt::format("{}, {}, seed {}", recording.name, heard.name, seed));
        EXPECT_EQ(
            testing::Misses(voiced, heard, Aligned(voiced.narration, heard.transcript, voice)), "");
      }
    }
  }
}

// Whatever it is given (narrations of any words, transcripts of any words at
// any times, in any order, ending before they start or far past the
// recording, recordings with silences in any order, overlapping or past
// their end, or none, or no sound), the alignment answers one timing a
// narration word, in order, none before the one before it ends, none past a
// recording of known length, each at least 40 ms where the recording has
// room for that.
TEST(SnapWords, HoldsItsPromisesWhateverItIsGiven) {
  const std::vector<std::string> words = {"the",  "a",    "we",   "zebra", "ebra",  "twenty", "2024",
                                          "one",  "on",   "\u2014", "New-York", "can't", "高铁", "站",
                                          "今天", "ご視聴", "uh",  "Thank", "you",   "for",    "watching."};
  std::mt19937 random(23);
  const auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n)(random); };
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(trial);
    std::string narration;
    for (std::uint64_t k = below(30); k > 0; --k) narration += words[below(words.size() - 1)] + " ";
    std::vector<WordTiming> transcript;
    for (std::uint64_t k = below(40); k > 0; --k) {
      const std::uint64_t start = below(3) == 0 ? below(60000) : 300 * transcript.size() + below(200);
      transcript.push_back({words[below(words.size() - 1)], start, below(4) == 0 ? below(60000) : start + below(600)});
    }
    Voice voice;
    switch (below(3)) {
      case 0:
        break;
      case 1:
        voice.length_ms = below(30000);
        for (std::uint64_t k = below(8); k > 0; --k) {
          const std::uint64_t start = below(40000);
          voice.silences.push_back({start, start + 1 + below(5000)});
        }
        break;
      default:
        voice.length_ms = below(30000);
        voice.silences.push_back({0, *voice.length_ms + below(10)});
        break;
    }
    const std::vector<NarrationWord> narrated = narration_words(narration);
    const std::vector<WordTiming> got = snap_words(narrated, transcript, voice);
    ASSERT_EQ(got.size(), narrated.size());
    const bool room = !voice.length_ms || *voice.length_ms >= 40 * narrated.size();
    for (std::size_t w = 0; w < got.size(); ++w) {
      SCOPED_TRACE(w);
      EXPECT_EQ(got[w].word, narrated[w].text);
      EXPECT_GE(got[w].end_ms, got[w].start_ms + (room ? 40 : 0));
      if (w > 0) {
        EXPECT_GE(got[w].start_ms, got[w - 1].end_ms);
      }
      if (voice.length_ms) {
        EXPECT_LE(got[w].end_ms, *voice.length_ms);
      }
    }
  }
}

}  // namespace
}  // namespace rb

namespace rb {
namespace {

// Three sentences said at paces of their own (the second slowly), with
// pauses between them, and a transcript that heard none of their words:
// each sentence's words lie in its own stretch of the voice, not spread
// across the pauses by their letters alone.
TEST(SnapWords, UnheardSentencesEndWhereTheVoicePauses) {
  const std::string narration =
      "one two three four. five six seven eight. nine ten eleven twelve.";
  const std::uint64_t sentences[][2] = {{0, 1200}, {1900, 4300}, {5000, 6200}};
  const Voice voice{6700, {{1200, 1900}, {4300, 5000}, {6200, 6700}}};
  std::vector<Timed> transcript;
  for (std::uint64_t t = 0; t < 6200; t += 400) transcript.push_back({"zzx", t, t + 300});
  const std::vector<Timed> got = Snap(narration, transcript, voice);
  ASSERT_EQ(got.size(), 12u);
  for (std::size_t w = 0; w < got.size(); ++w) {
    SCOPED_TRACE(got[w].word);
    const auto& [from, to] = sentences[w / 4];
    EXPECT_GE(got[w].start, from);
    EXPECT_LE(got[w].end, to);
  }
}

// A long narration heard nowhere (a transcript of another text), said at a
// pace its letters tell only roughly: each sentence at a pace of its own,
// some sentences said on into the next, a breath now and then inside one,
// commas mostly said on. The pauses the voice makes still place every
// sentence (a breath two words from a comma may be taken for it); spread
// by the letters alone, the words drifted seconds off (13% within 400 ms).
TEST(SnapWords, AWholeNarrationHeardNowhereKeepsToItsSentencePauses) {
  std::mt19937 random(11);
  const auto pick = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  std::string narration;
  std::vector<Timed> said;
  Voice voice{0, {}};
  std::uint64_t at = 0;
  for (std::size_t sentence = 0; sentence < 80; ++sentence) {
    const std::uint64_t ms_a_letter = pick(60, 85);
    const std::size_t words = pick(6, 14);
    for (std::size_t k = 0; k < words; ++k) {
      std::string word;
      for (std::uint64_t letter = pick(2, 9); letter > 0; --letter)
        word += static_cast<char>('a' + pick(0, 25));
      const bool last = k + 1 == words;
      if (last || (k == words / 2 && sentence % 3 == 0)) word += last ? "." : ",";
      narration += word + " ";
      const std::uint64_t end = at + 40 + ms_a_letter * (word.size() - (last ? 1 : 0));
      said.push_back({word, at, end});
      at = end + 20;
      // A breath in the middle of one sentence in nine; every sentence but one in
      // eleven ends in a pause.
      const bool pause = last ? sentence % 11 != 5 : k == words / 2 + 1 && sentence % 9 == 4;
      if (pause) {
        const std::uint64_t pause_ms = last ? pick(450, 900) : 300;
        voice.silences.push_back({at, at + pause_ms});
        at += pause_ms;
      }
    }
  }
  voice.length_ms = at;
  std::vector<Timed> transcript;
  for (std::uint64_t t = 0; t + 300 < at; t += 400) transcript.push_back({"zzx", t, t + 300});
  const std::vector<Timed> got = Snap(narration, transcript, voice);
  ASSERT_EQ(got.size(), said.size());
  std::size_t within = 0;
  for (std::size_t w = 0; w < said.size(); ++w) {
    const std::uint64_t off =
        std::max(got[w].start, said[w].start) - std::min(got[w].start, said[w].start);
    within += off <= 400 ? 1 : 0;
    EXPECT_LE(off, 2000u) << said[w];
  }
  EXPECT_GE(within * 100, said.size() * 95);
}

// One word heard where nothing contradicts it keeps its entry, whatever
// sounds around it (music or a room under a short narration); the words not
// heard beside it are said at its pace, next to it.
TEST(SnapWords, AWordHeardAloneKeepsItsEntry) {
  const Recording recordings[] = {
      {"unmeasured", {}},
      {"20 s of sound", {20000, {}}},
      {"sound from 2 s to 18 s", {20000, {{0, 2000}, {18000, 20000}}}},
  };
  const std::vector<Timed> hello = {{"hello", 15000, 15400}};
  for (const Recording& recording : recordings) {
    SCOPED_TRACE(recording.name);
    EXPECT_EQ(Snap("hello", hello, recording.voice), hello);
    const std::vector<Timed> got = Snap("we said hello to them", hello, recording.voice);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[2], (Timed{"hello", 15000, 15400}));
    if (!recording.voice.length_ms) continue;
    EXPECT_GE(got[0].start, 14000u);
    EXPECT_LE(got[4].end, 16400u);
  }
}

// A voice under drums, or between sung verses, heard in single words and
// never two in a row, the drums read as voice from the start: the words
// heard place the narration, as the transcript alone would, where an even
// spread over all the sound would start it with the drums.
TEST(SnapWords, AVoiceHeardInSingleWordsUnderDrumsIsPlacedByThem) {
  // Words of six letters, said one every 400 ms from 10 s after the drums
  // start to 10 s before they stop; one in ten, each its own, heard right.
  const std::vector<std::string> pool = {
      "amber", "basil", "cedar", "delta", "ember", "flint", "grove", "hazel", "ivory", "jumbo",
      "koala", "lemon", "mango", "nylon", "olive", "pearl", "quilt", "raven", "sable", "tulip"};
  const std::vector<std::string> heard_right = {"walrus", "canyon", "pepper",
                                                "violet", "marble", "goblin"};
  const auto heard = [](std::size_t k) { return k % 10 == 3; };
  std::string narration;
  std::vector<Timed> said;
  for (std::size_t k = 0; k < 60; ++k) {
    const std::string word =
        heard(k) ? heard_right[k / 10]
                 : pool[k % pool.size()] + std::string(1, static_cast<char>('a' + k / 20));
    narration += word + " ";
    said.push_back({word, 10000 + 400 * k, 10000 + 400 * k + 300});
  }
  // The drums heard as "if", the words not heard right as "uh".
  std::vector<Timed> transcript;
  for (std::uint64_t t = 500; t < 10000; t += 1000) transcript.push_back({"if", t, t + 300});
  for (std::size_t k = 0; k < said.size(); ++k) {
    transcript.push_back({heard(k) ? said[k].word : "uh", said[k].start, said[k].end});
  }
  const std::uint64_t length = said.back().end + 10000;
  const std::vector<Timed> got = Snap(narration, transcript, Voice{length, {}});
  ASSERT_EQ(got.size(), said.size());
  for (std::size_t k = 0; k < said.size(); ++k) {
    SCOPED_TRACE(said[k].word);
    if (heard(k)) {
      EXPECT_EQ(got[k], said[k]);
    }
    EXPECT_LE(std::max(got[k].start, said[k].start) - std::min(got[k].start, said[k].start), 1000u);
  }
}

// A narrator says a few sentences off the script (6 to 30 s holding "the",
// "and", "it", "so", "that" and "is"), then the closing sentence: each word
// of it heard in its entry keeps that entry, a word misheard by a letter
// too, with a voice and without; a short word misheard ("as" for "was")
// lies between the entries of the words heard around it. Without a voice,
// of two chains that keep as many words, the one whose words of a sentence
// lie as close as they were said wins; where the ad-lib says all but the
// closing's last word in order, the closing heard whole still wins; of
// chains that keep as many words, the one that keeps the closing's last,
// or whose next entry holds the closing's next word in part; and a chain
// that has the closing said again between two of its words loses.
TEST(SnapWords, AClosingSentenceAfterAnAdLibKeepsItsEntries) {
  const std::vector<std::string> opening = {"we", "walked", "along", "the", "river", "until",
                                            "the", "sun", "went", "down."};
  const std::vector<std::string> ad_lib_words = {
      "so", "the", "thing", "is", "it", "was", "cold", "and", "that", "is", "how",
      "it", "goes", "so", "anyway", "the", "rest", "and", "it", "was", "fine"};
  // The closing sentence as said, and as heard; and whether its last word
  // was heard only in part.
  const struct {
    std::vector<std::string> said;
    std::vector<std::string> heard;
    bool last_in_part = false;
  } closings[] = {
      {{"the", "light", "faded", "and", "that", "is", "all"},
       {"the", "light", "fated", "and", "that", "is", "all"}},
      {{"it", "was", "the", "end."}, {"it", "as", "the", "end"}},
      // All heard right, the ad-lib's "and that is how" saying three of
      // them a few entries before.
      {{"and", "that", "is", "all."}, {"and", "that", "is", "all"}},
      // All heard right, the ad-lib saying all but the last word in order
      // ("that is how it goes", "it was cold and that").
      {{"that", "is", "how", "it", "ended."}, {"that", "is", "how", "it", "ended"}},
      {{"it", "was", "cold", "and", "dark."}, {"it", "was", "cold", "and", "dark"}},
      // A short word misheard: the ad-lib's "it was cold and" keeps as many
      // words as the closing, which keeps "dark" too; and the ad-lib's "it
      // was" or "that is how it" with the closing's "cold and dark" or
      // "ended" would keep more, but the closing said "it" or "that" again
      // between them.
      {{"it", "was", "cold", "and", "dark."}, {"it", "is", "cold", "and", "dark"}},
      {{"that", "is", "how", "it", "ended."}, {"that", "as", "how", "it", "ended"}},
      // The last word heard in part: the ad-lib's "and that is" or "that is
      // how it" keeps as many words as the closing's, but "awl" and
      // "ending" hold most of "all" and "ended".
      {{"and", "that", "is", "all."}, {"and", "that", "is", "awl"}, true},
      {{"that", "is", "how", "it", "ended."}, {"that", "is", "how", "it", "ending"}, true},
  };
  for (const auto& [closing, heard_closing, last_in_part] : closings) {
  std::string narration;
  for (const auto& w : opening) narration += w + " ";
  for (const auto& w : closing) narration += w + " ";
  for (const std::uint64_t ad_lib_ms : {6000, 12000, 18000, 30000}) {
    SCOPED_TRACE(fmt::format("{} after {} ms", closing.front(), ad_lib_ms));
    const testing::SaidAfterAnAdLib made =
        testing::SayAfterAnAdLib(opening, ad_lib_words, ad_lib_ms, heard_closing);
    std::vector<Timed> transcript;
    for (const WordTiming& e : made.transcript) transcript.push_back({e.word, e.start_ms, e.end_ms});
    const std::size_t closing_from = made.closing_from;
    const Recording recordings[] = {{"unmeasured", {}},
                                    {"sound throughout", {made.voiced.length_ms, {}}},
                                    {"with its pauses", made.voiced}};
    for (const Recording& recording : recordings) {
      SCOPED_TRACE(recording.name);
      const std::vector<Timed> got = Snap(narration, transcript, recording.voice);
      ASSERT_EQ(got.size(), opening.size() + closing.size());
      for (std::size_t k = 0; k < closing.size(); ++k) {
        const Timed& entry = transcript[closing_from + k];
        const Timed& answer = got[opening.size() + k];
        if (heard_closing[k] != closing[k] && closing[k].size() < 4) {
          EXPECT_GE(answer.start, transcript[closing_from + k - 1].end) << answer.word;
          EXPECT_LE(answer.end, transcript[closing_from + k + 1].start) << answer.word;
          continue;
        }
        if (last_in_part && k + 1 == closing.size()) {
          // Not heard: it begins after the word before, by its entry.
          EXPECT_GE(answer.start, transcript[closing_from + k - 1].end) << answer.word;
          EXPECT_LE(answer.start, entry.start) << answer.word;
          continue;
        }
        EXPECT_EQ(answer, (Timed{closing[k], entry.start, entry.end}));
      }
    }
  }
  }
}

// A short narration in a long recording, its last 8 words not heard, and a
// service that loops "Thank you for watching." through the silence after
// the voice: however many times it says it, no word moves.
TEST(SnapWords, AMadeUpLoopMovesNoWord) {
  testing::VoicedNarration voiced = testing::SayAloud(40, 4);
  voiced.length_ms = 75000;
  const Voice voice = testing::VoiceFound(voiced, {-9, 25}, 250);
  std::vector<WordTiming> heard = testing::HeardWordForWord(voiced);
  heard.resize(heard.size() - 8);
  const std::vector<WordTiming> without_loop = Aligned(voiced.narration, heard, voice);
  const std::uint64_t from = voiced.said.back().end_ms + 1000;
  const char* const thank_you[] = {"Thank", "you", "for", "watching."};
  for (const std::size_t made_up : {8, 20, 40, 80, 120}) {
    SCOPED_TRACE(made_up);
    std::vector<WordTiming> looped = heard;
    const std::uint64_t step = (74000 - from) / made_up;
    for (std::size_t k = 0; k < made_up; ++k) {
      looped.push_back({thank_you[k % 4], from + step * k, from + step * k + step * 3 / 4});
    }
    const std::vector<WordTiming> got = Aligned(voiced.narration, looped, voice);
    ASSERT_EQ(got.size(), without_loop.size());
    for (std::size_t w = 0; w < got.size(); ++w) {
      SCOPED_TRACE(w);
      EXPECT_EQ(got[w].start_ms, without_loop[w].start_ms);
      EXPECT_EQ(got[w].end_ms, without_loop[w].end_ms);
    }
  }
  // And those last words are said after the words heard, not in the silence.
  for (std::size_t w = voiced.said.size() - 8; w < voiced.said.size(); ++w) {
    SCOPED_TRACE(w);
    EXPECT_LE(without_loop[w].end_ms, voiced.said.back().end_ms + 1000);
  }
}

}  // namespace
}  // namespace rb

namespace rb {
namespace {

// A transcript heard word for word keeps every entry where the recording's
// measure cannot tell a voice (a held chord under it, taken for music),
// however much of it that is: music tells only that no voice was found.
TEST(SnapWords, MusicIsNoSilence) {
  const std::string narration = "we walked along the river until the sun went down";
  std::vector<Timed> transcript;
  std::uint64_t at = 5000;
  for (const char* word : {"we", "walked", "along", "the", "river", "until", "the", "sun", "went",
                           "down"}) {
    transcript.push_back({word, at, at + 300});
    at += 400;
  }
  const Recording recordings[] = {
      {"music throughout", {20000, {}, {{0, 20000}}}},
      {"music under the words", {20000, {{0, 4000}, {16000, 20000}}, {{4000, 16000}}}},
      {"music under half the words", {20000, {{0, 4000}}, {{4000, 7000}}}},
      {"music throughout but for a moment", {20000, {}, {{0, 6000}, {6300, 20000}}}},
  };
  for (const Recording& recording : recordings) {
    SCOPED_TRACE(recording.name);
    const std::vector<Timed> got = Snap(narration, transcript, recording.voice);
    ASSERT_EQ(got.size(), transcript.size());
    for (std::size_t w = 0; w < got.size(); ++w) EXPECT_EQ(got[w], transcript[w]);
  }
}

// A voice under a held chord, from 25 dB under it to as loud as itself: the
// measure may take the voice for music, never for silence, and a transcript
// heard word for word keeps every entry.
TEST(SnapWords, AWordForWordTranscriptKeepsItsEntriesUnderAChord) {
  for (const double under_db : {25.0, 15.0, 8.0, 5.0, 3.0, 1.0, 0.0}) {
    SCOPED_TRACE(fmt::format("{} dB under the voice", under_db));
    testing::VoicedNarration said = testing::SayAloud(120, 3);
    said.music_under = true;
    said.music_under_db = under_db;
    const Voice voice = testing::VoiceFound(said, {}, 250);
    const std::vector<WordTiming> heard = testing::HeardWordForWord(said);
    const std::vector<WordTiming> got = Aligned(said.narration, heard, voice);
    ASSERT_EQ(got.size(), heard.size());
    std::size_t moved = 0;
    for (std::size_t w = 0; w < got.size(); ++w) {
      moved += got[w].start_ms != heard[w].start_ms || got[w].end_ms != heard[w].end_ms ? 1 : 0;
    }
    EXPECT_EQ(moved, 0u);
  }
}

// Words heard in a row where the recording is certainly silent were
// mistimed, not made up: they keep their order and move into the speech
// beside them; a made-up word alone there is dropped.
TEST(SnapWords, APhraseMistimedIntoASilenceMovesIntoTheSpeech) {
  const std::string narration = "one two three four five six seven eight";
  const std::vector<Timed> transcript = {{"one", 0, 300},     {"two", 400, 700},
                                         {"three", 3100, 3400}, {"four", 3500, 3800},
                                         {"five", 3900, 4200},  {"six", 6000, 6300},
                                         {"seven", 6400, 6700}, {"eight", 6800, 7100},
                                         {"thanks", 9000, 9300}};
  // Speech from 0 to 2.6 s and from 5 s to 7.2 s.
  const Voice voice{10000, {{2600, 5000}, {7200, 10000}}};
  const std::vector<Timed> got = Snap(narration, transcript, voice);
  ASSERT_EQ(got.size(), 8u);
  for (std::size_t w = 0; w < got.size(); ++w) {
    SCOPED_TRACE(got[w].word);
    EXPECT_FALSE(got[w].start >= 2700 && got[w].end <= 4900);
    if (w > 0) {
      EXPECT_GE(got[w].start, got[w - 1].end);
    }
  }
  EXPECT_EQ(got[5], (Timed{"six", 6000, 6300}));
  EXPECT_EQ(got[7], (Timed{"eight", 6800, 7100}));
}

// A transcript of other words (the wrong file) meets a long narration here
// and there; the narration stays at an even spread over the voice, never
// drifts off with chance hearings. Chance alone once gave these a chain a
// nat or two better than the spread, where the same entries moved half the
// transcript on gave none, and its few hearings put words 23 s (2,000 words,
// seed 7) to 223 s (4,000 words, seed 3) from their place.
TEST(SnapWords, ATranscriptOfOtherWordsLeavesTheNarrationSpread) {
  const struct {
    std::size_t words;
    std::uint32_t seed;
  } rows[] = {{1000, 5}, {2000, 5}, {2000, 7}, {2000, 12}, {4000, 3}, {4000, 10}};
  for (const auto& [words, seed] : rows) {
    const testing::VoicedNarration said = testing::SayAloud(words, seed);
    const Voice voice{said.length_ms, testing::SilencesOf(said, 250)};
    for (const testing::HeardBadly& heard : testing::HearBadly(said, seed)) {
      if (heard.hearing != testing::Hearing::kNothingRight) continue;
      SCOPED_TRACE(fmt::format("{} words, seed {}, {}", words, seed, heard.name));
      EXPECT_EQ(testing::Misses(said, heard, Aligned(said.narration, heard.transcript, voice)),
                "");
    }
  }
}

// Between two words heard with something said off the script between them
// (an ad-lib of 6 to 30 s), a word not heard keeps to its sentence: the
// closing sentence's first word is said just before its second, the first
// sentence's last word just after the one before it, at the speaker's pace
// (without a voice, the transcript's), not spread over the ad-lib.
TEST(SnapWords, UnheardWordsBesideAnAdLibKeepToTheirSentence) {
  const std::string narration = "we walked along the river until the sun went down. it was the end.";
  // Nothing the unheard word could be taken for: the test above has the
  // ad-lib say the closing sentence's words too.
  const std::vector<std::string> ad_lib = {"so", "anyway", "the", "thing", "is", "he", "gets",
                                           "cold", "and", "that", "is", "how", "he", "goes"};
  const struct {
    const char* name;
    std::vector<std::string> before;  // the first sentence as heard
    std::vector<std::string> after;   // the closing one
    std::size_t unheard;              // the narration word not heard
  } rows[] = {
      {"the closing sentence's first",
       {"we", "walked", "along", "the", "river", "until", "the", "sun", "went", "down"},
       {"uh", "was", "the", "end"},
       10},
      {"the first sentence's last",
       {"we", "walked", "along", "the", "river", "until", "the", "sun", "went", "uh"},
       {"it", "was", "the", "end"},
       9},
  };
  for (const auto& row : rows) {
    for (const std::uint64_t ad_lib_ms : {6000, 12000, 18000, 30000}) {
      SCOPED_TRACE(fmt::format("{}, after {} ms", row.name, ad_lib_ms));
      std::vector<Timed> transcript;
      std::uint64_t at = 1000;
      const auto say = [&](const std::string& word) {
        transcript.push_back({word, at, at + 300});
        at += 400;
      };
      for (const std::string& w : row.before) say(w);
      const std::uint64_t ad_lib_from = at + 700;
      at = ad_lib_from;
      while (at + 400 <= ad_lib_from + ad_lib_ms) say(ad_lib[transcript.size() % ad_lib.size()]);
      const std::uint64_t ad_lib_to = at;
      at += 700;
      for (const std::string& w : row.after) say(w);
      const std::uint64_t length = at + 3000;
      const Voice voiced{length,
                         {{0, 1000}, {ad_lib_from - 800, ad_lib_from}, {ad_lib_to, ad_lib_to + 700},
                          {at - 100, length}}};
      // With its pauses, and timed by the transcript alone.
      for (const Voice& voice : {voiced, Voice{}}) {
        SCOPED_TRACE(voice.length_ms ? "with its pauses" : "unmeasured");
        const std::vector<Timed> got = Snap(narration, transcript, voice);
        ASSERT_EQ(got.size(), 14u);
        const std::size_t entry =
            row.unheard < 10 ? row.unheard : row.unheard + transcript.size() - 14;
        const Timed& said = transcript[entry];
        const Timed& word = got[row.unheard];
        EXPECT_LE(std::max(word.start, said.start) - std::min(word.start, said.start), 1000u)
            << word.word << " " << word.start << "-" << word.end << ", said at " << said.start;
      }
    }
  }
}

// Words not heard before the first word heard, or after the last, fill the
// speech measured there, however fast they are said; only a stretch with
// far more speech than they need (an ad-lib) holds them at the pace, next
// to the word heard.
TEST(SnapWords, UnheardWordsAtTheEdgesFillTheSpeech) {
  const std::string narration =
      "first second third fourth fifth sixth seventh eighth ninth tenth eleventh twelfth";
  std::vector<Timed> transcript;
  // The middle four heard, 250 ms a word: a fast voice.
  const char* heard[] = {"fifth", "sixth", "seventh", "eighth"};
  for (std::size_t k = 0; k < 4; ++k) transcript.push_back({heard[k], 2000 + 250 * k, 2200 + 250 * k});
  const struct {
    const char* name;
    std::uint64_t speech_to;  // the voice's end
    bool fills;
  } rows[] = {
      {"speech to 4 s", 4000, true},
      {"speech to 30 s (an ad-lib after)", 30000, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Voice voice{row.speech_to + 2000, {{row.speech_to, row.speech_to + 2000}}};
    const std::vector<Timed> got = Snap(narration, transcript, voice);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_LE(got[0].start, 100u);
    if (row.fills) {
      EXPECT_NEAR(static_cast<double>(got[11].end), static_cast<double>(row.speech_to), 100);
    } else {
      EXPECT_LT(got[11].end, 8000u);
    }
  }
}

// A voice heard wrong through the middle of a narration: the service wrote
// "the" and "and" all through that stretch, so one lies near wherever the
// pace puts the narration's own "the" or "and". Met that often, they say
// nothing of where those were said (counted as met once, they pulled 20
// words 0.4 to 1 s early); the one word heard right there ("island") and
// the voice place the words.
TEST(SnapWords, AWordMetEverywhereByChancePlacesNothing) {
  const char* names[] = {"harbour", "lantern", "copper", "window", "garden",
                         "silver",  "marble",  "rocket", "canyon", "meadow"};
  std::vector<std::string> words;
  std::string narration;
  for (std::size_t w = 0; w < 100; ++w) {
    words.push_back(w % 4 == 1   ? std::string("the")
                    : w % 7 == 3 ? std::string("and")
                                 : fmt::format("{}{}", names[w % 10], static_cast<char>('a' + w / 10)));
    if (w == 54) words.back() = "island";
    narration += (w == 0 ? "" : " ") + words.back();
  }
  // Said at 250 ms a word; words 20 to 79 heard wrong but "island".
  const char* heard_wrong[] = {"the", "and", "the", "zup", "blorf", "the"};
  std::vector<Timed> transcript;
  for (std::size_t w = 0; w < 100; ++w) {
    const bool right = w < 20 || w >= 80 || w == 54;
    transcript.push_back({right ? words[w] : heard_wrong[w * 5 % 6], 250 * w, 250 * w + 230});
  }
  const Voice voice{27000, {{25000, 27000}}};
  const std::vector<Timed> got = Snap(narration, transcript, voice);
  ASSERT_EQ(got.size(), 100u);
  for (std::size_t w = 0; w < 100; ++w) {
    SCOPED_TRACE(fmt::format("{} {}", w, words[w]));
    EXPECT_NEAR(static_cast<double>(got[w].start), static_cast<double>(250 * w), 400);
  }
}

// The words after the last word heard fill the speech measured after it,
// but a bed the finder took for voice, played on past a pause after the
// words for about as long again as they took, holds none of them: the pace
// puts the narration's end at that pause.
TEST(SnapWords, UnheardLastWordsEndAtThePauseBeforeABedPlayedOn) {
  std::string narration;
  std::vector<Timed> transcript;
  for (std::size_t w = 0; w < 24; ++w) {
    const std::string word = fmt::format("word{}{}", static_cast<char>('a' + w / 6),
                                         static_cast<char>('a' + w % 6));
    narration += (w == 0 ? "" : " ") + word;
    // The first twelve heard, 250 ms a word; the rest said on until 6 s.
    if (w < 12) transcript.push_back({word, 250 * w, 250 * w + 230});
  }
  const struct {
    const char* name;
    std::uint64_t played_on_ms;  // the bed after the pause, read as voice
    std::uint64_t last_end;
  } rows[] = {
      {"nothing after the pause", 0, 6000},
      {"a bed played on for 3 s", 3000, 6000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t length = 6400 + row.played_on_ms;
    const Voice voice{length, {{6000, row.played_on_ms == 0 ? length : 6400}}};
    const std::vector<Timed> got = Snap(narration, transcript, voice);
    ASSERT_EQ(got.size(), 24u);
    EXPECT_NEAR(static_cast<double>(got[12].start), 3000, 400);
    EXPECT_NEAR(static_cast<double>(got[23].end), static_cast<double>(row.last_end), 400);
  }
}

}  // namespace
}  // namespace rb
