#include "narration/character_match.h"

#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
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

// What an alignment costs, as MatchInOrder's header states it, most telling
// first: the characters not alike (an insertion or a deletion one, a
// substitution two), the characters one text passes over inside a word of
// the other, and the edits.
struct Cost {
  std::uint64_t unlike = 0;
  std::uint64_t pulled_apart = 0;
  std::uint64_t edits = 0;
  auto operator<=>(const Cost&) const = default;
  Cost operator+(const Cost& other) const {
    return {unlike + other.unlike, pulled_apart + other.pulled_apart, edits + other.edits};
  }
};

std::ostream& operator<<(std::ostream& out, const Cost& cost) {
  return out << "{unlike " << cost.unlike << ", pulled apart " << cost.pulled_apart << ", edits "
             << cost.edits << "}";
}

// Whether a text's character `p` (or its end) lies inside a word: the
// characters before and at it belong to one.
bool Inside(const std::vector<std::size_t>& words, std::size_t p) {
  return p > 0 && p < words.size() && words[p - 1] == words[p];
}

// The two texts and their words, with the costs of each step of an
// alignment: passing over b's character with the first p of a behind,
// leaving out a's with the first q of b behind, pairing two.
struct Texts {
  std::u32string a, b;
  std::vector<std::size_t> a_words, b_words;
  Cost PassOver(std::size_t p) const { return {1, Inside(a_words, p) ? 1u : 0u, 1}; }
  Cost LeaveOut(std::size_t q) const { return {1, Inside(b_words, q) ? 1u : 0u, 1}; }
  Cost Pair(std::size_t i, std::size_t j) const { return a[i] == b[j] ? Cost{} : Cost{2, 0, 1}; }

  // The cheapest alignment whose pairs `allowed` admits, by a plain table
  // over the whole texts; every character of either text in a pair it
  // `must` keep is paired.
  Cost Cheapest(const std::function<bool(std::size_t, std::size_t)>& allowed,
                const std::vector<bool>& a_paired = {},
                const std::vector<bool>& b_paired = {}) const {
    constexpr std::uint64_t kNever = std::numeric_limits<std::uint32_t>::max();
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    std::vector<std::vector<Cost>> table(n + 1, std::vector<Cost>(m + 1, Cost{kNever, 0, 0}));
    table[0][0] = {};
    for (std::size_t i = 0; i <= n; ++i) {
      for (std::size_t j = 0; j <= m; ++j) {
        Cost& here = table[i][j];
        if (i > 0 && j > 0 && allowed(i - 1, j - 1))
          here = std::min(here, table[i - 1][j - 1] + Pair(i - 1, j - 1));
        if (i > 0 && (a_paired.empty() || !a_paired[i - 1]))
          here = std::min(here, table[i - 1][j] + LeaveOut(j));
        if (j > 0 && (b_paired.empty() || !b_paired[j - 1]))
          here = std::min(here, table[i][j - 1] + PassOver(i));
      }
    }
    return table[n][m];
  }
};

// On small random texts of few letters (so that alignments alike in one
// cost are many), with words and without, the match costs exactly what the
// cheapest alignment does.
TEST(MatchInOrder, CostsWhatThePlainTableSaysIsCheapest) {
  const struct {
    const char* name;
    char32_t letters;     // drawn from 'a' on
    std::size_t longest;  // characters of either text
    bool words;
  } rows[] = {
      {"two letters, no words", 2, 8, false},
      {"three letters, words", 3, 10, true},
      {"four letters, words", 4, 12, true},
      {"many letters, words", 12, 12, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::mt19937 random(17);
    std::uniform_int_distribution<char32_t> letter(U'a', U'a' + row.letters - 1);
    std::uniform_int_distribution<std::size_t> length(0, row.longest);
    std::uniform_real_distribution<double> chance(0, 1);
    const auto text = [&](std::u32string& out, std::vector<std::size_t>& words) {
      for (std::size_t k = length(random); k > 0; --k) {
        out += letter(random);
        if (row.words)
          words.push_back(words.empty() || chance(random) < 0.4 ? words.size() : words.back());
      }
      // Word numbers only need to tell neighbours apart.
    };
    for (int trial = 0; trial < 400; ++trial) {
      Texts texts;
      text(texts.a, texts.a_words);
      text(texts.b, texts.b_words);
      SCOPED_TRACE(::testing::Message() << "trial " << trial);
      const std::vector<std::size_t> match =
          MatchInOrder(texts.a, texts.b, texts.a_words, texts.b_words);
      ExpectInOrder(texts.a, texts.b, match);
      std::vector<bool> a_paired(texts.a.size(), false);
      std::vector<bool> b_paired(texts.b.size(), false);
      for (std::size_t i = 0; i < match.size(); ++i) {
        if (match[i] == X) continue;
        a_paired[i] = true;
        b_paired[match[i]] = true;
      }
      const Cost answered = texts.Cheapest(
          [&](std::size_t i, std::size_t j) { return match[i] == j; }, a_paired, b_paired);
      const Cost cheapest = texts.Cheapest([](std::size_t, std::size_t) { return true; });
      EXPECT_EQ(answered, cheapest);
    }
  }
}

}  // namespace
}  // namespace rb
