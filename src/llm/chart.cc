/*
 * Turns loosely formed model JSON into a checked ChartSpec, writes a chart back as JSON, and
 * numbers narration words. parse_chart refuses the whole chart for an unknown kind or when no
 * point is usable, but drops a bad point, icon or stage list and keeps the rest. Its texts go
 * through json_text_clipped and its numbers through json_is_number, so the length and finiteness
 * limits are set while reading. ChartJson trusts those checks and writes what the ChartSpec holds.
 */
#include "llm/chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/number_text.h"
#include "core/record_reader.h"
#include "core/text.h"
#include "core/util.h"
#include "llm/reply.h"

namespace rb {

// parse_chart lower-cases the model's kind before searching here, so an entry with a capital
// letter could never match.
const std::array<std::string_view, 12> CHART_KINDS = {
    "bar",    "hbar",      "line",  "donut", "counter", "progress",
    "versus", "pictogram", "scale", "split", "race",    "kpi",
};

// Names are matched exactly by a linear search, so their order is free. The size is also declared
// in chart.h; removing a name without lowering both counts leaves an empty entry at the end, which
// an empty icon text could then match.
const std::array<std::string_view, 159> PICTOGRAM_ICONS = {
    "anchor",
    "apple",
    "arrow-down-right",
    "arrow-up-right",
    "atom",
    "baby",
    "ban",
    "banknote",
    "battery-charging",
    "bell",
    "bike",
    "bird",
    "bomb",
    "book-open",
    "bot",
    "brain",
    "briefcase",
    "bug",
    "building",
    "building-2",
    "bus",
    "calendar",
    "camera",
    "car",
    "castle",
    "cat",
    "chart-bar",
    "chart-line",
    "chart-pie",
    "check",
    "circle-check",
    "circle-help",
    "circle-x",
    "clock",
    "cloud",
    "cloud-lightning",
    "cloud-rain",
    "code",
    "coffee",
    "cog",
    "coins",
    "compass",
    "cpu",
    "credit-card",
    "crown",
    "database",
    "dna",
    "dog",
    "dollar-sign",
    "droplet",
    "dumbbell",
    "earth",
    "euro",
    "eye",
    "factory",
    "fish",
    "flag",
    "flame",
    "flask-conical",
    "flower",
    "footprints",
    "fuel",
    "gamepad-2",
    "gavel",
    "gem",
    "globe",
    "graduation-cap",
    "hammer",
    "hand-heart",
    "handshake",
    "headphones",
    "heart",
    "history",
    "hospital",
    "hourglass",
    "house",
    "infinity",
    "info",
    "key",
    "landmark",
    "laptop",
    "leaf",
    "lightbulb",
    "link",
    "lock",
    "lock-open",
    "map",
    "map-pin",
    "medal",
    "megaphone",
    "message-circle",
    "mic",
    "microscope",
    "monitor",
    "moon",
    "mountain",
    "music",
    "newspaper",
    "orbit",
    "package",
    "paw-print",
    "pen-tool",
    "piggy-bank",
    "pill",
    "plane",
    "pound-sterling",
    "puzzle",
    "radio",
    "recycle",
    "repeat",
    "rocket",
    "route",
    "satellite",
    "scale",
    "school",
    "search",
    "server",
    "shield",
    "shield-check",
    "ship",
    "shirt",
    "shopping-cart",
    "skull",
    "smartphone",
    "snowflake",
    "sparkles",
    "sprout",
    "star",
    "stethoscope",
    "store",
    "sun",
    "swords",
    "syringe",
    "target",
    "telescope",
    "tent",
    "thumbs-down",
    "thumbs-up",
    "timer",
    "train-front",
    "tree-pine",
    "trees",
    "trending-down",
    "trending-up",
    "triangle-alert",
    "trophy",
    "tv",
    "user",
    "users",
    "utensils",
    "video",
    "wallet",
    "waves",
    "wheat",
    "wifi",
    "wind",
    "wrench",
    "x",
    "zap",
};

namespace {

// Counts points kept, not items read: skipped items use up no place.
constexpr std::size_t kMaxPoints = 8;

// JSON has no form for NaN or infinity, so those become null.
Json NumberJson(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

// Takes a pointer so that a JsonMember result can be passed straight in; an absent member and one
// without a text both give none.
std::optional<std::string> json_text_clipped(const Json* value, std::size_t count) {
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> text = json_string_value(*value);
  if (!text) return std::nullopt;
  return TakeChars(*text, count);
}

std::optional<double> json_is_number(const Json& value) {
  std::optional<double> number;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    std::string digits;
    // Commas are taken as thousands separators: " 1,234.5 " is trimmed, becomes "1234.5" and reads
    // as 1234.5. A decimal comma is not understood, so "3,5" reads as 35.
    for (const char c : TrimWhiteSpace(value.get_ref<const std::string&>())) {
      if (c != ',') digits += c;
    }
    number = ParsePlainDecimal(digits);
  }
  // Applies to both forms, so callers need not test for NaN or infinity themselves.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// A value that is no array gives an empty list, which callers can't tell from an empty array.
std::vector<std::string> json_string_list(const Json& items) {
  std::vector<std::string> texts;
  if (!items.is_array()) return texts;
  for (const Json& item : items) {
    if (std::optional<std::string> text = json_string_value(item))
      texts.push_back(std::move(*text));
  }
  return texts;
}

// Kind and points are checked before the optional parts, which can't make a chart fail. For
// example, kind "Bar" with the points {"value": "1,200"} and {"label": "x"} gives a "bar" chart
// with one point of value 1200 and an empty label; the second item has no value and is dropped.
std::optional<ChartSpec> parse_chart(const Json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const Json* kind_value = JsonMember(*value, "kind");
  if (kind_value == nullptr) return std::nullopt;
  const std::optional<std::string> kind_text = json_string_value(*kind_value);
  if (!kind_text) return std::nullopt;
  ChartSpec chart;
  chart.kind = LowercaseUnicode(*kind_text);
  if (std::find(CHART_KINDS.begin(), CHART_KINDS.end(), chart.kind) == CHART_KINDS.end()) {
    return std::nullopt;
  }
  const bool race = chart.kind == "race";
  const Json* points = JsonMember(*value, "points");
  if (points == nullptr || !points->is_array()) return std::nullopt;
  for (const Json& item : *points) {
    // Tested before the item is read, so once eight points are kept the rest of the array is
    // ignored, usable or not.
    if (chart.points.size() == kMaxPoints) break;
    if (!item.is_object()) continue;
    const Json* number = JsonMember(item, "value");
    const std::optional<double> point_value = number ? json_is_number(*number) : std::nullopt;
    // A point without a readable number is left out rather than drawn as zero.
    if (!point_value) continue;
    ChartPoint point;
    point.label = json_text_clipped(JsonMember(item, "label"), 32).value_or("");
    point.value = *point_value;
    if (race) {
      // An unreadable start value leaves from empty but keeps the point.
      if (const Json* from = JsonMember(item, "from")) point.from = json_is_number(*from);
    }
    chart.points.push_back(std::move(point));
  }
  // Guarantees that a returned chart has at least one point to draw.
  if (chart.points.empty()) return std::nullopt;
  chart.title = json_text_clipped(JsonMember(*value, "title"), 60);
  chart.unit = json_text_clipped(JsonMember(*value, "unit"), 12);
  chart.prefix = json_text_clipped(JsonMember(*value, "prefix"), 4);
  if (race) {
    if (const Json* stages = JsonMember(*value, "stages"); stages && stages->is_array()) {
      std::vector<std::string> texts;
      for (const Json& stage : *stages) {
        if (auto text = json_text_clipped(&stage, 16)) texts.push_back(std::move(*text));
      }
      // Counted after unreadable entries have been dropped. One or three remaining texts give no
      // stages at all, since the pair must name both ends of the race.
      if (texts.size() == 2) chart.stages = std::make_pair(texts[0], texts[1]);
    }
  }
  if (chart.kind == "pictogram") {
    if (const Json* icon = JsonMember(*value, "icon")) {
      std::optional<std::string> name = json_string_value(*icon);
      // Unlike the kind, the icon name is not lower-cased first. An unknown name leaves the icon
      // empty, and the pictogram is still returned.
      if (name && std::find(PICTOGRAM_ICONS.begin(), PICTOGRAM_ICONS.end(), *name) !=
                      PICTOGRAM_ICONS.end()) {
        chart.icon = std::move(name);
      }
    }
  }
  return chart;
}

// Absent optional members are left out rather than written as null, while "points" is always
// present. A reader can therefore take a null chart to mean that there is none.
Json ChartJson(const std::optional<ChartSpec>& chart) {
  if (!chart) return nullptr;
  Json out = Json::object();
  out["kind"] = chart->kind;
  if (chart->title) out["title"] = *chart->title;
  if (chart->unit) out["unit"] = *chart->unit;
  if (chart->prefix) out["prefix"] = *chart->prefix;
  Json points = Json::array();
  for (const ChartPoint& point : chart->points) {
    Json entry = Json::object();
    entry["label"] = point.label;
    entry["value"] = NumberJson(point.value);
    if (point.from) entry["from"] = NumberJson(*point.from);
    points.push_back(std::move(entry));
  }
  out["points"] = std::move(points);
  if (chart->icon) out["icon"] = *chart->icon;
  if (chart->stages) out["stages"] = Json::array({chart->stages->first, chart->stages->second});
  return out;
}

void chart_to_json(Json& object, const std::optional<ChartSpec>& chart) {
  object["chart"] = ChartJson(chart);
}

std::optional<ChartSpec> clone_chart(const std::optional<ChartSpec>& chart) { return chart; }

// With the text "we go now" and starts 0, 900 and 2100 the result is "[0]we [1]go (2s) [2]now".
// The numbers are zero-based positions in the split_words result, so code that maps a model's
// answer back to words must split the text the same way.
std::string numbered_narration(std::string_view text, const std::vector<std::uint64_t>& starts_ms) {
  const std::vector<std::string_view> words = split_words(text);
  // With a differing count there is no telling which time belongs to which word, so all marks are
  // dropped and only the numbering remains.
  const bool marked = starts_ms.size() == words.size();
  std::string out;
  std::uint64_t last_mark = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (marked) {
      const std::uint64_t second = starts_ms[i] / 1000;
      // Starting from 0 and comparing strictly means second 0 is never marked, words within the
      // same second share one mark, and a time that runs backwards adds none.
      if (second > last_mark) {
        out += fmt::format("({}s) ", second);
        last_mark = second;
      }
    }
    out += fmt::format("[{}]{} ", i, words[i]);
  }
  return std::string(TrimWhiteSpace(out));
}

Result<std::vector<std::uint64_t>> json_to_u64_list(const Json& value) {
  return Read<std::vector<std::uint64_t>>(value);
}

}  // namespace rb
