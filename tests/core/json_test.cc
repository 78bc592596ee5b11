/*
 * Pins the exact text the JSON layer produces, in both directions. Number formatting, value
 * descriptions, the compact and document writers and UTF-8 repair are checked against literal
 * strings, and parse faults against their full message with line and column. Several tests parse
 * first and pass the result to a writer or describer, so they depend on ParseJson keeping number
 * kinds intact.
 */
#include "core/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace rb {
namespace {

// Whole numbers keep a ".0" so they still read as floats. The rows fix where the notation
// switches: 1e15 is written out but 1e16 is not, and 0.00001 is plain while 1e-6 takes an
// exponent.
TEST(FormatF64, ShortestForms) {
  struct Row {
    double value;
    const char* text;
  } rows[] = {
      {30.0, "30.0"},       {1.5, "1.5"},         {1e21, "1e21"},     {0.1, "0.1"},
      {-2.0, "-2.0"},       {1e15, "1000000000000000.0"},           {1e16, "1e16"},
      {1.25e17, "1.25e17"}, {0.0001, "0.0001"}, {0.00001, "0.00001"}, {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},   {123.456, "123.456"}, {0.0, "0.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FormatF64(row.value), row.text);
  }
}

// Widened to double, 0.1f is about 0.10000000149, so digits chosen at double precision would not
// give "0.1". JsonF32 has to keep the short form through the writer as well.
TEST(FormatF32, ShortestSinglePrecision) {
  EXPECT_EQ(FormatF32(0.1f), "0.1");
  EXPECT_EQ(FormatF32(0.5f), "0.5");
  EXPECT_EQ(WriteJsonCompact(JsonF32(0.1f)), "0.1");
}

// The spelling decides the number kind: 3 is an integer, but 3e1 is a float although its value is
// whole. Each row must be valid JSON, because the parse result is dereferenced unchecked.
TEST(DescribeJsonValue, ReaderWords) {
  struct Row {
    const char* json;
    const char* words;
  } rows[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"3", "integer `3`"},
      {"-1", "integer `-1`"},
      {"-0", "floating point `-0.0`"},
      {"0", "integer `0`"},
      {"30.0", "floating point `30.0`"},
      {"3e1", "floating point `30.0`"},
      {"1e21", "floating point `1e21`"},
      {R"("x\"y")", R"(string "x\"y")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(DescribeJsonValue(*ParseJson(row.json)), row.words);
  }
}

TEST(ParseJson, MinusZeroIsAFloatAtAnyDepth) {
  const Json parsed = *ParseJson(R"({"a":[-0, 0, -1],"b":-0})");
  EXPECT_TRUE(parsed["a"][0].is_number_float());
  // -0.0 compares equal to 0.0, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(parsed["a"][0].get<double>()));
  EXPECT_TRUE(parsed["a"][1].is_number_unsigned());
  EXPECT_EQ(parsed["a"][2].get<std::int64_t>(), -1);
  EXPECT_TRUE(parsed["b"].is_number_float());
  EXPECT_EQ(WriteJsonCompact(parsed), R"({"a":[-0.0,0,-1],"b":-0.0})");
}

// Keys come out in insertion order here (name, z, a), unlike the document writer, which sorts
// them.
TEST(WriteJson, CompactKeepsOrderAndUnicode) {
  Json v = Json::object();
  v["name"] = "Reelbinder";
  v["z"] = "é ✓";
  v["a"] = Json::array({1, 2.5, nullptr, true});
  EXPECT_EQ(WriteJsonCompact(v), R"({"name":"Reelbinder","z":"é ✓","a":[1,2.5,null,true]})");
}

// Sorting reaches nested objects, so "c" moves ahead of "d". Empty containers stay on one line,
// and no newline follows the last brace.
TEST(WriteJson, DocumentSortsKeysAndIndents) {
  auto v = *ParseJson(R"({"b":1,"a":{"d":[],"c":[1,{}]}})");
  EXPECT_EQ(WriteJsonDocumentText(v),
            "{\n  \"a\": {\n    \"c\": [\n      1,\n      {}\n    ],\n    \"d\": []\n  },\n  \"b\": 1\n}");
}

TEST(WriteJson, EscapesAndInvalidUtf8) {
  EXPECT_EQ(WriteJsonCompact(Json(std::string("a\x01\n\"\\"))), R"("a\u0001\n\"\\")");
  // The literal is split because a hex escape would otherwise take the following b as another
  // digit.
  EXPECT_EQ(WriteJsonCompact(Json(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
  // JSON has no infinity, so the writer falls back to null.
  EXPECT_EQ(WriteJsonCompact(Json(std::numeric_limits<double>::infinity())), "null");
}

TEST(ParseJson, DuplicateKeyKeepsLastValue) {
  auto v = *ParseJson(R"({"a":1,"a":2})");
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v["a"], 2);
}

TEST(LossyUtf8, ReplacesMaximalSubparts) {
  EXPECT_EQ(LossyUtf8("ok"), "ok");
  // E2 82 is a valid start of a three-byte character cut short, so both bytes share one U+FFFD. C0
  // can never start a character, so it and the 80 after it are replaced separately.
  EXPECT_EQ(LossyUtf8("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(LossyUtf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace rb

namespace rb {
namespace {

TEST(ParseJson, FaultsInTheReadersWords) {
  struct Row {
    const char* text;
    const char* fault;
  } rows[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{nope", "key must be a string at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {"[\n\n1,\n]", "trailing comma at line 4 column 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = ParseJson(row.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, row.fault);
  }
  EXPECT_TRUE(ParseJson(" {\"a\": [1, -2.5e3, true, null, \"\\u00e9\\ud83d\\ude00\"]} "));
}

TEST(ParseJson, DeepNestingStopsAtTheRecursionLimit) {
  EXPECT_TRUE(ParseJson(std::string(128, '[') + std::string(128, ']')));
  // The 129th bracket must fail on depth at its own column, before the parser can notice that the
  // lists are never closed.
  auto deep = ParseJson(std::string(129, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 129");
}

}  // namespace
}  // namespace rb
