#include "core/number_text.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <algorithm>
#include <system_error>

namespace rb {
namespace {

std::optional<std::string> NonFiniteText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// For a well-formed unsigned decimal that is not zero: the power of ten of
// its first significant digit, plus one (1.5 gives 1, 0.05 gives -1).
long DecimalMagnitude(std::string_view text) {
  const std::size_t e = text.find_first_of("eE");
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('+') || negative) digits.remove_prefix(1);
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 100000L);
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = text.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return 0;
  const long position = first < point ? static_cast<long>(point - first)
                                      : -static_cast<long>(first - point - 1);
  return exponent + position;
}

}  // namespace

std::string FixedText(double value, int decimals) {
  if (auto text = NonFiniteText(value)) return *text;
  // Large enough for any finite double with up to a few hundred decimals.
  std::array<char, 1100> buffer;
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::fixed, decimals);
  if (error != std::errc()) return fmt::format("{:.{}f}", value, decimals);
  return std::string(buffer.data(), end);
}

// Both widths share the layout; to_chars gives each its own shortest digits.
template <typename F>
std::string ShortestTextOf(F value) {
  if (auto text = NonFiniteText(value)) return *text;
  std::array<char, 64> buffer;
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::scientific);
  if (error != std::errc()) return fmt::format("{}", value);
  // "-d.ddde+XX": sign, significant digits and the decimal exponent of the first.
  std::string_view text(buffer.data(), end - buffer.data());
  std::string out;
  if (text.starts_with('-')) {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  }
  return out;
}

std::string ShortestText(double value) { return ShortestTextOf(value); }

std::string ShortestTextF32(float value) { return ShortestTextOf(value); }

std::string WholeText(double value) {
  return fmt::format("{}", RoundHalfAway<std::int64_t>(value));
}

std::optional<double> ParsePlainDecimal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t number_start = i;
  std::size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // from_chars takes no '+' and reads "1." and ".5" as written.
  double value = 0;
  const char* first = text.data() + number_start;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (end != last) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Too large reads as infinity and too small as zero, as a decimal reader
    // that rounds to the nearest double answers. The magnitude's sign decides.
    value = DecimalMagnitude(std::string_view(first, last - first)) > 0
                ? std::numeric_limits<double>::infinity()
                : 0.0;
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return text.starts_with('-') ? -value : value;
}

}  // namespace rb
