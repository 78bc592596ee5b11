/*
 * Turns the text of a range header and a file size into one of three answers. The text is trimmed,
 * split at its first dash and read as a suffix when nothing stands before the dash, else as a
 * start with an optional end.
 */
#include "shell/byte_range.h"

#include <charconv>
#include <optional>

namespace rb {
namespace {

std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check turns down trailing characters ("12x"); a number over 64 bits fails too.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

RangeAnswer ParseByteRange(std::string_view header, std::uint64_t size) {
  RangeAnswer whole;
  header = Trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return whole;
  std::string_view spec = Trim(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return whole;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = Trim(spec.substr(0, dash));
  const std::string_view last_text = Trim(spec.substr(dash + 1));

  RangeAnswer answer;
  // Holds for the early returns below, until both bounds are set.
  answer.kind = RangeAnswer::Kind::kUnsatisfiable;
  if (first_text.empty()) {
    std::optional<std::uint64_t> suffix = ParseNumber(last_text);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return answer;
    // With size 1000, "-300" gives 700 to 999 and "-5000" gives 0 to 999.
    answer.first = *suffix >= size ? 0 : size - *suffix;
    answer.last = size - 1;
  } else {
    std::optional<std::uint64_t> first = ParseNumber(first_text);
    if (!first) return whole;
    std::optional<std::uint64_t> last;
    if (!last_text.empty()) {
      last = ParseNumber(last_text);
      if (!last || *last < *first) return whole;
    }
    if (*first >= size) return answer;
    answer.first = *first;
    // With size 1000, both "900-" and "900-2000" end at 999.
    answer.last = last && *last < size ? *last : size - 1;
  }
  answer.kind = RangeAnswer::Kind::kPartial;
  return answer;
}

}  // namespace rb
