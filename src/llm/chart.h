// The small readers and writers the planning tools share: the chart a model
// may ask to draw (read tolerantly, written back for the interface), clipped
// texts and numbers read from replies, lists of texts and of whole numbers,
// and the numbered narration that lets a model point at words and see when
// they are spoken. Characters are Unicode scalar values throughout.
// Thread-safe: stateless.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace rb {

struct ChartPoint {
  std::string label;  // at most 32 characters; "" when the model gave none
  double value = 0;
  std::optional<double> from;  // race charts only
};

struct ChartSpec {
  std::string kind;  // one of CHART_KINDS
  std::optional<std::string> title;
  std::optional<std::string> unit;
  std::optional<std::string> prefix;
  std::vector<ChartPoint> points;                             // 1 to 8
  std::optional<std::string> icon;                            // pictogram charts only
  std::optional<std::pair<std::string, std::string>> stages;  // race charts only
};

extern const std::array<std::string_view, 12> CHART_KINDS;
extern const std::array<std::string_view, 159> PICTOGRAM_ICONS;

// json_string_value of the value cut to its first `count` characters.
std::optional<std::string> json_text_clipped(const Json* value, std::size_t count);
// A finite JSON number, or a text that (trimmed, every ',' removed) is a
// finite decimal number.
std::optional<double> json_is_number(const Json& value);
// json_string_value of every item of an array that gives one.
std::vector<std::string> json_string_list(const Json& items);
// The chart in `value`, or none (see the rules in chart.cc).
std::optional<ChartSpec> parse_chart(const Json* value);
// Sets the member "chart" of `object`: the chart, or null.
void chart_to_json(Json& object, const std::optional<ChartSpec>& chart);
// The chart as its JSON value (null for none); numbers as core FormatF64
// writes them ("8.0"), null when not finite.
Json ChartJson(const std::optional<ChartSpec>& chart);
std::optional<ChartSpec> clone_chart(const std::optional<ChartSpec>& chart);
// Every word as "[{i}]{word} ", with "({s}s) " before a word whose start
// second is past the last mark when there is exactly one time per word;
// trailing white space removed.
std::string numbered_narration(std::string_view text, const std::vector<std::uint64_t>& starts_ms);
// An array of whole numbers 0 .. 2^64-1. Failure: the reader's text.
Result<std::vector<std::uint64_t>> json_to_u64_list(const Json& value);

}  // namespace rb
