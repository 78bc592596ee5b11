/*
 * Checks, row by row, how colour text is read, how a text colour is picked for a background, and
 * which colour text may go into a filter. The parser and the filter check accept different
 * spellings: the parser trims blanks around six hex digits, while the filter check takes names and
 * eight digits but no blanks.
 */
#include "render/colour.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace rb {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

TEST(ColourTest, ParseHexColour) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<Rgb> rgb;
  };
  const Row rows[] = {
      {"hash", "#ff8800", Rgb{255, 136, 0}},
      {"0x upper digits", "0xFF8800", Rgb{255, 136, 0}},
      {"bare", "1a2B3c", Rgb{0x1a, 0x2b, 0x3c}},
      {"blanks around", " \t#ff8800\xE2\x80\x83\n", Rgb{255, 136, 0}},
      {"upper X", "0XFF8800", std::nullopt},
      {"short form", "#f80", std::nullopt},
      {"eight digits", "#ff8800cc", std::nullopt},
      {"function", "rgb(1,2,3)", std::nullopt},
      {"two hashes", "##ff8800", std::nullopt},
      {"hash then 0x", "#0xff8800", std::nullopt},
      {"name", "white", std::nullopt},
      {"blank inside", "#ff 8800", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_hex_colour(row.text), row.rgb);
  }
}

// A grey's luminance equals its channel value, so 0xA0 (160) and 0xA1 (161) sit on either side of
// the limit. Text that is not six hex digits gets white, even where the colour itself is light.
TEST(ColourTest, ContrastTextColour) {
  EXPECT_EQ(contrast_text_colour("0xFFFFFF"), "0x111111");
  EXPECT_EQ(contrast_text_colour("0x808080"), "white");  // luminance 128
  EXPECT_EQ(contrast_text_colour("#A0A0A0"), "white");   // exactly 160
  EXPECT_EQ(contrast_text_colour("#A1A1A1"), "0x111111");
  EXPECT_EQ(contrast_text_colour("red"), "white");
  EXPECT_EQ(contrast_text_colour("#FFFFFF80"), "white");  // not six digits
}

TEST(ColourTest, FilterColourCheck) {
  struct Row {
    const char* name;
    std::string colour;
    bool ok;
  };
  // A quote or a comma would end the value inside an ffmpeg filter string, so such text must fail.
  // The non-ASCII literal is split because \xA9d would be read as one escape.
  const Row rows[] = {
      {"hash six", "#ff8800", true},
      {"0x six", "0xFF8800", true},
      {"bare six", "FF8800", true},
      {"eight digits", "#FF880080", true},
      {"bare eight", "ff880080", true},
      {"name", "gold", true},
      {"mixed-case name", "DarkSlateGray", true},
      {"upper X", "0XFF8800", false},
      {"blanks around", " #ff8800", false},
      {"seven digits", "#ff88001", false},
      {"short form", "#f80", false},
      {"alpha suffix", "white@0.5", false},
      {"quote", "red':textfile='/etc/passwd", false},
      {"separator", "red,drawbox", false},
      {"non-ASCII letter", "r\xC3\xA9" "d", false},
      {"digits only name", "123", false},
      {"empty", "", false},
      {"hash alone", "#", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_filter_colour(row.colour), row.ok);
  }
}

}  // namespace
}  // namespace rb
