/*
 * Checks how a DirectRequest is read from JSON, either as an object with named fields or as an
 * array with positional ones. Accepted inputs go through Parse and then Read, while refused ones
 * are first parsed as a text document and then read. The last test sends an incomplete request
 * through the command layer to see how it wraps the reader's message. Error texts are compared in
 * full, so a reworded message needs its row changed too.
 */
#include "story/direct_request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "support/test_program.h"

namespace rb {
namespace {

// Takes the value without checking for an error, so pass it only text known to be valid JSON.
Json Parse(std::string_view text) { return ParseJson(text).value(); }

TEST(DirectRequestRecord, DefaultsInObjectAndArrayForm) {
  // The object leaves out the optional fields and adds an unknown `projectId`, which must be
  // ignored. The array stops after its eighth element, `scenes`, and the later positions must take
  // the same defaults as absent names.
  const char* forms[] = {
      R"({"provider":"groq","model":"m","palette":[],"pacing":"standard","scenes":[],"projectId":7})",
      R"(["groq","m",[],"standard",false,false,"",[]])",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    const Result<DirectRequest> read = Read<DirectRequest>(Parse(form));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->provider, "groq");
    EXPECT_FALSE(read->directMotion);
    EXPECT_FALSE(read->directTransitions);
    EXPECT_EQ(read->imageStyle, "");
    EXPECT_TRUE(read->cast.empty());
    EXPECT_FALSE(read->context);
    EXPECT_FALSE(read->bible);
    EXPECT_TRUE(read->sequences.empty());
    EXPECT_TRUE(read->before.empty());
    EXPECT_FALSE(read->format);
    EXPECT_FALSE(read->host);
    EXPECT_FALSE(read->hostPlaces);
  }
}

TEST(DirectRequestRecord, ScenesAndCards) {
  // A scene array holds narration, duration, maximum shots, minimum shots, word times and note; a
  // card array holds from, to and text. An empty `bible` string still counts as present, while a
  // null `format` reads as absent.
  const Result<DirectRequest> read = Read<DirectRequest>(Parse(
      R"({"provider":"groq","model":"m","palette":["chart"],"pacing":"calm","bible":"",
          "scenes":[{"narration":"a b","durationMs":1200,"maxShots":2},
                    ["c",5,1,1,[0,300],"chart: 3 ships"]],
          "sequences":[[0,1,"Part one"],{"card":" ","to":1,"from":0}],
          "format":null})"));
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->scenes.size(), 2u);
  EXPECT_EQ(read->scenes[0].minShots, 0u);
  EXPECT_TRUE(read->scenes[0].wordMs.empty());
  EXPECT_FALSE(read->scenes[0].note);
  EXPECT_EQ(read->scenes[1].wordMs, (std::vector<std::uint64_t>{0, 300}));
  EXPECT_EQ(read->scenes[1].note, "chart: 3 ships");
  ASSERT_TRUE(read->bible);
  EXPECT_EQ(*read->bible, "");
  EXPECT_FALSE(read->format);
  ASSERT_EQ(read->sequences.size(), 2u);
  EXPECT_EQ(read->sequences[0].card, "Part one");
  EXPECT_EQ(read->sequences[1].to, 1u);
}

TEST(DirectRequestRecord, Refusals) {
  // Ends in a comma so that a row can append `scenes` directly; the first row cuts the comma off
  // before closing the object.
  const std::string head = R"("provider":"groq","model":"m","palette":["ai-image"],"pacing":"calm",)";
  struct Row {
    const char* name;
    std::string json;
    const char* want;
  };
  // 4294967296 is one more than the largest u32, and `12.0` is refused although it is a whole
  // number. The duplicate row also lacks required fields, so it fixes that the repeated name is
  // reported ahead of the missing ones.
  const Row rows[] = {
      {"missing scenes", "{" + head.substr(0, head.size() - 1) + "}", "missing field `scenes`"},
      {"duplicate", R"({"provider":"a","provider":"b"})", "duplicate field `provider`"},
      {"not a record", R"("req")", "invalid type: string \"req\", expected struct DirectRequest"},
      {"short array", R"(["groq","m"])", "invalid length 2, expected struct DirectRequest with 16 elements"},
      {"long array",
       R"(["g","m",[],"s",false,false,"",[],[],false,null,[],[],null,false,false,1])",
       "invalid length 17, expected fewer elements in array"},
      {"maxShots too large", "{" + head + R"("scenes":[{"narration":"","durationMs":1,"maxShots":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"maxShots negative", "{" + head + R"("scenes":[{"narration":"","durationMs":1,"maxShots":-1}]})",
       "invalid value: integer `-1`, expected u32"},
      {"fractional duration", "{" + head + R"("scenes":[{"narration":"","durationMs":12.0,"maxShots":1}]})",
       "invalid type: floating point `12.0`, expected u64"},
      {"scene not a record", "{" + head + R"("scenes":[7]})",
       "invalid type: integer `7`, expected struct DirectSceneInput"},
      {"short scene", "{" + head + R"("scenes":[["a",1]]})",
       "invalid length 2, expected struct DirectSceneInput with 6 elements"},
      {"card first", "{" + head + R"("scenes":[],"sequences":[["Part",0,1]]})",
       "invalid type: string \"Part\", expected u64"},
      {"short card", "{" + head + R"("scenes":[],"sequences":[[0,1]]})",
       "invalid length 2, expected struct SequenceCard with 3 elements"},
      {"card not a record", "{" + head + R"("scenes":[],"sequences":["x"]})",
       "invalid type: string \"x\", expected struct SequenceCard"},
      {"cast without name", "{" + head + R"("scenes":[],"cast":[{"description":"d"}]})",
       "missing field `name`"},
      {"switch as text", "{" + head + R"("scenes":[],"host":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<JsonTextDocument> document = ParseJsonTextDocument(row.json);
    ASSERT_TRUE(document);
    // The text has already parsed at this point, so a failure can come only from reading the
    // record.
    const Result<DirectRequest> read = Read<DirectRequest>(*document);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, row.want);
  }
}

TEST(DirectRequestRecord, CommandLayerRefusesBeforeTheHandler) {
  testing::TestProgram program;
  // With only `provider` given, `model` is the first required field found missing.
  const Result<Json> answer =
      program.Invoke("llm_direct_scenes", Json{{"req", Json{{"provider", "groq"}}}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "invalid args `req` for command `llm_direct_scenes`: missing field `model`");
}

}  // namespace
}  // namespace rb
