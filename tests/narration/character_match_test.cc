#include "narration/character_match.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace rb {
namespace {

constexpr std::size_t X = kUnmatched;

// Partners are in order in both texts.
void ExpectInOrder(std::u32string_view a, std::u32string_view b,
                   const std::vector<std::size_t>& match) {
  ASSERT_EQ(match.size(), a.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < match.size(); ++i) {
    if (match[i] == X) continue;
    ASSERT_GE(match[i], next) << i;
    ASSERT_LT(match[i], b.size()) << i;
    next = match[i] + 1;
  }
}

TEST(MatchInOrder, Edits) {
  struct Row {
    const char* name;
    std::u32string a;
    std::u32string b;
    std::vector<std::size_t> match;
    std::vector<std::size_t> a_words = {};
    std::vector<std::size_t> b_words = {};
  };
  const Row rows[] = {
      {"the same", U"高铁站", U"高铁站", {0, 1, 2}},
      {"misheard", U"高铁站到了", U"高贴站到了", {0, 1, 2, 3, 4}},
      {"left out", U"高铁站到了", U"高站到了", {0, X, 1, 2, 3}},
      {"added", U"高铁站", U"高高铁站", {0, 2, 3}},
      {"nothing heard", U"高铁", U"", {X, X}},
      {"nothing said", U"", U"高铁", {}},
      {"nothing alike", U"私達", U"わたしたち", {0, 1}},
      {"a doubled character", U"好好学习", U"好学习", {0, X, 1, 2}},
      // Of as many edits, the one that keeps what was heard right.
      {"a character heard, the next not", U"今天", U"嗯今", {1, X}},
      {"one added, one left out", U"高铁站到了", U"嗯高站到了", {1, X, 2, 3, 4}},
      // Of as many edits alike, the one that keeps a word's characters
      // together: 高铁 站, the added 高 before the word, not inside it.
      {"added before a word", U"高铁站", U"高高铁站", {1, 2, 3}, {0, 0, 1}},
      // A made-up ending that ends as the narration does: the last word is
      // where it was said, the made-up words after it.
      {"a made-up ending",
       U"整理しました",
       U"整理しましたご視聴ありがとうございました",
       {0, 1, 2, 3, 4, 5},
       {0, 0, 1, 1, 1, 1}},
      // A word left out whose letters the next word also holds: the next
      // word's entry is not pulled apart for it ("two" of "one two three").
      {"a word left out",
       U"onetwothree",
       U"onethree",
       {0, 1, 2, X, X, X, 3, 4, 5, 6, 7},
       {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 2},
       {0, 0, 0, 1, 1, 1, 1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::size_t> match = MatchInOrder(row.a, row.b, row.a_words, row.b_words);
    EXPECT_EQ(match, row.match);
    ExpectInOrder(row.a, row.b, match);
  }
}

// Long texts: one of them with 5% of its characters changed, a passage
// only one of them holds, and stretches of one repeated character that
// give no anchor. The characters left as they were are matched with
// themselves.
TEST(MatchInOrder, LongTextsWithPassagesOfTheirOwn) {
  std::mt19937 random(3);
  std::uniform_int_distribution<char32_t> han(0x4E00, 0x4E00 + 3000);
  std::uniform_real_distribution<double> chance(0, 1);
  const auto text = [&](std::size_t size) {
    std::u32string out;
    for (std::size_t i = 0; i < size; ++i) out += han(random);
    return out;
  };
  struct Row {
    const char* name;
    std::u32string before, own_a, own_b, after;
  };
  const Row rows[] = {
      {"mostly alike", text(30000), U"", U"", text(30000)},
      {"a passage never spoken", text(20000), text(3000), U"", text(20000)},
      {"a passage heard that was not written", text(20000), U"", text(2500), text(20000)},
      {"different passages in one place", text(20000), text(3000), text(2000), text(20000)},
      {"a repeated character", text(5000), std::u32string(5000, U'哈'), std::u32string(4000, U'哈'),
       text(5000)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::u32string a = row.before + row.own_a + row.after;
    // b: the same text, 5% of its characters misheard, left out or added,
    // and where each character of a is heard.
    std::u32string b;
    std::vector<std::size_t> truth(a.size(), X);
    const auto hear = [&](const std::u32string& part, std::size_t offset) {
      for (std::size_t i = 0; i < part.size(); ++i) {
        const double roll = chance(random);
        if (roll < 0.02) {
          b += han(random);
        } else if (roll < 0.035) {
          continue;
        } else {
          if (roll < 0.05) b += han(random);
          truth[offset + i] = b.size();
          b += part[i];
        }
      }
    };
    hear(row.before, 0);
    b += row.own_b;
    hear(row.after, row.before.size() + row.own_a.size());
    const std::vector<std::size_t> match = MatchInOrder(a, b);
    ExpectInOrder(a, b, match);
    std::size_t heard = 0;
    std::size_t right = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (truth[i] == X) continue;
      ++heard;
      right += match[i] == truth[i] ? 1 : 0;
    }
    EXPECT_GE(static_cast<double>(right), 0.995 * static_cast<double>(heard))
        << right << " of " << heard;
  }
}

}  // namespace
}  // namespace rb
