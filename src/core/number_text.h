// The number forms that filter graphs, caption scripts and other generated
// texts are written in, and the one plain-decimal reader they share. Each form
// is part of what the generated text means, so every builder uses these and
// never its own printf. Thread-safe: stateless.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace rb {

// Fixed decimals: the exact binary value rounded to `decimals` places, an
// exact tie going to the even digit ("{:.3}": 0.4 -> "0.400", -1.25 ->
// "-1.250"). Not-a-number is "NaN", infinities "inf" and "-inf".
std::string FixedText(double value, int decimals);

// Shortest form: the fewest significant digits that read back as the same
// value, laid out without an exponent and without a fraction for whole values
// (1.0 -> "1", 1e21 -> "1" and 21 zeros, 1e-7 -> "0.0000001", -0.0 -> "-0").
// Not-a-number is "NaN", infinities "inf" and "-inf".
std::string ShortestText(double value);
// The same for a 32-bit value: the fewest digits that read back as the same
// float (0.9f -> "0.9", not the widened double's "0.8999999761581421").
std::string ShortestTextF32(float value);

// A value turned into a whole number the way the program's generated texts
// need it: toward zero, saturating at the type's limits, 0 for not-a-number.
template <std::integral T>
T SaturatingCast(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  // The maximum of a 64-bit type is not a double; its next power of two is.
  if (value >= static_cast<double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(value);
}

// Rounded half away from zero, then as SaturatingCast.
template <std::integral T>
T RoundHalfAway(double value) {
  return SaturatingCast<T>(std::round(value));
}

// a + b, or the largest value when that does not fit.
inline std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Whole amplitude: rounded half away from zero, saturating at the signed
// 64-bit limits, written in decimal (1150 * 0.05 -> "58").
std::string WholeText(double value);

// A plain decimal number filling the whole text: optional sign, digits with
// an optional fraction (at least one digit in all) and an optional exponent.
// No blanks, no "inf" or "nan", no hexadecimal. None for anything else.
std::optional<double> ParsePlainDecimal(std::string_view text);

}  // namespace rb
