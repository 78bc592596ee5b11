#include "narration/character_match.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rb {
namespace {

constexpr std::size_t X = kUnmatched;

// Matched characters are equal and in order in both texts.
void ExpectInOrder(std::u32string_view a, std::u32string_view b, const std::vector<std::size_t>& match) {
  ASSERT_EQ(match.size(), a.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < match.size(); ++i) {
    if (match[i] == X) continue;
    ASSERT_GE(match[i], next) << i;
    ASSERT_LT(match[i], b.size()) << i;
    EXPECT_EQ(a[i], b[match[i]]) << i;
    next = match[i] + 1;
  }
}

TEST(MatchInOrder, Edits) {
  struct Row {
    const char* name;
    std::u32string a;
    std::u32string b;
    std::vector<std::size_t> match;
  };
  const Row rows[] = {
      {"the same", U"高铁站", U"高铁站", {0, 1, 2}},
      {"misheard", U"高铁站到了", U"高贴站到了", {0, X, 2, 3, 4}},
      {"left out", U"高铁站到了", U"高站到了", {0, X, 1, 2, 3}},
      {"added", U"高铁站", U"高高铁站", {0, 2, 3}},
      {"nothing heard", U"高铁", U"", {X, X}},
      {"nothing said", U"", U"高铁", {}},
      {"nothing alike", U"私達", U"わたしたち", {X, X}},
      {"a doubled character", U"好好学习", U"好学习", {0, X, 1, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::size_t> match = MatchInOrder(row.a, row.b);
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
      {"a repeated character", text(5000), std::u32string(5000, U'哈'), std::u32string(4000, U'哈'), text(5000)},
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
    EXPECT_GE(static_cast<double>(right), 0.995 * static_cast<double>(heard)) << right << " of " << heard;
  }
}

}  // namespace
}  // namespace rb
