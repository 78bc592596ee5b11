/*
 * Pins down the small text builders behind the ffmpeg filters: easing and entrance expressions,
 * escaping for text and paths, font fitting, decoder choice, and the subtitle clock in both
 * directions. Most tests walk a table and compare whole strings, so spacing, parentheses and the
 * number of decimals are part of what is fixed. The rows lean on edges such as zero, negative and
 * not-a-number input, ties in rounding, and empty text.
 */
#include "render/filter_expr.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rb {
namespace {

// Not-a-number compares false with everything, so a limit written with the comparison the wrong
// way round would let it through into the filter text.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The curve is 3p^2 - 2p^3, where p is the time divided by the duration and clipped to 0 to 1. The
// time expression gets parentheses of its own, so a caller may pass a difference without breaking
// the division.
TEST(FilterExprTest, Smoothstep) {
  EXPECT_EQ(smoothstep_expr("(t-1.500)", 0.4),
            "(3*pow(clip(((t-1.500))/0.400,0,1),2)-2*pow(clip(((t-1.500))/0.400,0,1),3))");
  // Durations that are zero, negative, tiny or not a number end up at 0.050, which keeps the
  // division away from zero.
  const std::string floor = "(3*pow(clip((t)/0.050,0,1),2)-2*pow(clip((t)/0.050,0,1),3))";
  EXPECT_EQ(smoothstep_expr("t", 0), floor);
  EXPECT_EQ(smoothstep_expr("t", -2), floor);
  EXPECT_EQ(smoothstep_expr("t", 0.05), floor);
  EXPECT_EQ(smoothstep_expr("t", kNaN), floor);
  // Just above the floor the duration is kept, and three decimals turn 0.0505 into 0.051.
  EXPECT_EQ(smoothstep_expr("t", 0.0505),
            "(3*pow(clip((t)/0.051,0,1),2)-2*pow(clip((t)/0.051,0,1),3))");
}

// Distances are a share of the frame, rounded to whole pixels: pop takes 5 % of the height (1150
// gives 57.5, so 58), the fades 8 % of the height (86.4 gives 86), zoom-in 4 % of the width and
// the slides 14 % of it. An unknown preset gives no offset on either axis instead of an error.
TEST(FilterExprTest, EntranceOffsets) {
  struct Row {
    const char* name;
    const char* preset;
    std::uint32_t width, height;
    std::string x, y;
  };
  // Pop and zoom-in swing on this linear progress: the sine is zero at both ends, so the text
  // starts and finishes in place. The other moving presets use 1-E, which shrinks to nothing as
  // the eased progress E reaches 1.
  const std::string p = "clip((t)/0.500,0,1)";
  const Row rows[] = {
      {"pop uses 5 % of the height", "pop", 1920, 1080, "0",
       "(-54*sin(" + p + "*3.14159265))"},
      {"pop rounds half away", "pop", 1920, 1150, "0", "(-58*sin(" + p + "*3.14159265))"},
      {"fade-up", "fade-up", 1920, 1080, "0", "((1-E)*86)"},
      {"fade-down", "fade-down", 1920, 1080, "0", "(-(1-E)*86)"},
      {"zoom-in", "zoom-in", 1920, 1080, "(77*sin(" + p + "*3.14159265))", "0"},
      {"slide-left 268.8 is 269", "slide-left", 1920, 1080, "((1-E)*269)", "0"},
      {"slide-right", "slide-right", 1920, 1080, "(-(1-E)*269)", "0"},
      {"zero frame", "slide-left", 0, 0, "((1-E)*0)", "0"},
      {"fade", "fade", 1920, 1080, "0", "0"},
      {"letter case counts", "Pop", 1920, 1080, "0", "0"},
      {"underscore is another name", "slide_left", 1920, 1080, "0", "0"},
      {"empty", "", 1920, 1080, "0", "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [x, y] = entrance_offsets(row.preset, "t", "E", 0.5, row.width, row.height);
    EXPECT_EQ(x, row.x);
    EXPECT_EQ(y, row.y);
  }
  // The swing is linear over the entrance and keeps the duration's floor.
  EXPECT_EQ(entrance_offsets("pop", "(t-0.150)", "E", 0, 100, 100).second,
            "(-5*sin(clip(((t-0.150))/0.050,0,1)*3.14159265))");
}

// One backslash becomes four, and a percent sign gets three in front because drawtext expands
// percent sequences in its text. Backslashes from the input must be handled before, or in the same
// pass as, the ones added for other characters, or the added ones would be escaped again.
TEST(FilterExprTest, EscapeDrawtextText) {
  struct Row {
    const char* name;
    std::string text, escaped;
  };
  const Row rows[] = {
      {"percent, colon, apostrophe", "50%: it's", R"(50\\\%\: it'\\\''s)"},
      {"backslash first", R"(a\b)", R"(a\\\\b)"},
      {"added backslashes are not doubled", R"(\:)", R"(\\\\\:)"},
      {"plain text unchanged", "Hello, world = [1]; \"ok\" \xC3\xA9", "Hello, world = [1]; \"ok\" \xC3\xA9"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(escape_drawtext_text(row.text), row.escaped);
  }
}

// A path needs less than drawtext text: a backslash is doubled, not made four, and a percent sign
// stays as it is. The apostrophe is written the same way in both.
TEST(FilterExprTest, EscapeFilterPath) {
  struct Row {
    const char* name;
    std::string path, escaped;
  };
  const Row rows[] = {
      {"windows style", R"(C:\fonts\a.ttf)", R"(C\:\\fonts\\a.ttf)"},
      {"apostrophe", "/home/o'brien/f.ttf", R"(/home/o'\\\''brien/f.ttf)"},
      {"plain unchanged", "/usr/share/fonts/DejaVuSans.ttf", "/usr/share/fonts/DejaVuSans.ttf"},
      {"percent is not special in a path", "/a/50%.ass", "/a/50%.ass"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(escape_filter_path(row.path), row.escaped);
  }
}

// The limit is 88 % of the width divided by 0.6 per character: 40 characters on 1080 pixels give
// 950.4 / 24 = 39.6. The minimum of 12 applies to that limit and not to the requested size, so
// asking for 8 still gives 8.
TEST(FilterExprTest, FitTextSize) {
  struct Row {
    const char* name;
    std::string text;
    std::uint32_t width;
    double size, fitted;
  };
  const Row rows[] = {
      {"fits", "Hello", 1080, 60, 60},
      {"empty counts as one character", "", 1080, 2000, 1584},
      {"40 characters on 1080 pixels", std::string(40, 'x'), 1080, 100, 39.6},
      {"never below 12", std::string(40, 'x'), 100, 100, 12},
      {"below 12 when asked", "x", 1080, 8, 8},
      {"characters, not bytes", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 100, 100, 88 / 2.4},
      {"not a number takes the limit", std::string(40, 'x'), 1080, kNaN, 39.6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The limit comes from a division, so the comparison allows for the last bits of a double.
    EXPECT_DOUBLE_EQ(fit_text_size(row.text, row.width, row.size), row.fitted);
  }
}

// The choice rests on the end of the name alone, in either letter case, without opening the file.
// These arguments belong before the input they describe, since ffmpeg takes a -c:v placed after it
// as an encoder.
TEST(FilterExprTest, InputDecoderArgs) {
  const std::vector<std::string> vp9 = {"-c:v", "libvpx-vp9"};
  EXPECT_EQ(input_decoder_args("/a/clip.webm"), vp9);
  EXPECT_EQ(input_decoder_args("CLIP.WEBM"), vp9);
  EXPECT_EQ(input_decoder_args(".webm"), vp9);
  EXPECT_TRUE(input_decoder_args("clip.webm.mp4").empty());
  EXPECT_TRUE(input_decoder_args("webm").empty());
  EXPECT_TRUE(input_decoder_args("").empty());
}

// Time is rounded to whole centiseconds before it is split, so 3725.456 becomes 372546 and shows
// 1:02:05.46. Huge values stop at 9223372036854775807 centiseconds, the largest signed 64-bit
// count, which is the long clock in the last rows.
TEST(FilterExprTest, AssClock) {
  struct Row {
    const char* name;
    double seconds;
    std::string text;
  };
  const Row rows[] = {
      {"negative is zero", -3, "0:00:00.00"},
      {"half a centisecond rounds up", 0.005, "0:00:00.01"},
      {"ten hours", 36000, "10:00:00.00"},
      {"hours without padding", 3725.456, "1:02:05.46"},
      {"1005 ms is just below the tie", 1.005, "0:00:01.00"},
      {"not a number", kNaN, "0:00:00.00"},
      {"saturates", 1e300, "25620477880152:09:18.07"},
      {"infinite saturates", std::numeric_limits<double>::infinity(), "25620477880152:09:18.07"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ass_clock(row.seconds), row.text);
  }
}

// Each of the first three pieces is read as a signed decimal number and weighted by 3600, 60 and
// 1, with no range check: -1:+2:1e1 is -3600 + 120 + 10 = -3470. White space is dropped around the
// whole text but not inside a piece.
TEST(FilterExprTest, ParseAssClock) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<double> seconds;
  };
  const Row rows[] = {
      {"blanks around", "  0:00:05.25 ", 5.25},
      {"unicode white space", "\xE3\x80\x80" "0:00:05.25\xC2\xA0\n", 5.25},
      {"unpadded", "1:2:3", 3723},
      {"pieces past the third ignored", "1:02:03:99", 3723},
      {"even bad ones", "1:02:03:x", 3723},
      {"signs and exponents", "-1:+2:1e1", -3470},
      {"two pieces", "1:02", std::nullopt},
      {"letters", "a:00:01", std::nullopt},
      {"empty piece", "0:00:", std::nullopt},
      {"blank inside a piece", "0: 00:01", std::nullopt},
      {"infinity is not a number here", "inf:00:01", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Comparing optionals keeps a refused text apart from a valid time of zero.
    EXPECT_EQ(parse_ass_clock(row.text), row.seconds);
  }
}

}  // namespace
}  // namespace rb
