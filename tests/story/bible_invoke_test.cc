// llm_story_bible and llm_generate_visuals from outside: reelbinder-invoke
// against a loopback Ollama.
#include <gtest/gtest.h>

#include <string>

#include "story/bible_prompts.h"
#include "story/story_invoke.h"
#include "support/fake_http_server.h"

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::RecordedRequest;
using testing::OllamaCompletion;
using testing::StoryInvokeTest;

// Adds a loopback model server to the base fixture, which supplies Keys and Run. Each test gets
// its own server and so its own list of recorded requests.
class BibleInvokeTest : public StoryInvokeTest {
 protected:
  FakeHttpServer server_;
};

TEST_F(BibleInvokeTest, WholeBibleThroughTheChatClient) {
  Keys({{"OLLAMA_URL", server_.Url()}});
  // Both stages post to the same route, so the handler tells them apart by the system message: the
  // graphics prompt gets a plan, any other gets the bible.
  server_.Route("/v1/chat/completions", [](const RecordedRequest& request) {
    const Json body = ParseJson(request.body).value();
    const std::string system = body["messages"][0]["content"];
    if (system == BIBLE_GRAPHICS_SYSTEM_PROMPT) {
      return FakeResponse::Text(200, OllamaCompletion(R"({"plan":[{"n":1,"kind":"card","what":"We sailed"}]})", 5, 1));
    }
    return FakeResponse::Text(200, OllamaCompletion(R"({"logline":"A voyage","scenes":[]})", 5, 1));
  });
  // The second scene is blank. It still counts in `scenes 1-2` but gets no numbered line in either
  // prompt.
  const ProcessOutcome outcome =
      Run("llm_story_bible",
          Json{{"req", {{"provider", "ollama"}, {"model", "llama3"}, {"scenes", {"We sailed.", " "}}}}});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stdout_text << outcome.stderr_text;
  // Usage is summed over both calls: 5 + 5 prompt tokens and 1 + 1 completion tokens. The bible
  // reply listed no scenes, so the plan item for scene 1 creates the entry that carries `show`.
  EXPECT_EQ(outcome.stdout_text,
            R"({"bible":{"logline":"A voyage","scenes":[{"n":1,"show":{"kind":"card","what":"We sailed"}}]},"calls":2,"chunked":false,"usage":{"promptTokens":10,"cachedTokens":0,"completionTokens":2}})"
            "\n");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json part = ParseJson(requests[0].body).value();
  EXPECT_EQ(part["messages"][0]["content"], std::string(BIBLE_SYSTEM_PROMPT));
  EXPECT_TRUE(part["messages"][1]["content"].get<std::string>().starts_with(
      "Here is the whole narration, scenes 1-2, one numbered line per scene:\n1. We sailed.\n\n"
      "Write the story bible"));
  // The reply allowance is 900 plus 16 for each of the two scenes, blank one included: 900 + 32 =
  // 932.
  EXPECT_EQ(part["max_tokens"], 932);
  // The setting is 0.4 held as a float; widened to double it is written with these digits.
  EXPECT_EQ(part["temperature"], 0.4000000059604645);
  const Json plan = ParseJson(requests[1].body).value();
  EXPECT_EQ(plan["max_tokens"], 324);
  // The logline from the first reply opens the second prompt, so the two calls cannot be swapped
  // or run side by side.
  EXPECT_TRUE(plan["messages"][1]["content"].get<std::string>().starts_with(
      "The video: A voyage\n\nScenes 1 to 2 of 2:\n1. We sailed.\n\nMark the scenes"));
}

TEST_F(BibleInvokeTest, RefusalsAndMissingKeys) {
  // The shape of the request is checked before the key: groq has no key here, yet the missing
  // field is what gets reported.
  ProcessOutcome outcome = Run("llm_story_bible", Json{{"req", {{"provider", "groq"}, {"model", "m"}}}});
  EXPECT_EQ(outcome.stdout_text,
            "\"invalid args `req` for command `llm_story_bible`: missing field `scenes`\"\n");
  // A request may also be an array of values in field order; this one is complete enough to reach
  // the key check.
  outcome = Run("llm_story_bible", Json{{"req", Json::array({"groq", "m", {"a"}})}});
  EXPECT_EQ(outcome.stdout_text, "\"GROQ_API_KEY is not set — add it in Settings\"\n");
  outcome = Run("llm_generate_visuals",
                Json{{"req", {{"provider", "groq"}, {"model", "m"}, {"sourceMode", "ai-image"},
                              {"narrations", {"a"}}}}});
  EXPECT_EQ(outcome.stdout_text, "\"GROQ_API_KEY is not set — add it in Settings\"\n");
  outcome = Run("llm_generate_visuals",
                Json{{"req", {{"provider", "groq"}, {"model", "m"}, {"narrations", {"a"}}}}});
  EXPECT_EQ(outcome.stdout_text,
            "\"invalid args `req` for command `llm_generate_visuals`: missing field `sourceMode`\"\n");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace rb
