#include "narration/word_alignment.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

std::vector<Timed> Snap(const std::string& narration, const std::vector<Timed>& transcript) {
  std::vector<WordTiming> heard;
  for (const Timed& t : transcript) heard.push_back(WordTiming{t.word, t.start, t.end});
  std::vector<Timed> out;
  for (const WordTiming& w : snap_words(narration_words(narration), heard)) {
    out.push_back({w.word, w.start_ms, w.end_ms});
  }
  return out;
}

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
      {"devanagari vowel sign kept", "\u0915\u093f\u0924\u093e\u092c", "\u0915\u093f\u0924\u093e\u092c"},
      {"full mapping", "\u0130", "i\u0307"},
      {"other numbers", "\u00bd\u2167", "\u00bd\u2177"},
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
  struct Row {
    const char* name;
    std::string narration;
    std::vector<Timed> transcript;
    std::vector<Timed> want;
  };
  const Row rows[] = {
      {"direct matches keep the narration's form",
       "Hello, world!",
       {{"hello", 0, 500}, {"world", 600, 1000}},
       {{"Hello,", 0, 500}, {"world!", 600, 1000}}},
      {"a no-break space stays inside its word",
       "Il ne faut pas\u00a0: non",
       {{"il", 0, 100}, {"ne", 100, 200}, {"faut", 200, 400}, {"pas", 400, 600}, {"non", 900, 1200}},
       {{"Il", 0, 100}, {"ne", 100, 200}, {"faut", 200, 400}, {"pas\u00a0:", 400, 600}, {"non", 900, 1200}}},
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
      {"a repeated transcript word is passed over",
       "the cat",
       {{"the", 0, 100}, {"the", 100, 200}, {"cat", 300, 600}},
       {{"the", 0, 100}, {"cat", 300, 600}}},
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
      {"different transcript: both move on",
       "alpha beta",
       {{"gamma", 0, 300}, {"beta", 400, 800}},
       {{"alpha", 0, 400}, {"beta", 400, 800}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Snap(row.narration, row.transcript), row.want);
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
}

}  // namespace
}  // namespace rb
