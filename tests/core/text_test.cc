#include "core/text.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace rb {
namespace {

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"ascii", "  a b \t\n", "a b"},
      {"nbsp and ideographic", "\u00A0x\u3000", "x"},
      {"only blanks", " \u2003 ", ""},
      {"empty", "", ""},
      {"zero width space is not white space", "\u200Bx", "\u200Bx"},
      {"invalid byte kept", "\xff ", "\xff"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TrimWhiteSpace(row.in), row.out);
  }
}

TEST(MapCharsToUnderscore, OneUnderscorePerCharacter) {
  auto keep = [](char c) { return IsAsciiAlnum(c); };
  EXPECT_EQ(MapCharsToUnderscore("été.wav", keep), "_t__wav");
  EXPECT_EQ(MapCharsToUnderscore("a😀b", keep), "a_b");
  EXPECT_EQ(MapCharsToUnderscore("a\xff" "b", keep), "a_b");
}

TEST(LowercaseUnicode, FullLowerCasing) {
  EXPECT_EQ(LowercaseUnicode("Bravo ÉCOLE ΣΑ"), "bravo école σα");
}

TEST(UppercaseUnicode, FullUpperCasingGrowsText) {
  // "ß" upper-cases to two letters: the cut must not assume one for one.
  EXPECT_EQ(UppercaseUnicode("straße ﬁx"), "STRASSE FIX");
}

TEST(FirstCodePoints, CountsCodePointsNotBytes) {
  struct Row {
    const char* name;
    std::string_view text;
    std::size_t count;
    std::string_view want;
  } rows[] = {
      {"ascii", "hello", 2, "he"},
      {"two-byte letter kept whole", "h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"four-byte emoji", "\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
      {"more than there is", "ab", 9, "ab"},
      {"zero", "ab", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FirstCodePoints(row.text, row.count), row.want);
  }
}

}  // namespace
}  // namespace rb

namespace rb {
namespace {

TEST(RedactSecret, EveryVerbatimOccurrenceAsSentAndTrimmed) {
  struct Row {
    const char* name;
    std::string text;
    std::string secret;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"quoted once", "Incorrect API key provided: sk-123.", "sk-123", "Incorrect API key provided: [redacted]."},
      {"quoted twice", "sk-1 and sk-1", "sk-1", "[redacted] and [redacted]"},
      {"as sent, with its line break", "key 'sk-9\n' refused", "sk-9\n", "key '[redacted]' refused"},
      {"trimmed form of a padded key", "key sk-9 refused", " sk-9\n", "key [redacted] refused"},
      {"no occurrence", "nothing here", "sk-1", "nothing here"},
      {"blank secret changes nothing", "a b", " \n", "a b"},
      {"a short secret never matches inside a mark", "a a", "a", "[redacted] [redacted]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RedactSecret(row.text, row.secret), row.want);
  }
}

TEST(JoinTexts, SeparatorRules) {
  struct Row {
    const char* name;
    std::vector<std::string> items;
    std::string every_gap;     // JoinTexts
    std::string after_text;    // JoinSkippingLeadingEmpty
  } rows[] = {
      {"none", {}, "", ""},
      {"one", {"a"}, "a", "a"},
      {"three", {"a", "b", "c"}, "a, b, c", "a, b, c"},
      {"leading empty", {"", "a"}, ", a", "a"},
      {"two leading empty", {"", "", "a"}, ", , a", "a"},
      {"empty in the middle", {"a", "", "b"}, "a, , b", "a, , b"},
      {"trailing empty", {"a", ""}, "a, ", "a, "},
      {"only empty", {"", ""}, ", ", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(JoinTexts(row.items, ", "), row.every_gap);
    EXPECT_EQ(JoinSkippingLeadingEmpty(row.items, ", "), row.after_text);
  }
  EXPECT_EQ(JoinTexts({"[a]", "[b]"}, ""), "[a][b]");
}

}  // namespace
}  // namespace rb
