/*
 * Follows a model's reply from raw text to a usable value: cutting the JSON out of fences and
 * chatter, reading single strings, decoding a cast list, and asking again when a reply is no use.
 * The first three are plain functions run over tables. The last drives RunWritingAttempts against
 * a scripted client that hands out its queued replies and errors in order, so the number of
 * requests shows when the loop gave up.
 */
#include "llm/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/attempts.h"
#include "llm/cast.h"
#include "support/scripted_chat_client.h"

namespace rb {
namespace {

using testing::ScriptedChatClient;

TEST(ExtractJsonObjectTest, Cases) {
  struct Row {
    const char* name;
    std::string reply;
    std::string want;
  };
  // After the white space and the outer fences are gone, the text from the first "{" to the last
  // "}" is taken, which is why two objects side by side come back together. Without such a pair in
  // that order the trimmed text is returned as it is, so "} x {" is unchanged and the caller's
  // JSON parser gets to reject it.
  const std::vector<Row> rows = {
      {"json fence with line breaks", "```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"bare fence", "```\n{\"a\": 1}\n```\n", "{\"a\": 1}"},
      {"capital JSON loses only the backticks", "```JSON\n{\"a\":1}\n```", "{\"a\":1}"},
      {"text around", "Here it is: {\"a\": {\"b\": 2}} Hope that helps!", "{\"a\": {\"b\": 2}}"},
      {"two objects side by side", "{\"a\":1} {\"b\":2}", "{\"a\":1} {\"b\":2}"},
      {"no brace", "  [1, 2]  ", "[1, 2]"},
      {"open brace only", "\u3000{\"a\": ", "{\"a\":"},
      {"close before open", "} x {", "} x {"},
      {"only a fence pair", " ```json\n\n``` ", ""},
      {"only backticks", "``````", ""},
      {"six backticks at the end go", "{\"a\":1}``````", "{\"a\":1}"},
      {"empty", "", ""},
      {"fence only at the start counts", "x ```json {\"a\":1}", "{\"a\":1}"},
      {"json fence without a line break", "```json{\"a\":1}```", "{\"a\":1}"},
      {"Unicode white space around", "\u2003\n```json\n{}\n```\u00a0", "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(extract_json_object(row.reply), row.want);
  }
}

// Blank text and values of another type both give nullopt, so a caller has one case to handle;
// numbers are not turned into text.
TEST(JsonStringValueTest, Cases) {
  EXPECT_EQ(json_string_value(Json("  hi \u3000")), "hi");
  EXPECT_EQ(json_string_value(Json("   ")), std::nullopt);
  EXPECT_EQ(json_string_value(Json("")), std::nullopt);
  EXPECT_EQ(json_string_value(Json(42)), std::nullopt);
  EXPECT_EQ(json_string_value(Json(true)), std::nullopt);
  EXPECT_EQ(json_string_value(Json(nullptr)), std::nullopt);
  EXPECT_EQ(json_string_value(Json::array({"a"})), std::nullopt);
}

TEST(CastTest, ReadingAndRefusals) {
  struct Row {
    const char* name;
    std::string json;
    std::vector<CastMember> want;
    std::string error;
  };
  // A member may be an object or an array of name and description in that order, and the
  // description may be missing in both forms. A blank name passes here untrimmed; it is cast_line
  // that refuses it when the prompt is built.
  const std::vector<Row> rows = {
      {"empty", "[]", {}, ""},
      {"object with name only", R"([{"name":"Ana"}])", {{"Ana", ""}}, ""},
      {"array with the name only", R"([["Ana"]])", {{"Ana", ""}}, ""},
      {"array with both", R"([["Ana","tall"]])", {{"Ana", "tall"}}, ""},
      {"other keys ignored, texts kept",
       R"([{"name":"  ","description":"x","age":3}])",
       {{"  ", "x"}},
       ""},
      {"missing name", R"([{"description":"x"}])", {}, "missing field `name`"},
      {"empty array item",
       "[[]]",
       {},
       "invalid length 0, expected struct CastMember with 2 elements"},
      {"three items",
       R"([["a","b","c"]])",
       {},
       "invalid length 3, expected fewer elements in array"},
      {"a number", "[7]", {}, "invalid type: integer `7`, expected struct CastMember"},
      {"an object for the list", R"({"name":"a"})", {}, "invalid type: map, expected a sequence"},
      {"a number for a name",
       R"([{"name":1}])",
       {},
       "invalid type: integer `1`, expected a string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto cast = json_to_cast(*ParseJson(row.json));
    // An empty error marks a row that must succeed, so a row expecting failure needs its message
    // filled in.
    if (!row.error.empty()) {
      ASSERT_FALSE(cast.has_value());
      EXPECT_EQ(cast.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(cast.has_value()) << cast.error().message;
    // The sizes must agree before the loop below indexes both lists.
    ASSERT_EQ(cast->size(), row.want.size());
    for (std::size_t i = 0; i < row.want.size(); ++i) {
      EXPECT_EQ((*cast)[i].name, row.want[i].name);
      EXPECT_EQ((*cast)[i].description, row.want[i].description);
    }
  }
}

TEST(AttemptsTest, Outcomes) {
  struct Row {
    const char* name;
    // Each step: a reply content, or an error when it begins with "!" ("!!"
    // for a final one); "~" before a content marks it cut off.
    std::vector<std::string> steps;
    std::optional<int> answer;  // the read "n"
    std::string error;
    std::size_t requests;
  };
  // Three attempts are the limit, and a final error ends them at once. The last attempt decides
  // the outcome: an error there is returned, even after unusable replies, while an unusable reply
  // there gives a successful outcome holding nullopt.
  const std::vector<Row> rows = {
      {"first reply usable", {"{\"n\":1}"}, 1, "", 1},
      {"final error on attempt 1", {"!!no credit"}, std::nullopt, "no credit", 1},
      {"three non-final errors", {"!a", "!b", "!c"}, std::nullopt, "c", 3},
      {"two errors then a reply", {"!a", "!b", "{\"n\":3}"}, 3, "", 3},
      {"cut off, not JSON, wrong shape",
       {"~{\"n\":1}", "not json", "{\"m\":1}"},
       std::nullopt,
       "",
       3},
      {"unusable then error on attempt 3", {"x", "y", "!z"}, std::nullopt, "z", 3},
      {"fenced reply", {"```json\n{\"n\":5}\n```"}, 5, "", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedChatClient client;
    for (const std::string& step : row.steps) {
      // The longer mark has to be tested first. With the order turned round, "!!no credit" would
      // queue a non-final error reading "!no credit".
      if (step.starts_with("!!")) {
        client.Error(step.substr(2), true);
      } else if (step.starts_with("!")) {
        client.Error(step.substr(1));
      } else if (step.starts_with("~")) {
        client.Reply(step.substr(1), true);
      } else {
        client.Reply(step);
      }
    }
    WritingCall call{"groq", "m", "sys", "usr", 0.8f, 0.5f, 321};
    // Returning nullopt is how a reader refuses JSON of the wrong shape; {"m":1} uses up an
    // attempt just as text that is not JSON does.
    const std::function<std::optional<int>(const Json&)> read =
        [](const Json& value) -> std::optional<int> {
      if (!value.is_object() || !value.contains("n")) return std::nullopt;
      return value["n"].get<int>();
    };
    auto outcome = RunWritingAttempts<int>(client, call, read);
    EXPECT_EQ(client.RequestCount(), row.requests);
    if (!row.error.empty()) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(outcome.has_value());
    // The outcome wraps an optional, so this also checks the row where all three replies were
    // unusable and the answer is nullopt.
    EXPECT_EQ(*outcome, row.answer);
    const auto requests = client.Requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // The first attempt runs at the call's first temperature and the repeats at its second; the
      // token limit and both messages stay the same.
      EXPECT_EQ(requests[i].temperature, i == 0 ? 0.8f : 0.5f);
      EXPECT_EQ(requests[i].max_tokens, 321u);
      ASSERT_EQ(requests[i].messages.size(), 2u);
      EXPECT_EQ(requests[i].messages[0].role, "system");
      EXPECT_EQ(requests[i].messages[1].content, "usr");
    }
  }
}

}  // namespace
}  // namespace rb
