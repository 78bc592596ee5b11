/*
 * Checks how loosely shaped JSON is read into chart data, clipped and written back, and how a
 * narration gets its word numbers and second marks. Reading charts is tolerant: a field that does
 * not fit is dropped, and a chart without a known kind or a usable point becomes null.
 * json_to_u64_list is strict instead and answers with an error whose wording is compared. The
 * ParseChart rows pass through reading and writing in one go, so an expected string depends on
 * both.
 */
#include "llm/chart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rb {
namespace {

// Commas are removed and not read as decimal points, so "3,5" is 35. The words inf and NaN and the
// form 0x10 give none, although strtod would take them, and so does 1e400, which is beyond the
// range of a double.
TEST(ChartTest, JsonIsNumber) {
  struct Row {
    const char* name;
    Json value;
    std::optional<double> want;
  };
  // A bare literal becomes a JSON string, so these rows test numbers sent as text; true, 2.5 and 8
  // keep their own JSON types.
  const std::vector<Row> rows = {
      {"thousands", "1,234.5", 1234.5},
      {"blanks", " 7 ", 7},
      {"comma is a separator", "3,5", 35},
      {"percent", "12%", std::nullopt},
      {"currency", "$5", std::nullopt},
      {"exponent", "1e3", 1000},
      {"infinity word", "inf", std::nullopt},
      {"not a number word", "NaN", std::nullopt},
      {"leading dot", ".5", 0.5},
      {"trailing dot", "5.", 5},
      {"hexadecimal", "0x10", std::nullopt},
      {"underscore", "1_000", std::nullopt},
      {"plus sign", "+4", 4},
      {"empty", "", std::nullopt},
      {"boolean", true, std::nullopt},
      {"JSON number", 2.5, 2.5},
      {"JSON integer", 8, 8},
      {"too large", "1e400", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json_is_number(row.value), row.want);
  }
}

// The text is trimmed before it is cut, so the leading blanks do not use up any of the 12
// characters. The limit counts characters and not bytes: two of "αβγδ" are four bytes. A null
// pointer, a number and a blank text all give none.
TEST(ChartTest, TextsClippedAndListed) {
  const Json energy = "  Energy use per person ";
  EXPECT_EQ(json_text_clipped(&energy, 12), "Energy use p");
  const Json number = 42;
  EXPECT_EQ(json_text_clipped(&number, 12), std::nullopt);
  const Json blanks = "   ";
  EXPECT_EQ(json_text_clipped(&blanks, 12), std::nullopt);
  EXPECT_EQ(json_text_clipped(nullptr, 12), std::nullopt);
  const Json greek = "αβγδ";
  EXPECT_EQ(json_text_clipped(&greek, 2), "αβ");
  // The list keeps the order, trims each text and drops the number and the empty string without an
  // error.
  EXPECT_EQ(json_string_list(Json::array({" a ", 1, "", "b"})),
            (std::vector<std::string>{"a", "b"}));
}

// Runs a JSON text through parse_chart and ChartJson and returns the compact result, which is
// "null" for a chart that cannot be used. The text itself must be valid JSON, because the parse
// result is dereferenced unchecked.
std::string Chart(const std::string& json) {
  const Json value = *ParseJson(json);
  return WriteJsonCompact(ChartJson(parse_chart(&value)));
}

TEST(ChartTest, ParseChart) {
  struct Row {
    const char* name;
    std::string json;
    std::string want;
  };
  // Eleven points: one with a label but no value, then the values 0 to 9. The expected chart holds
  // 0 to 7, so the limit of eight counts usable points, after those without a value have been
  // dropped.
  const std::string ten_points = [] {
    std::string points;
    for (int i = 0; i < 10; ++i)
      points += (i ? "," : "") + std::string("{\"value\":") + std::to_string(i) + "}";
    return "{\"kind\":\"bar\",\"points\":[{\"label\":\"x\"}," + points + "]}";
  }();
  // The kind is matched after Unicode lower-casing, which turns the Kelvin sign into k, but an
  // icon is only trimmed, so "Rocket" is dropped. A race keeps its stages when two texts remain:
  // ["Start",3,"End"] passes, three texts do not. The clips are 60 characters for a title, 12 for
  // a unit, 4 for a prefix, 32 for a label and 16 for a stage.
  const std::vector<Row> rows = {
      {"kind case and text values",
       R"({"kind":"Bar","points":[{"label":"2021","value":"6.3"},{"value":8}]})",
       R"({"kind":"bar","points":[{"label":"2021","value":6.3},{"label":"","value":8.0}]})"},
      {"Kelvin sign kind", "{\"kind\":\"\xe2\x84\xaaPI\",\"points\":[{\"value\":0}]}",
       R"({"kind":"kpi","points":[{"label":"","value":0.0}]})"},
      {"eight usable points", ten_points,
       R"({"kind":"bar","points":[{"label":"","value":0.0},{"label":"","value":1.0},{"label":"","value":2.0},{"label":"","value":3.0},{"label":"","value":4.0},{"label":"","value":5.0},{"label":"","value":6.0},{"label":"","value":7.0}]})"},
      {"no usable point", R"({"kind":"bar","points":[{"label":"x"}]})", "null"},
      {"unknown kind", R"({"kind":"pie","points":[{"value":1}]})", "null"},
      {"not an object", R"([1])", "null"},
      {"race stages and from",
       R"({"kind":"race","stages":["Start",3,"End"],"points":[{"label":"a","value":1,"from":"2"}]})",
       R"({"kind":"race","points":[{"label":"a","value":1.0,"from":2.0}],"stages":["Start","End"]})"},
      {"race with three stages", R"({"kind":"race","stages":["a","b","c"],"points":[{"value":1}]})",
       R"({"kind":"race","points":[{"label":"","value":1.0}]})"},
      {"bar never carries from", R"({"kind":"bar","points":[{"value":1,"from":0}]})",
       R"({"kind":"bar","points":[{"label":"","value":1.0}]})"},
      {"pictogram icon case", R"({"kind":"pictogram","icon":"Rocket","points":[{"value":1}]})",
       R"({"kind":"pictogram","points":[{"label":"","value":1.0}]})"},
      {"pictogram icon", R"({"kind":"pictogram","icon":" rocket ","points":[{"value":1}]})",
       R"({"kind":"pictogram","points":[{"label":"","value":1.0}],"icon":"rocket"})"},
      {"icon only on pictograms", R"({"kind":"bar","icon":"rocket","points":[{"value":1}]})",
       R"({"kind":"bar","points":[{"label":"","value":1.0}]})"},
      {"clips",
       R"({"kind":"line","title":")" + std::string(70, 't') +
           R"(","unit":"abcdefghijklmno","prefix":"€€€€€€","points":[{"label":")" +
           std::string(40, 'l') + R"(","value":35}]})",
       R"({"kind":"line","title":")" + std::string(60, 't') +
           R"(","unit":"abcdefghijkl","prefix":"€€€€","points":[{"label":")" +
           std::string(32, 'l') + R"(","value":35.0}]})"},
      {"race stage clip",
       R"({"kind":"race","stages":[")" + std::string(20, 's') + R"(","b"],"points":[{"value":1}]})",
       R"({"kind":"race","points":[{"label":"","value":1.0}],"stages":[")" + std::string(16, 's') +
           R"(","b"]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Chart(row.json), row.want);
  }
  // The icon list is held by its length and its two ends, so adding or removing an icon means
  // changing this count as well.
  EXPECT_EQ(PICTOGRAM_ICONS.size(), 159u);
  EXPECT_EQ(PICTOGRAM_ICONS.front(), "anchor");
  EXPECT_EQ(PICTOGRAM_ICONS.back(), "zap");
}

// Values are doubles, so 8 is written as 8.0, and infinity becomes null. The member "from" appears
// only on the point that sets it, and the unset title is left out.
TEST(ChartTest, ChartToJsonNumberForms) {
  ChartSpec chart;
  chart.kind = "bar";
  chart.unit = "B";
  chart.points = {{"2021", 6.3, std::nullopt},
                  {"2022", 8, std::nullopt},
                  {"x", 0, -1e21},
                  {"y", std::numeric_limits<double>::infinity(), std::nullopt}};
  Json object = Json::object();
  object["id"] = 1;
  // The chart is added beside members that are already there, and it goes through clone_chart so
  // that a field lost in copying would show. Without a chart the member is still written, as null.
  chart_to_json(object, clone_chart(chart));
  EXPECT_EQ(
      WriteJsonCompact(object),
      R"({"id":1,"chart":{"kind":"bar","unit":"B","points":[{"label":"2021","value":6.3},{"label":"2022","value":8.0},{"label":"x","value":0.0,"from":-1e21},{"label":"y","value":null}]}})");
  Json none = Json::object();
  chart_to_json(none, std::nullopt);
  EXPECT_EQ(WriteJsonCompact(none), R"({"chart":null})");
}

// The starts are milliseconds, one for each word. A mark stands before the first word of a new
// second: with {0, 2500, 2600, 5100} the second word gets (2s), the third is still in second 2 and
// gets none, and the fourth gets (5s). If the number of starts differs from the number of words,
// all marks are left out and the numbering stays.
TEST(ChartTest, NumberedNarration) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::uint64_t> starts;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"marks", "Work began in 1900", {0, 450, 1200, 1700}, "[0]Work [1]began (1s) [2]in [3]1900"},
      {"seconds without words skipped",
       "Work began in 1900",
       {0, 2500, 2600, 5100},
       "[0]Work (2s) [1]began [2]in (5s) [3]1900"},
      {"counts differ", "Work began in 1900", {0, 1000, 2000}, "[0]Work [1]began [2]in [3]1900"},
      {"second 0 never marked", "a b", {999, 999}, "[0]a [1]b"},
      {"empty", "", {}, ""},
      {"white space only", " \u3000\n", {}, ""},
      {"punctuation kept", " Hello,  world. ", {}, "[0]Hello, [1]world."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(numbered_narration(row.text, row.starts), row.want);
  }
}

TEST(ChartTest, U64List) {
  // The largest unsigned 64-bit value must come back exactly; on a detour through double it would
  // be rounded up to 2^64.
  EXPECT_EQ(*json_to_u64_list(Json::array({0, 18446744073709551615ull})),
            (std::vector<std::uint64_t>{0, 18446744073709551615ull}));
  struct Row {
    Json value;
    std::string error;
  };
  // A whole number written as 2.0 is refused for its type and -1 for its value, and the messages
  // tell the two apart.
  for (const Row& row :
       {Row{Json::array({2.0}), "invalid type: floating point `2.0`, expected u64"},
        Row{Json::array({-1}), "invalid value: integer `-1`, expected u64"},
        Row{Json(3), "invalid type: integer `3`, expected a sequence"}}) {
    SCOPED_TRACE(row.error);
    auto list = json_to_u64_list(row.value);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message, row.error);
  }
}

}  // namespace
}  // namespace rb
