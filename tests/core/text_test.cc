/*
 * Compares the text helpers of core/text.h with exact expected strings: trimming, changes of case,
 * cutting by code points, redacting a secret and joining lists. Where a test has a table, it loops
 * over the rows and gives SCOPED_TRACE the row's name, so a failure says which case broke. The
 * checks are EXPECT rather than ASSERT, so one bad row does not hide the rows after it. The tests
 * share no state and can run in any order.
 */
#include "core/text.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace rb {
namespace {

// White space goes by Unicode: U+00A0, U+2003 and U+3000 are cut from the ends, while U+200B stays
// because it does not count as white space. Blanks inside the text survive. A byte that is not
// valid UTF-8 counts as text, so "\xff " loses just its space.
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

// Only A to Z fold: a letter of another script, or a byte of one, never
// becomes an ASCII letter and never compares equal to one.
TEST(AsciiFolding, OnlyAToZChange) {
  struct Row {
    const char* name;
    std::string in;
    std::string lower;
  } rows[] = {
      {"mixed case", "Video.WEBM", "video.webm"},
      {"digits and marks", "A-1_Z+.", "a-1_z+."},
      {"accented capital kept", "\u00C9T\u00C9", "\u00C9t\u00C9"},
      {"Kelvin sign is not K", "\u212A", "\u212A"},
      {"Turkish dotted capital kept", "\u0130D", "\u0130d"},
      {"high bytes kept", "\xC0\xDA", "\xC0\xDA"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AsciiLower(row.in), row.lower);
    // The input must also equal its own lowered form, so a letter that AsciiLower folds but the
    // comparison does not would fail here.
    EXPECT_TRUE(EqualsIgnoringAsciiCase(row.in, row.lower));
  }
  // These pairs cover the refusals, which the rows above cannot, since both of their sides are
  // meant to match.
  struct Pair {
    const char* name;
    std::string a, b;
    bool equal;
  } pairs[] = {
      {"case only", "Content-Type", "content-type", true},
      {"lengths differ", "json", "json ", false},
      {"Kelvin sign against k", "\u212A", "k", false},
      {"empty", "", "", true},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    EXPECT_EQ(EqualsIgnoringAsciiCase(pair.a, pair.b), pair.equal);
  }
}

TEST(MapCharsToUnderscore, OneUnderscorePerCharacter) {
  // The predicate sees single bytes, yet a refused character gives one underscore however many
  // bytes it has: the two-byte é and the four-byte emoji each turn into one. A stray invalid byte
  // counts as one character.
  auto keep = [](char c) { return IsAsciiAlnum(c); };
  EXPECT_EQ(MapCharsToUnderscore("été.wav", keep), "_t__wav");
  EXPECT_EQ(MapCharsToUnderscore("a😀b", keep), "a_b");
  EXPECT_EQ(MapCharsToUnderscore("a\xff" "b", keep), "a_b");
}

TEST(LowercaseUnicode, FullLowerCasing) {
  // The capital sigma stands at the start of its word, so it becomes σ; the word-final form ς is
  // not covered.
  EXPECT_EQ(LowercaseUnicode("Bravo ÉCOLE ΣΑ"), "bravo école σα");
}

// The ligature grows too, to FI, so nine code points come out as eleven.
TEST(UppercaseUnicode, FullUpperCasingGrowsText) {
  // "ß" upper-cases to two letters: the cut must not assume one for one.
  EXPECT_EQ(UppercaseUnicode("straße ﬁx"), "STRASSE FIX");
}

// A count of 2 on "h\xC3\xA9llo" gives three bytes, because the second code point takes two. A
// count past the end returns the whole text.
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

// The secret is replaced as given, in its trimmed form and as it looks when escaped inside a JSON
// string. With fewer than eight code points after trimming nothing is replaced, since a key such
// as "e" would blot out ordinary words.
TEST(RedactSecret, EveryVerbatimOccurrenceAsSentAndTrimmed) {
  struct Row {
    const char* name;
    std::string text;
    std::string secret;
    std::string want;
  };
  // In the row with the line break the untrimmed form has to be replaced first; otherwise the
  // break would stay behind between the quotes. Literals are split before "abcd" because a hex
  // escape swallows any hex digits that follow it.
  const std::vector<Row> rows = {
      {"quoted once", "Incorrect API key provided: sk-12345678.", "sk-12345678",
       "Incorrect API key provided: [redacted]."},
      {"quoted twice", "sk-1abcdef and sk-1abcdef", "sk-1abcdef", "[redacted] and [redacted]"},
      {"as sent, with its line break", "key 'sk-9abcdef\n' refused", "sk-9abcdef\n",
       "key '[redacted]' refused"},
      {"trimmed form of a padded key", "key sk-9abcdef refused", " sk-9abcdef\n",
       "key [redacted] refused"},
      {"no occurrence", "nothing here", "sk-1abcdef", "nothing here"},
      {"blank secret changes nothing", "a b", " \n", "a b"},
      {"a one-letter key is a paste mistake", "the error mentions abc here", "e",
       "the error mentions abc here"},
      {"seven characters are not redacted", "Broken pipe 1234567", "1234567",
       "Broken pipe 1234567"},
      {"eight characters are", "refused 12345678", "12345678", "refused [redacted]"},
      {"eight characters counted as letters, not bytes", "k \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "abcd",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "abcd", "k [redacted]"},
      {"seven letters of two bytes each are not",
       "k \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "abc", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "abc",
       "k \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "abc"},
      {"padding does not make a short key long", "x abc x", "   abc    ", "x abc x"},
      {"quote and backslash come back escaped in a JSON body",
       R"({"error":"bad key ab\"cd\\efgh"})", R"(ab"cd\efgh)", R"({"error":"bad key [redacted]"})"},
      {"the raw form is redacted too", R"(key ab"cd\efgh)", R"(ab"cd\efgh)", "key [redacted]"},
      {"a control character escaped", R"({"e":"k1234567\t8"})", "k1234567\t8",
       R"({"e":"[redacted]"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RedactSecret(row.text, row.secret), row.want);
  }
}

// The two joins differ only before the first text: {"", "", "a"} gives ", , a" from one and "a"
// from the other. After a text, empty items get their separator from both.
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
