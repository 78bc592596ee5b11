#include "core/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace rb
