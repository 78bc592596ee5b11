/*
 * Checks the way from espeak's word events to timed words. MapWordEvents groups the written words
 * of a text into spans that begin at an event, and TimeWords then gives each word a start and an
 * end, using the sound to find pauses. Recorded texts go through both steps, with their sound
 * rebuilt from the noted quiet stretches, and are checked against general properties. Small tables
 * and hand-made samples then pin down single rules.
 */
#include "tts_sidecar/speech_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "writing/written_words.h"

namespace rb::sidecar {
namespace {

// Each span's words joined by " | ".
std::vector<std::string> SpanTexts(const std::vector<SpokenSpan>& spans) {
  std::vector<std::string> out;
  for (const SpokenSpan& span : spans) out.push_back(JoinTexts(span.words, " | "));
  return out;
}

// What espeak-ng 1.51 did with these texts, recorded once, each in a fresh
// process as the sidecar speaks them (22,050 samples a second): the number
// of samples, the stretches where the sound stays silent for 60 ms or more
// (the only quiet that times words), and the word events (text position,
// length, sample).
struct Recording {
  // Shown by SCOPED_TRACE, so a failure inside the shared loops tells which recording it came
  // from.
  const char* name;
  const char* voice;
  std::string text;
  std::int64_t samples;
  // Pairs of first quiet sample and first sample after it, in order. An empty list means no pause
  // was long enough to matter.
  std::vector<std::pair<std::int64_t, std::int64_t>> quiet;
  // Positions count characters from 1, not bytes. Several events may fall on one word: in "In 1999
  // we moved to Ohio." the event at 4 starts "1999", and the two at 5 lie inside it and start
  // nothing.
  std::vector<WordEvent> events;
  // Two words share an entry when the second has no event to start it. In "In the beginning," the
  // events stand at 1 and 8, so "the" at 4 stays with "In", giving "In | the".
  std::vector<std::string> spans;  // the words of each span, joined by " | "
};

// Must be the rate the recordings were made at, since it turns their sample numbers into
// milliseconds: 58184 samples are about 2.64 seconds.
constexpr int kRate = 22050;

// Built on the first call and kept until the process ends, so the references the tests hold stay
// valid. A row added here is checked twice: for its exact spans, and for the order and limits of
// its timed words.
const std::vector<Recording>& Recordings() {
  static const std::vector<Recording> rows = {
      // clang-format off
      {"a year", "gmw/en-US",
       "In 1999 we moved to Ohio.", 58184,
       {},
       {{1, 2, 0}, {4, 4, 2752}, {5, 4, 21058}, {5, 4, 28571}, {9, 2, 34593}, {12, 5, 37502},
        {18, 2, 45122}, {21, 4, 47887}},
       {"In", "1999", "we", "moved", "to", "Ohio."}},
      {"a percentage", "gmw/en-US",
       "Prices rose 3.5% last year.", 60349,
       {},
       {{1, 6, 0}, {8, 4, 10435}, {13, 3, 16056}, {14, 3, 21043}, {14, 3, 28033}, {16, 1, 35050},
        {18, 4, 45909}, {23, 4, 52231}},
       {"Prices", "rose", "3.5%", "last", "year."}},
      {"a price", "gmw/en-US",
       "It costs $3.50 today.", 55732,
       {},
       {{1, 2, 0}, {4, 5, 3435}, {10, 1, 12881}, {11, 4, 19123}, {12, 4, 24137}, {12, 4, 31131},
        {12, 4, 38136}, {16, 5, 44915}},
       {"It", "costs", "$3.50", "today."}},
      {"a title", "gmw/en-US",
       "Dr. Smith is here.", 27506,
       {},
       {{1, 2, 0}, {5, 5, 8978}, {11, 2, 15734}, {14, 4, 18967}},
       {"Dr.", "Smith", "is", "here."}},
      {"initials", "gmw/en-US",
       "The U.S. economy grew.", 25393,
       {},
       {{1, 3, 0}, {5, 1, 2398}, {10, 7, 8951}, {18, 4, 18374}},
       {"The", "U.S.", "economy", "grew."}},
      {"a hyphen", "gmw/en-US",
       "Join the co-op now.", 27373,
       {},
       {{1, 4, 0}, {6, 3, 6426}, {10, 2, 8890}, {16, 3, 19310}},
       {"Join", "the", "co-op", "now."}},
      {"apostrophes inside a word", "gmw/en-US",
       "They play rock'n'roll loudly.", 28809,
       {},
       {{1, 4, 0}, {6, 4, 3064}, {11, 4, 8831}, {23, 6, 18838}},
       {"They", "play", "rock'n'roll", "loudly."}},
      {"a contraction", "gmw/en-US",
       "I don't know.", 17076,
       {},
       {{1, 1, 0}, {3, 3, 2176}, {9, 4, 9709}},
       {"I", "don't", "know."}},
      {"a quoted sentence", "gmw/en-US",
       "She said, \"Come home now.\" Then she left.", 66488,
       {{12490, 19321}, {38878, 48206}},
       {{1, 3, 0}, {5, 4, 4106}, {12, 4, 18233}, {17, 4, 24548}, {22, 3, 30988}, {28, 4, 47942},
        {33, 3, 53973}, {37, 4, 57890}},
       {"She", "said,", "\"Come", "home", "now.\"", "Then", "she", "left."}},
      {"an em-dash between words", "gmw/en-US",
       "He waited — then he ran.", 35730,
       {{13624, 18878}},
       {{1, 2, 0}, {4, 6, 3245}, {13, 4, 18614}, {18, 2, 24648}, {21, 3, 27702}},
       {"He", "waited —", "then", "he", "ran."}},
      {"a line break inside a sentence", "gmw/en-US",
       "The river ran\nto the sea.", 26440,
       {},
       {{1, 3, 0}, {5, 5, 2380}, {11, 3, 8477}, {15, 2, 13922}, {18, 3, 16822}, {22, 3, 19179}},
       {"The", "river", "ran", "to", "the", "sea."}},
      {"English: words folded into the word before", "gmw/en-US",
       "In the beginning, the house had been waiting for us. Was it empty?", 78316,
       {{15907, 19522}, {54513, 61204}},
       {{1, 2, 0}, {8, 9, 4480}, {19, 3, 19258}, {23, 5, 21640}, {29, 3, 27936}, {38, 7, 35987},
        {46, 3, 45367}, {50, 2, 49924}, {54, 3, 61150}, {58, 2, 64798}, {61, 5, 67230},
        {53, 0, 78316}},
       {"In | the", "beginning,", "the", "house", "had | been", "waiting", "for", "us.", "Was",
        "it", "empty?"}},
      {"French", "roa/fr",
       "Bonjour tout le monde. Comment allez-vous ?", 39560,
       {{17677, 25266}},
       {{1, 7, 0}, {9, 4, 6784}, {24, 7, 24398}, {32, 5, 30389}},
       {"Bonjour", "tout | le | monde.", "Comment", "allez-vous ?"}},
      {"German", "gmw/de",
       "Guten Morgen, wie geht es dir? Das Wetter ist schön.", 64876,
       {{14248, 17860}, {35257, 42190}},
       {{1, 5, 0}, {7, 6, 6959}, {15, 3, 17561}, {19, 4, 20449}, {24, 2, 26326}, {27, 3, 29018},
        {32, 3, 41894}, {36, 6, 45175}, {43, 3, 51673}, {47, 5, 55731}},
       {"Guten", "Morgen,", "wie", "geht", "es", "dir?", "Das", "Wetter", "ist", "schön."}},
      {"Spanish", "roa/es",
       "¿Dónde está la estación? Está cerca, ¡vamos!", 61880,
       {{27197, 33851}, {49405, 53225}},
       {{2, 5, 0}, {8, 4, 5625}, {13, 2, 11371}, {16, 8, 13681}, {26, 4, 33839}, {31, 5, 39680},
        {39, 5, 52913}},
       {"¿Dónde", "está", "la", "estación?", "Está", "cerca,", "¡vamos!"}},
      {"Han", "sit/cmn",
       "你好世界。我们走吧！", 68155,
       {{30788, 37590}},
       {{1, 1, 0}, {2, 1, 7498}, {3, 1, 17922}, {4, 1, 23793}, {6, 1, 37583}, {7, 1, 42404},
        {8, 1, 51768}, {9, 1, 59091}},
       {"你好", "世界。", "我们", "走", "吧！"}},
      {"Arabic", "sem/ar",
       "مرحبا بالعالم. كيف حالك؟", 57787,
       {{29532, 37268}},
       {{1, 5, 0}, {7, 7, 12836}, {16, 3, 36180}, {20, 4, 44733}},
       {"مرحبا", "بالعالم.", "كيف", "حالك؟"}},
      {"Japanese: one event over several characters", "jpx/ja",
       "こんにちは、世界。元気ですか？", 132084,
       {{16426, 22180}, {37583, 40038}, {56779, 65872}, {81269, 83724}, {103727, 105632}},
       {{1, 5, 0}, {7, 2, 19733}, {7, 2, 37591}, {10, 5, 63425}, {10, 5, 81277}, {10, 5, 98717},
        {10, 5, 103732}, {10, 5, 121695}, {10, 5, 125773}},
       {"こんにちは、", "世界。", "元気ですか？"}},
      {"Han with brackets and Latin letters", "sit/cmn",
       "「你好」，他说。AI时代来了！", 75329,
       {{17983, 22483}, {37729, 44367}},
       {{2, 1, 0}, {3, 1, 7498}, {6, 1, 21462}, {7, 1, 30338}, {9, 2, 44367}, {11, 1, 47545},
        {12, 1, 53251}, {13, 1, 60215}, {14, 1, 66647}},
       {"「你好」，", "他", "说。", "AI时代", "来", "了！"}},
      {"Han: a curly single quote opens the word after it", "sit/cmn",
       "她说‘好的。’然后走了。", 75486,
       {{32641, 39638}},
       {{1, 1, 0}, {2, 1, 8874}, {2, 1, 15807}, {5, 1, 24523}, {8, 1, 39480}, {9, 1, 47334},
        {10, 1, 56301}, {11, 1, 65038}},
       {"她", "说 | ‘好的。’", "然后", "走了。"}},  // no event on 好
      {"Han: a straight single quote after a full stop", "sit/cmn",
       "我说好的。'再见。'他走了。", 90728,
       {{28322, 35312}, {56005, 64523}},
       {{1, 1, 0}, {2, 1, 4545}, {3, 1, 11484}, {4, 1, 20191}, {7, 1, 35158}, {8, 1, 44077},
        {5, 0, 62797}, {11, 1, 63502}, {12, 1, 71535}, {13, 1, 80269}},
       {"我", "说", "好的。", "'再见。'", "他", "走了。"}},
      {"Han: a curly single quote after a full stop", "sit/cmn",
       "我说好的。‘再见。’他走了。", 92447,
       {{28322, 37736}, {58429, 66242}},
       {{1, 1, 0}, {2, 1, 4545}, {3, 1, 11484}, {4, 1, 20191}, {7, 1, 37582}, {8, 1, 46501},
        {11, 1, 65221}, {12, 1, 73254}, {13, 1, 81988}},
       {"我", "说", "好的。", "‘再见。’", "他", "走了。"}},
      {"Han: a Latin name and a number stay glued to it", "sit/cmn",
       "这是GPT-4o模型。", 51801,
       {},
       {{1, 1, 0}, {2, 1, 8394}, {3, 3, 14002}, {7, 1, 28904}, {8, 1, 34094}, {9, 1, 37492},
        {10, 1, 43656}},
       {"这", "是GPT-4o模型。"}},
      {"Japanese: one event over a whole sentence", "jpx/ja",
       "東京スカイツリーは高いです。", 126969,
       {{0, 2447}, {17839, 20295}, {55405, 57332}, {78064, 80511}, {102629, 104533}},
       {{1, 13, 0}, {1, 13, 17848}, {1, 13, 35522}, {1, 13, 39626}, {1, 13, 43705}, {1, 13, 46006},
        {1, 13, 51470}, {1, 13, 55432}, {1, 13, 73391}, {1, 13, 78064}, {1, 13, 95443},
        {1, 13, 97730}, {1, 13, 102633}, {1, 13, 120738}},
       {"東京 | スカイツリーは | 高いです。"}},
      {"Japanese with a Latin name and a spaced number", "jpx/ja",
       "コンピューターのOSはWindows 11です。", 161874,
       {{10856, 12774}, {31915, 33817}, {54702, 56603}, {76934, 78309}, {92970, 94872}},
       {{1, 18, 0}, {1, 18, 4217}, {1, 18, 6022}, {1, 18, 10874}, {1, 18, 28871}, {1, 18, 31917},
        {1, 18, 49650}, {1, 18, 54703}, {1, 18, 72521}, {1, 18, 76935}, {1, 18, 82427},
        {1, 18, 88259}, {1, 18, 92970}, {1, 18, 104152}, {1, 18, 109780}, {1, 18, 115117},
        {1, 18, 120085}, {1, 18, 125489}, {1, 18, 135995}, {20, 2, 141717}, {22, 2, 154056}},
       {"コンピューターのOSはWindows", "11です。"}},
      {"Thai", "tai/th",
       "สวัสดีครับ ยินดีต้อนรับ", 44711,
       {{33454, 34984}},
       {{1, 10, 0}, {12, 6, 22701}, {19, 5, 33454}},
       {"สวัสดีครับ", "ยินดีต้อนรับ"}},  // espeak's second event is two marks into a word
      {"dashes and an ellipsis at the edges", "gmw/en-US",
       "— Hello there … friend!", 33641,
       {{0, 2695}, {17988, 23243}},
       {{3, 5, 2424}, {9, 5, 9160}, {17, 6, 22977}, {16, 0, 33377}},
       {"— Hello", "there …", "friend!"}},
      {"an ampersand", "gmw/en-US",
       "rock & roll", 18619,
       {},
       {{1, 4, 0}, {6, 1, 5889}, {8, 4, 10682}},
       {"rock &", "roll"}},
      {"no letter at all", "gmw/en-US",
       "!!!", 19817,
       {{18447, 19817}},
       {{3, 1, 0}},
       {"!!!"}},
      // clang-format on
  };
  return rows;
}

// The recording's sound: loud but where it was quiet.
std::vector<std::int16_t> Sound(const Recording& row) {
  // The exact value does not matter as long as it counts as sound; only the places of the pauses
  // affect the timing.
  std::vector<std::int16_t> samples(static_cast<std::size_t>(row.samples), 8000);
  for (const auto& [from, to] : row.quiet) {
    // The end is not included, so a stretch may reach the last sample: "!!!" is quiet from 18447
    // to 19817 and has 19817 samples. A pair must lie within the recording, as nothing here checks
    // its bounds.
    std::fill(samples.begin() + from, samples.begin() + to, std::int16_t{0});
  }
  return samples;
}

// Compares only which words share a span. The times of the recordings are checked in
// EveryRecordingKeepsTheTextAndTheOrderOfItsSpeech.
TEST(MapWordEvents, RecordedEventsGiveEveryWrittenWord) {
  for (const Recording& row : Recordings()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SpanTexts(MapWordEvents(row.text, row.events)), row.spans);
  }
}

// The texts' own characters, white space aside.
std::u32string WithoutWhiteSpace(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    // NextChar moves i past the character it reads, which is why the loop has no step of its own.
    // The same holds for the other loops over text here.
    const char32_t c = NextChar(text, i);
    if (!IsUnicodeWhiteSpace(c)) out += c;
  }
  return out;
}

// One such character is enough, so a mixed text like "这是GPT-4o模型。" counts as a whole.
bool HasTextWithoutSpaces(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (WrittenWithoutSpaces(NextChar(text, i))) return true;
  }
  return false;
}

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string token;
  // Runs one round past the last byte, so that a token touching the end of the text is stored by
  // the same branch as one followed by white space.
  for (std::size_t i = 0; i <= text.size();) {
    const std::size_t at = i;
    // The end is tested first, so NextChar is not called with nothing left to read.
    if (i == text.size() || IsUnicodeWhiteSpace(NextChar(text, i))) {
      // Runs of white space add no empty tokens. The exchange hands the token over and leaves an
      // empty one to fill next.
      if (!token.empty()) tokens.push_back(std::exchange(token, {}));
      // In the last round nothing moved i forward, so without this break the loop would not end.
      if (at == text.size()) break;
    } else {
      // Copies all bytes of the character just read, which may be more than one in UTF-8.
      token += text.substr(at, i - at);
    }
  }
  return tokens;
}

// The word closes a sentence: a sentence mark at its end, closing quotes and
// brackets aside.
bool ClosesSentence(std::string_view word) {
  std::u32string text = WithoutWhiteSpace(word);
  // Takes off as many closing marks as there are: now." becomes now. and then counts as the end of
  // a sentence. A word made of such marks alone ends up empty and closes nothing.
  while (!text.empty() &&
         std::u32string_view(U"\"”’')」").find(text.back()) != std::u32string_view::npos) {
    text.pop_back();
  }
  // A full stop after a short form counts too, so "Dr." closes a sentence here. That only makes
  // the check stricter: "Dr." must then end before the first event of "Smith".
  return !text.empty() &&
         std::u32string_view(U".!?。！？؟…").find(text.back()) != std::u32string_view::npos;
}

// For every recording: the words are the text as written, in order, and each
// one lies after the one before it and inside its sentence's stretch of
// audio (from the sentence's first event to the next sentence's first).
TEST(SpeechWords, EveryRecordingKeepsTheTextAndTheOrderOfItsSpeech) {
  for (const Recording& row : Recordings()) {
    SCOPED_TRACE(row.name);
    // Runs both steps on the rebuilt sound. The checks below derive their limits from the events
    // directly, not from the spans, so they do not lean on the mapping they test.
    const std::vector<TimedWord> words =
        TimeWords(MapWordEvents(row.text, row.events), Sound(row), kRate);
    std::vector<std::string> texts;
    for (const TimedWord& word : words) texts.push_back(word.word);
    if (HasTextWithoutSpaces(row.text)) {
      // The words of such a text do not show where white space stood between them, so it is left
      // out on both sides.
      EXPECT_EQ(WithoutWhiteSpace(JoinTexts(texts, "")), WithoutWhiteSpace(row.text));
      // The same words as word alignment gives a recording of the text, so
      // captions read alike whichever voice spoke it.
      std::vector<std::string> aligned;
      for (const std::string& token : Tokens(row.text)) {
        // A token wholly in a script with spaces stays one word; the others are cut by
        // CutIntoWords, as in "AI时代来了！", which gives "AI时代", "来" and "了！".
        if (!HasTextWithoutSpaces(token)) {
          aligned.push_back(token);
          continue;
        }
        for (std::string_view word : CutIntoWords(token)) aligned.emplace_back(word);
      }
      EXPECT_EQ(texts, aligned);
    } else {
      // A word may hold a space itself, as "waited —" does. Joining both lists with single spaces
      // makes them equal wherever the cuts between words fall, and still shows a lost, doubled or
      // moved token.
      EXPECT_EQ(JoinTexts(texts, " "), JoinTexts(Tokens(row.text), " "));
    }

    const std::uint64_t duration_ms = SamplesToMs(static_cast<std::uint64_t>(row.samples), kRate);
    for (std::size_t w = 0; w < words.size(); ++w) {
      SCOPED_TRACE(words[w].word);
      EXPECT_LE(words[w].start_ms, words[w].end_ms);
      // Words may touch but not overlap, and the last one may not outlast the recording.
      EXPECT_LE(words[w].end_ms, w + 1 < words.size() ? words[w + 1].start_ms : duration_ms);
    }

    // Sentences as ranges of the text's characters without white space.
    std::vector<std::pair<std::size_t, std::size_t>> sentences;  // first word, characters before it
    std::size_t characters = 0;
    for (std::size_t w = 0; w < words.size(); ++w) {
      // A sentence is kept as its first word and the number of characters before it, white space
      // not counted. For She said, "Come home now." Then she left. the entries are {0, 0} and {5,
      // 22}, as the first five words hold 22 characters.
      if (w == 0 || ClosesSentence(words[w - 1].word)) sentences.push_back({w, characters});
      characters += WithoutWhiteSpace(words[w].word).size();
    }
    // Each event's place among those characters.
    std::vector<std::size_t> place_of;  // per character of the text
    std::size_t place = 0;
    for (std::size_t i = 0; i < row.text.size();) {
      // The place is stored before it is raised, so white space gets the place of the next written
      // character. In "In 1999" the space and the 1 both get place 2. This lets events be compared
      // with the sentence starts above, whatever spaces the words hold.
      place_of.push_back(place);
      if (!IsUnicodeWhiteSpace(NextChar(row.text, i))) ++place;
    }
    // The first event sample of each sentence, when it has one.
    std::vector<std::optional<std::int64_t>> first_event(sentences.size());
    for (const WordEvent& event : row.events) {
      // Leaves out events that speak no word, such as the closing {53, 0, 78316}, and those
      // outside the text, which would index past place_of.
      if (event.length <= 0 || event.text_position < 1 ||
          static_cast<std::size_t>(event.text_position) > place_of.size()) {
        continue;
      }
      // Event positions start at 1, the vector at 0. In the quoted sentence above, the event at 28
      // is the T of "Then" and gives place 22, the start of the second sentence.
      const std::size_t at = place_of[static_cast<std::size_t>(event.text_position - 1)];
      // Walks back to the last sentence that starts at or before the event. The first one starts
      // at place 0, so s reaches 0 only when there are no sentences at all.
      std::size_t s = sentences.size();
      while (s > 0 && sentences[s - 1].second > at) --s;
      if (s == 0) continue;
      auto& first = first_event[s - 1];
      // Several events fall in one sentence, and the earliest sample is kept whatever order they
      // come in.
      first = first ? std::min(*first, event.sample) : event.sample;
    }
    for (std::size_t s = 0; s < sentences.size(); ++s) {
      const std::size_t end_word = s + 1 < sentences.size() ? sentences[s + 1].first : words.size();
      // Used for the last sentence, and also when no later sentence has an event of its own.
      std::int64_t stretch_end = row.samples;
      // Looks beyond the next sentence because that one may have no event; the limit is then the
      // first event found after it. In the quoted sentence, the words up to now." must end by
      // sample 47942, where "Then" begins.
      for (std::size_t later = s + 1; later < sentences.size(); ++later) {
        if (first_event[later]) {
          stretch_end = *first_event[later];
          break;
        }
      }
      for (std::size_t w = sentences[s].first; w < end_word; ++w) {
        SCOPED_TRACE(words[w].word);
        // Without an event the sentence has no known beginning, so only the upper limit can be
        // checked.
        if (first_event[s]) {
          EXPECT_GE(words[w].start_ms,
                    SamplesToMs(static_cast<std::uint64_t>(*first_event[s]), kRate));
        }
        EXPECT_LE(words[w].end_ms, SamplesToMs(static_cast<std::uint64_t>(stretch_end), kRate));
      }
    }
  }
}

// Each row pins one rule with made-up events. Their samples only need a plausible order, since the
// spans' words alone are compared; the next test covers the starts.
TEST(MapWordEvents, WordsAndTheirSpans) {
  struct Row {
    const char* name;
    std::string text;
    // Positions count characters from 1 here too: in "读过三遍。」《春天来了。》" the event at 8 is on 春, yet
    // its word begins with the opening mark before it.
    std::vector<WordEvent> events;
    // Words joined by " | " share one span. In "a b c" with events at 1, 5 and then 3, the last
    // points back behind "c", so "b" gets no start of its own and the result is "a | b" and "c".
    std::vector<std::string> spans;
  } rows[] = {
      {"an event covering part of a hyphenated word times the whole token",
       "co-op eggs",
       {{1, 2, 0}, {7, 4, 9000}},
       {"co-op", "eggs"}},
      {"the unspoken dash joins the word before; the length-0 trailer is dropped",
       "eggs — really. Then",
       {{1, 4, 0}, {8, 6, 13426}, {16, 4, 29000}, {20, 0, 40000}},
       {"eggs —", "really.", "Then"}},
      {"a dash after a line break joins after one space",
       "end\n—\tgo",
       {{1, 3, 0}, {7, 2, 50}},
       {"end —", "go"}},
      {"punctuation tokens join the word before, even with an event of their own",
       "\"Hi,\" !!",
       {{1, 4, 0}, {7, 2, 500}},
       {"\"Hi,\" !!"}},
      {"an event in white space belongs to the next token",
       "one  two",
       {{1, 3, 0}, {4, 3, 100}},
       {"one", "two"}},
      {"events past the text are dropped", "one", {{1, 3, 0}, {9, 2, 100}}, {"one"}},
      {"words before the first event join its span",
       "Uh well now",
       {{4, 4, 30}, {9, 3, 90}},
       {"Uh | well", "now"}},
      {"a word whose event points back shares the span before it",
       "a b c",
       {{1, 1, 0}, {5, 1, 900}, {3, 1, 1000}},
       {"a | b", "c"}},
      {"without any event the words share one span", "a b", {}, {"a | b"}},
      {"a leading bracket stays with its word; an event inside a word starts nothing",
       "「你好」",
       {{2, 1, 0}, {3, 1, 70}},
       {"「你好」"}},
      {"an event on a leading mark starts its word",
       "好。「你好」",
       {{1, 1, 0}, {3, 1, 70}},
       {"好。", "「你好」"}},
      {"a word without an event on its first letter shares the span before",
       "今天天气很好",
       {{1, 1, 0}, {4, 1, 70}, {5, 1, 90}},
       {"今天 | 天气", "很好"}},
      {"no-space text without events is one word per token", "你好 世界", {}, {"你好 | 世界"}},
      {"an opening mark after a full stop begins the next word",
       "读过三遍。」《春天来了。》",
       {{1, 1, 0}, {2, 1, 10}, {3, 1, 20}, {4, 1, 30}, {8, 1, 40}, {9, 1, 50}, {10, 1, 60}, {11, 1, 70}},
       {"读", "过", "三", "遍。」", "《春天", "来", "了。》"}},
      {"dialogue after a japanese full stop",
       "雨が降りました。「大丈夫？」",
       {{1, 2, 0}, {3, 5, 10}, {10, 3, 20}},
       {"雨が", "降りました。", "「大丈夫？」"}},
      {"an initial quote opens, a final one closes", "了。“好”", {{1, 1, 0}, {4, 1, 10}}, {"了。", "“好”"}},
      {"straight quotes open and close in turn",
       "他说\"你好\"然后",
       {{1, 1, 0}, {2, 1, 10}, {4, 1, 20}, {5, 1, 30}, {7, 1, 40}, {8, 1, 50}},
       {"他", "说", "\"你好\"", "然后"}},
      {"a number goes with the han after it",
       "价格3.5%的",
       {{1, 1, 0}, {2, 1, 10}, {3, 1, 20}, {5, 1, 30}, {7, 1, 40}},
       {"价格", "3.5%的"}},
      {"a thai token is one word, whatever its events",
       "เที่ยวบ่าย สวัสดี",
       {{1, 3, 0}, {5, 2, 40}, {8, 3, 80}, {12, 6, 120}},
       {"เที่ยวบ่าย", "สวัสดี"}},
      {"so are lao, khmer and myanmar tokens",
       "ສະບາຍດີ សួស្តី မင်္ဂလာပါ",
       {{1, 3, 0}, {4, 4, 10}, {9, 3, 20}, {12, 3, 30}, {16, 4, 40}, {20, 5, 50}},
       {"ສະບາຍດີ", "សួស្តី", "မင်္ဂလာပါ"}},
      {"kana is cut into its readers' words, not at espeak's events",
       "ありがとう、ございます。",
       {{1, 2, 0}, {3, 3, 10}, {7, 6, 20}},
       {"ありがとう、", "ございます。"}},
      {"thai after han in one token stays glued to it",
       "你好ไทย",
       {{1, 1, 0}, {2, 1, 10}, {3, 3, 20}, {5, 1, 30}},
       {"你好ไทย"}},
      {"a no-break space holds its token together",
       "pas\u00a0: jamais\u202f! «\u00a0bien\u00a0» 10\u2007000",
       {{1, 3, 0}, {8, 6, 100}, {17, 6, 200}, {25, 6, 300}},
       {"pas\u00a0:", "jamais\u202f!", "«\u00a0bien\u00a0»", "10\u2007000"}},
      {"an event on a no-break space stays in its token",
       "pas\u00a0: plus",
       {{1, 3, 0}, {4, 1, 50}, {7, 4, 100}},
       {"pas\u00a0:", "plus"}},
      {"nothing to say", " \n ", {{1, 1, 0}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SpanTexts(MapWordEvents(row.text, row.events)), row.spans);
  }
}

TEST(MapWordEvents, StartsAreTheFirstEventsSamplesAndNeverGoBack) {
  // The word "b" has two events, both earlier than the start of "a" at 100. Its first, 50, is
  // raised to 100, so starts may be equal but do not run backwards.
  const std::vector<WordEvent> events = {{1, 1, 100}, {3, 1, 50}, {3, 1, 70}, {5, 1, 900}};
  const std::vector<SpokenSpan> spans = MapWordEvents("a b c", events);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].start_sample, 100);
  EXPECT_EQ(spans[1].start_sample, 100);
  EXPECT_EQ(spans[2].start_sample, 900);
}

TEST(TimeWords, EndsAtTheNextStartUnlessAPauseComesFirst) {
  // 1000 samples a second: sound, a 400 ms pause, sound, 20 ms of quiet, sound.
  std::vector<std::int16_t> samples(3000, 0);
  for (int i = 0; i < 500; ++i) samples[i] = 8000;
  // Negative on purpose: loudness has to be judged by distance from zero, or the whole of "two"
  // would pass for silence.
  for (int i = 900; i < 1480; ++i) samples[i] = -8000;
  for (int i = 1500; i < 2000; ++i) samples[i] = 8000;
  // The first word could last until 900, where the next begins, but the sound stops at 500. The
  // third has no word after it and 1000 silent samples behind it, so its end must come from the
  // sound as well.
  const std::vector<SpokenSpan> spans = {{0, {"one."}}, {900, {"two"}}, {1500, {"three"}}};
  const std::vector<TimedWord> timed = TimeWords(spans, samples, 1000);
  ASSERT_EQ(timed.size(), 3u);
  EXPECT_EQ(timed[0].start_ms, 0u);
  EXPECT_EQ(timed[0].end_ms, 500u);   // pulled back over the pause
  EXPECT_EQ(timed[1].end_ms, 1500u);  // a short gap stays with the word
  EXPECT_EQ(timed[2].start_ms, 1500u);
  EXPECT_EQ(timed[2].end_ms, 2000u);  // the last word ends with its sound
}

// espeak speaks "In the", "had been" and "tout le monde" under one event
// each; the pause after "been" is nobody's.
TEST(TimeWords, WordsOfOneSpanShareItByTheirLetters) {
  std::vector<std::int16_t> samples(2000, 8000);
  // The pause lies inside the time of "had been", from 500 to the next start at 1500, so the two
  // words share only the 500 ms before it.
  std::fill(samples.begin() + 1000, samples.begin() + 1500, std::int16_t{0});
  const std::vector<SpokenSpan> spans = {
      {0, {"In", "the"}}, {500, {"had", "been"}}, {1500, {"tout", "le", "monde."}}};
  const std::vector<TimedWord> timed = TimeWords(spans, samples, 1000);
  // Times are split by letters, without the full stop, and fractions are cut off. "In the" has 2
  // and 3 letters over 500 ms, so "In" ends at 200. "had been" has 3 and 4 over 500 ms, so "had"
  // ends at 500 + 214. "tout le monde." has 4, 2 and 5, so the cuts fall 4/11 and 6/11 into its
  // 500 ms, at 1681 and 1772.
  struct Expected {
    const char* word;
    std::uint64_t start_ms, end_ms;
  } expected[] = {{"In", 0, 200},        {"the", 200, 500},    {"had", 500, 714},
                  {"been", 714, 1000},   {"tout", 1500, 1681}, {"le", 1681, 1772},
                  {"monde.", 1772, 2000}};
  // Stops the test on a wrong count, since the loop reads expected at each index of timed.
  ASSERT_EQ(timed.size(), std::size(expected));
  for (std::size_t i = 0; i < timed.size(); ++i) {
    SCOPED_TRACE(expected[i].word);
    EXPECT_EQ(timed[i].word, expected[i].word);
    EXPECT_EQ(timed[i].start_ms, expected[i].start_ms);
    EXPECT_EQ(timed[i].end_ms, expected[i].end_ms);
  }
}

TEST(TimeWords, StaysWithinTheAudio) {
  const std::vector<std::int16_t> samples(100, 9000);
  // The second span starts at 500 ms, but the sound lasts only 100. Its start is pulled back to
  // 100, and "b" and "c" are still returned, with no length, so no word of the text is lost.
  const std::vector<SpokenSpan> spans = {{40, {"a"}}, {500, {"b", "c"}}};
  const std::vector<TimedWord> timed = TimeWords(spans, samples, 1000);
  ASSERT_EQ(timed.size(), 3u);
  EXPECT_EQ(timed[1].start_ms, 100u);
  EXPECT_EQ(timed[2].end_ms, 100u);
  // Pulling a later start back must not leave the word before it reaching past that start.
  EXPECT_LE(timed[0].end_ms, timed[1].start_ms);
}

}  // namespace
}  // namespace rb::sidecar
