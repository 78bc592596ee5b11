/*
 * Reads JSON into two sample records and checks the filled members and the exact error texts. A
 * static Spec() table in each record says which members are required and what the others default
 * to; Read<Sample> follows it and gives a filled record or the first fault. Input comes by two
 * paths: J parses to a plain value, read in byte order of its keys, while ParseJsonTextDocument
 * also notes keys written twice, so reading follows the written order and can report a duplicate
 * field. ReadValue gives normalized JSON instead of a record.
 */
#include "core/record_reader.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace rb {
namespace {

// Small records that use every type of the reader.
struct Inner {
  std::string name;
  std::uint32_t count = 7;
  static const RecordSpec<Inner>& Spec() {
    // Built on the first call and shared after that. Row order matters: a positional Inner such as
    // ["k",9] is matched to the rows in turn, giving name k and count 9.
    static const RecordSpec<Inner> spec("Inner", {
        Required("name", &Inner::name),
        Defaulted("count", &Inner::count, 7u),
    });
    return spec;
  }
};

struct Sample {
  std::string text;
  std::optional<std::string> maybe_text;
  bool flag = false;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  // Zero here but -5 in the table below. The gap lets DefaultsAndValues tell a default applied by
  // the reader from a member left as constructed; f32 and f64 differ in the same way.
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::vector<Inner> list;
  std::optional<Inner> maybe_inner;
  std::optional<std::uint64_t> maybe_u64;
  std::string label = "none";
  static const RecordSpec<Sample>& Spec() {
    using S = Sample;
    // The row order is also the element order of the positional form and the key order of the
    // normalized output, so adding or moving a row changes the "12 elements" messages and the
    // positional inputs in the tests. A row with no default value leaves its optional or list
    // empty when the key is absent.
    static const RecordSpec<S> spec("Sample", {
        Required("text", &S::text),
        Defaulted("maybeText", &S::maybe_text),
        Defaulted("flag", &S::flag, false),
        Required("u32", &S::u32),
        Defaulted("u64", &S::u64, 0u),
        Defaulted("i64", &S::i64, std::int64_t{-5}),
        Defaulted("f32", &S::f32, 1.0f),
        Defaulted("f64", &S::f64, 0.5),
        Defaulted("list", &S::list),
        Defaulted("maybeInner", &S::maybe_inner),
        Defaulted("maybeU64", &S::maybe_u64),
        Defaulted("label", &S::label, "none"),
    });
    return spec;
  }
};

// Needs well-formed text, because the parse result is dereferenced with no check.
Json J(const char* text) { return *ParseJson(text); }

struct ErrorRow {
  const char* name;
  const char* json;
  const char* error;
};

// Only the first fault is reported, so rows with several faults pin the order. Present keys are
// read before missing fields are looked for: {"u32":1.5} reports the number, not the absent text.
// In positional form, ["a",null,true] runs out before u32, the fourth and required element, and
// gives length 3. Surplus elements are noticed only after the twelve are read, so a bad fourth
// element wins over a length of 13.
TEST(RecordReader, Faults) {
  // The wording separates kind from range: a string or float for an integer field is an "invalid
  // type", an integer that doesn't fit the width an "invalid value". 4294967296 is one past the
  // largest u32. A number written with a point or an exponent is floating point even when whole,
  // so 3e1 is refused for u32 and shown as 30.0.
  const ErrorRow rows[] = {
      {"not a record", R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {"null record", "null", "invalid type: null, expected struct Sample"},
      {"number record", "3", "invalid type: integer `3`, expected struct Sample"},
      {"empty object", "{}", "missing field `text`"},
      {"second required", R"({"text":"a"})", "missing field `u32`"},
      {"required null", R"({"text":null,"u32":1})", "invalid type: null, expected a string"},
      {"text as number", R"({"text":1,"u32":1})", "invalid type: integer `1`, expected a string"},
      {"float for u32", R"({"text":"a","u32":30.0})",
       "invalid type: floating point `30.0`, expected u32"},
      {"exponent for u32", R"({"text":"a","u32":3e1})",
       "invalid type: floating point `30.0`, expected u32"},
      {"negative u32", R"({"text":"a","u32":-1})", "invalid value: integer `-1`, expected u32"},
      {"u32 too large", R"({"text":"a","u32":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"negative u64", R"({"text":"a","u32":1,"u64":-3})",
       "invalid value: integer `-3`, expected u64"},
      {"u64 float", R"({"text":"a","u32":1,"u64":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"i64 too large", R"({"text":"a","u32":1,"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"number from string", R"({"text":"a","u32":"1"})",
       "invalid type: string \"1\", expected u32"},
      {"f32 from string", R"({"text":"a","u32":1,"f32":"1"})",
       "invalid type: string \"1\", expected f32"},
      {"f64 from bool", R"({"text":"a","u32":1,"f64":true})",
       "invalid type: boolean `true`, expected f64"},
      {"bool from integer", R"({"text":"a","u32":1,"flag":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"list null", R"({"text":"a","u32":1,"list":null})",
       "invalid type: null, expected a sequence"},
      {"list of map", R"({"text":"a","u32":1,"list":{}})",
       "invalid type: map, expected a sequence"},
      {"list element null", R"({"text":"a","u32":1,"list":[null]})",
       "invalid type: null, expected struct Inner"},
      {"list element fault", R"({"text":"a","u32":1,"list":[{"name":"x"},{}]})",
       "missing field `name`"},
      {"nullable record of wrong kind", R"({"text":"a","u32":1,"maybeInner":true})",
       "invalid type: boolean `true`, expected struct Inner"},
      {"nullable number of wrong kind", R"({"text":"a","u32":1,"maybeU64":"x"})",
       "invalid type: string \"x\", expected u64"},
      {"defaulted text null", R"({"text":"a","u32":1,"label":null})",
       "invalid type: null, expected a string"},
      // Faults are reported in byte order of the keys, whatever order they were written in.
      {"byte order first", R"({"u32":-1,"f64":"x","text":"a"})",
       "invalid type: string \"x\", expected f64"},
      {"upper case sorts first", R"({"text":"a","u32":1,"list":5,"Zed":1,"maybeText":3})",
       "invalid type: integer `5`, expected a sequence"},
      {"fault before missing", R"({"u32":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {"nested fault before outer missing", R"({"maybeInner":{}})", "missing field `name`"},
      // Positional form.
      {"positional too short", R"([])", "invalid length 0, expected struct Sample with 12 elements"},
      {"positional skips defaulted", R"(["a", null, true])",
       "invalid length 3, expected struct Sample with 12 elements"},
      {"positional too long",
       R"(["a",null,false,1,2,3,4.5,5.5,[],null,null,"x",0])",
       "invalid length 13, expected fewer elements in array"},
      {"positional element fault before length",
       R"(["a",null,false,1.5,2,3,4.5,5.5,[],null,null,"x",0])",
       "invalid type: floating point `1.5`, expected u32"},
      {"positional nested", R"(["a",null,false,1,0,0,0,0,[[]]])",
       "invalid length 0, expected struct Inner with 2 elements"},
      {"positional nested too long", R"(["a",null,false,1,0,0,0,0,[["n",1,2]]])",
       "invalid length 3, expected fewer elements in array"},
  };
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = Read<Sample>(J(row.json));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, row.error);
  }
}

TEST(RecordReader, DefaultsAndValues) {
  auto read = Read<Sample>(J(R"({"text":"a","u32":4294967295,"unknown":{"deep":[1,2]}})"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->text, "a");
  EXPECT_EQ(read->maybe_text, std::nullopt);
  EXPECT_FALSE(read->flag);
  EXPECT_EQ(read->u32, 4294967295u);
  EXPECT_EQ(read->u64, 0u);
  EXPECT_EQ(read->i64, -5);
  EXPECT_EQ(read->f32, 1.0f);
  EXPECT_EQ(read->f64, 0.5);
  EXPECT_TRUE(read->list.empty());
  EXPECT_EQ(read->maybe_inner.has_value(), false);
  EXPECT_EQ(read->maybe_u64, std::nullopt);
  EXPECT_EQ(read->label, "none");
}

TEST(RecordReader, NumbersByWidth) {
  auto read = Read<Sample>(J(R"({"text":"","u32":0,"u64":18446744073709551615,
      "i64":-9223372036854775808,"f32":0.1,"f64":2,"maybeU64":0})"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read->f32, 0.1f);
  EXPECT_EQ(read->f64, 2.0);
  EXPECT_EQ(read->maybe_u64, 0u);
  // A large integer rounds once, straight to single precision.
  auto big = Read<Sample>(J(R"({"text":"","u32":0,"f32":16777217})"));
  ASSERT_TRUE(big.has_value());
  // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218; the tie goes to the
  // one with the even significand.
  EXPECT_EQ(big->f32, 16777216.0f);
  // Beyond the float range: the largest float until half a step past it, then infinity.
  auto edge = Read<Sample>(J(R"({"text":"","u32":0,"f32":3.4028235e38})"));
  ASSERT_TRUE(edge.has_value());
  // 3.4028235e38 lies above the largest float by less than half a step, so it rounds back down to
  // it.
  EXPECT_EQ(edge->f32, std::numeric_limits<float>::max());
  auto huge = Read<Sample>(J(R"({"text":"","u32":0,"f32":-1e300})"));
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->f32, -std::numeric_limits<float>::infinity());
}

TEST(RecordReader, ValuesBuiltInCode) {
  // Values made in code may hold a non-negative integer as signed.
  Json v = Json::object();
  v["text"] = "a";
  // nlohmann::json keeps this int as a signed number, whereas its parser keeps a written 5 as
  // unsigned, so the reader has to go by the value and not by the stored kind.
  v["u32"] = 5;
  v["i64"] = 7u;
  v["f32"] = 3;
  auto read = Read<Sample>(v);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->u32, 5u);
  EXPECT_EQ(read->i64, 7);
  EXPECT_EQ(read->f32, 3.0f);
}

TEST(RecordReader, NestedAndPositional) {
  // Both forms are mixed: list holds a positional Inner and an object one. Only ten of the twelve
  // elements are given; maybeU64 and label are defaulted and may be left off the end.
  auto read = Read<Sample>(J(R"(["t",null,true,3,4,-5,1.5,2,[["n"],{"name":"m","count":2}],["k",9]])"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->text, "t");
  EXPECT_TRUE(read->flag);
  EXPECT_EQ(read->i64, -5);
  ASSERT_EQ(read->list.size(), 2u);
  EXPECT_EQ(read->list[0].name, "n");
  EXPECT_EQ(read->list[0].count, 7u);
  EXPECT_EQ(read->list[1].name, "m");
  EXPECT_EQ(read->list[1].count, 2u);
  ASSERT_TRUE(read->maybe_inner.has_value());
  EXPECT_EQ(read->maybe_inner->count, 9u);
  EXPECT_EQ(read->label, "none");
}

TEST(RecordReader, NormalizedValueListsEveryFieldInTableOrder) {
  // The input names u32 before text. The result follows the table instead, adds defaults down to
  // count 7 inside the list element, and writes empty optionals as null.
  auto read = ReadValue(J(R"({"u32":1,"text":"a","list":[{"name":"x"}]})"), TypeOf<Sample>());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(WriteJsonCompact(*read),
            R"({"text":"a","maybeText":null,"flag":false,"u32":1,"u64":0,"i64":-5,)"
            R"("f32":1.0,"f64":0.5,"list":[{"name":"x","count":7}],"maybeInner":null,)"
            R"("maybeU64":null,"label":"none"})");
}

TEST(RecordReader, ExpectedTexts) {
  EXPECT_EQ(ExpectedText(TypeOf<Sample>()), "struct Sample");
  EXPECT_EQ(ExpectedText(TypeOf<std::vector<Inner>>()), "a sequence");
  EXPECT_EQ(ExpectedText(TypeOf<std::optional<std::uint32_t>>()), "u32");
  EXPECT_EQ(ExpectedText(TypeOf<float>()), "f32");
}

TEST(RecordReader, KeyWrittenTwiceInCommandLayerObjectCountsOnceWithLastValue) {
  // The earlier 1.5 would be a fault for u32, so success shows that it was replaced before the
  // reader checked it.
  auto read = Read<Sample>(J(R"({"text":"a","u32":1.5,"u32":2})"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->u32, 2u);
}

TEST(JsonTextDocument, NotesKeysWrittenTwice) {
  // The second b and the second x under a hold repeats of their own. Those second values are
  // dropped, so only two objects end up with a note: the outermost one and the one under a.
  auto doc = ParseJsonTextDocument(R"({"b":1,"a":{"x":1,"x":[{"x":2,"x":3}]},"b":{"y":1,"y":2},"c":2})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  // First values kept, keys in written order; nothing is noted inside a
  // dropped value.
  EXPECT_EQ(WriteJsonCompact(doc->value), R"({"b":1,"a":{"x":1},"c":2})");
  ASSERT_EQ(doc->repeats.size(), 2u);
  // The notes are keyed by the address of the object inside doc->value, so the lookup needs a
  // reference into this same value; a copy would have another address.
  const auto& top = doc->repeats.at(&doc->value.get_ref<const Json::object_t&>());
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].key, "b");
  EXPECT_EQ(top[0].position, 2u);
  const auto& inner = doc->repeats.at(&doc->value["a"].get_ref<const Json::object_t&>());
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].key, "x");
  EXPECT_EQ(inner[0].position, 1u);
}

TEST(JsonTextDocument, ParseFailure) {
  EXPECT_FALSE(ParseJsonTextDocument(R"({"a":)").has_value());
  EXPECT_FALSE(ParseJsonTextDocument("").has_value());
  EXPECT_FALSE(ParseJsonTextDocument("[1] 2").has_value());
}

// The second row has the same text as "byte order first" in Faults, which blames f64; here u32 is
// written first and is blamed. A repeat is a fault at the place where it is written, so it hides
// later faults and missing fields but not an earlier fault.
TEST(RecordReaderFromText, KeysInWrittenOrderAndFieldsWrittenTwice) {
  const ErrorRow rows[] = {
      {"field twice", R"({"text":"a","u32":1,"text":"b"})", "duplicate field `text`"},
      {"written order, not byte order", R"({"u32":-1,"f64":"x","text":"a"})",
       "invalid value: integer `-1`, expected u32"},
      {"fault before the repeat", R"({"text":"a","u32":1.5,"text":"b"})",
       "invalid type: floating point `1.5`, expected u32"},
      {"repeat before a later fault", R"({"text":"a","text":"b","u32":1.5})",
       "duplicate field `text`"},
      {"repeat before a missing field", R"({"text":"a","text":"b"})", "duplicate field `text`"},
      {"nested repeat", R"({"text":"a","u32":1,"list":[{"name":"x","name":"y"}]})",
       "duplicate field `name`"},
  };
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto doc = ParseJsonTextDocument(row.json);
    ASSERT_TRUE(doc.has_value());
    // The whole document is passed, not doc->value: the value keeps only the first text, so the
    // repeat is known from the notes alone.
    auto read = Read<Sample>(*doc);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, row.error);
  }
}

TEST(RecordReaderFromText, UnknownKeyWrittenTwiceIsSkipped) {
  // The table has no row for other, so neither its repeat nor the repeated x inside it counts as a
  // duplicate field, and u32 between them is still read.
  auto doc = ParseJsonTextDocument(R"({"text":"a","other":1,"u32":3,"other":{"x":1,"x":2}})");
  ASSERT_TRUE(doc.has_value());
  auto read = Read<Sample>(*doc);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->u32, 3u);
}

}  // namespace
}  // namespace rb
