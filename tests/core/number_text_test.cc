/*
 * Pins how numbers become text, how they round and clamp to integers, and which decimal texts can
 * be read back. The tests are tables and single checks over functions that take a value and answer
 * one, so their order does not matter. The cases sit at the edges: ties, negative zero, huge
 * values, NaN and infinity.
 */
#include "core/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace rb {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NumberTextTest, FixedDecimals) {
  // Rounding goes by the binary value, and an exact tie goes to the even digit. 0.125 is held
  // exactly, so two places give 0.12, while 30.55 is held slightly above the tie and gives 30.6.
  // The sign stays even when all digits round to zero.
  struct Row {
    const char* name;
    double value;
    int decimals;
    std::string text;
  };
  const Row rows[] = {
      {"pads", 0.4, 3, "0.400"},
      {"whole", 12, 3, "12.000"},
      {"negative", -1.25, 3, "-1.250"},
      {"exact tie to even, down", 0.125, 2, "0.12"},
      {"exact tie to even, up", 0.375, 2, "0.38"},
      {"binary value above the tie", 1.005, 2, "1.00"},  // 1.00499999999999989...
      {"2.5 to even", 2.5, 0, "2"},
      {"four places", 0.04, 4, "0.0400"},
      {"one place", 30.55, 1, "30.6"},  // 30.550000000000000711
      {"negative zero keeps its sign", -0.0001, 3, "-0.000"},
      {"huge", 1e23, 1, "99999999999999991611392.0"},
      {"not a number", kNaN, 3, "NaN"},
      {"infinity", -kInf, 3, "-inf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FixedText(row.value, row.decimals), row.text);
  }
}

TEST(NumberTextTest, Shortest) {
  // The fewest digits that still name the same double, written out in full without an exponent.
  // The largest double becomes 17 digits and 292 zeros.
  struct Row {
    const char* name;
    double value;
    std::string text;
  };
  const Row rows[] = {
      {"whole without fraction", 1.0, "1"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"fraction", 0.1, "0.1"},
      {"negative fraction", -0.5, "-0.5"},
      {"shortest digits", 0.30000000000000004, "0.30000000000000004"},
      {"sum", 0.1 + 0.2, "0.30000000000000004"},
      {"large whole", 1e21, "1000000000000000000000"},
      {"1e23 is 1 and 23 zeros", 1e23, "100000000000000000000000"},
      {"small", 1e-7, "0.0000001"},
      {"small with digits", 1.5e-7, "0.00000015"},
      {"mixed", 123.456, "123.456"},
      {"largest", std::numeric_limits<double>::max(),
       "17976931348623157" + std::string(292, '0')},
      {"not a number", kNaN, "NaN"},
      {"infinity", kInf, "inf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ShortestText(row.value), row.text);
  }
}

TEST(NumberTextTest, ShortestOfASingle) {
  // The float's own shortest digits, not those of the widened double.
  const struct {
    // Widened to a double, 0.9f would print as 0.8999999761581421.
    float value;
    const char* text;
  } rows[] = {{1.0f, "1"}, {0.9f, "0.9"}, {1.25f, "1.25"}, {0.7f, "0.7"}, {2.0f, "2"}, {0.5f, "0.5"},
              {1.1f, "1.1"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ShortestTextF32(row.value), row.text);
  }
}

TEST(NumberTextTest, WholeAndRounding) {
  // Halves go away from zero: 57.5 becomes 58 and -2.5 becomes -3. FixedText differs, giving 2 for
  // 2.5.
  EXPECT_EQ(WholeText(1150 * 0.05), "58");
  EXPECT_EQ(WholeText(268.8), "269");
  EXPECT_EQ(WholeText(2.5), "3");
  EXPECT_EQ(WholeText(-2.5), "-3");
  // NaN becomes 0 and values out of range stop at the nearest limit of the type, where a plain
  // cast would be undefined.
  EXPECT_EQ(WholeText(kNaN), "0");
  EXPECT_EQ(WholeText(1e300), "9223372036854775807");
  EXPECT_EQ(WholeText(-kInf), "-9223372036854775808");
  EXPECT_EQ(RoundHalfAway<std::uint32_t>(-3.0), 0u);
  EXPECT_EQ(RoundHalfAway<std::uint32_t>(5e9), 4294967295u);
  // The cast drops the fraction toward zero and does not round.
  EXPECT_EQ(SaturatingCast<std::int64_t>(2.99), 2);
  EXPECT_EQ(SaturatingCast<std::int64_t>(-2.99), -2);
  EXPECT_EQ(SaturatingCast<std::uint64_t>(1e30), std::numeric_limits<std::uint64_t>::max());
}

TEST(NumberTextTest, PlainDecimal) {
  // The whole text must be one decimal number with at least one digit. Blanks, hex, inf and nan
  // are refused, though strtod would take them. A value out of range is no error: 1e400 reads as
  // infinity.
  struct Row {
    const char* name;
    std::string text;
    std::optional<double> value;
  };
  const Row rows[] = {
      {"integer", "12", 12},
      {"signed", "-1.5", -1.5},
      {"plus", "+2", 2},
      {"leading zeros", "05.25", 5.25},
      {"point first", ".5", 0.5},
      {"point last", "1.", 1},
      {"exponent", "1e3", 1000},
      {"signed exponent", "25E-1", 2.5},
      {"overflow is infinite", "1e400", kInf},
      {"underflow is zero", "1e-400", 0},
      {"empty", "", std::nullopt},
      {"sign alone", "-", std::nullopt},
      {"point alone", ".", std::nullopt},
      {"blank inside", " 1", std::nullopt},
      {"trailing blank", "1 ", std::nullopt},
      {"letters", "a", std::nullopt},
      {"inf", "inf", std::nullopt},
      {"nan", "nan", std::nullopt},
      {"hex", "0x10", std::nullopt},
      {"two signs", "+-1", std::nullopt},
      {"exponent without digits", "1e", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Infinity equals itself, so the optionals can be compared directly.
    EXPECT_EQ(ParsePlainDecimal(row.text), row.value);
  }
}

}  // namespace
}  // namespace rb
