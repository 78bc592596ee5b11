// llm_direct_scenes from outside: reelbinder-invoke against a loopback Ollama.
#include <gtest/gtest.h>

#include <string>

#include "llm/prompt_blocks.h"
#include "story/story_invoke.h"
#include "support/fake_http_server.h"

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::RecordedRequest;
using testing::OllamaCompletion;
using testing::StoryInvokeTest;

// Builds a request in object form. The scenes are the caller's own, and context is off unless
// asked for.
Json DirectArgs(Json scenes, bool context = false) {
  return Json{{"req",
               {{"provider", "ollama"},
                {"model", "llama3"},
                {"palette", Json::array({"motion-graphic", "ai-image", "map"})},
                {"pacing", "calm"},
                {"scenes", std::move(scenes)},
                {"context", context}}}};
}

class DirectInvokeTest : public StoryInvokeTest {
 protected:
  // Points the provider at the loopback server. Tests that expect a failure before or at the
  // connection leave this call out.
  void Ollama() { Keys({{"OLLAMA_URL", server_.Url()}}); }
  FakeHttpServer server_;
};

TEST_F(DirectInvokeTest, PlainRunThroughTheChatClient) {
  Ollama();
  server_.Route("/v1/chat/completions", [](const RecordedRequest&) {
    // The reply is loose on purpose: a capital in `Pins`, a number sent as text, padded text and
    // fields that do not reach the result.
    return FakeResponse::Text(
        200, OllamaCompletion(R"({"scenes":[{"shots":[{"cast":["x"],"loc":"L1","map":{"kind":"Pins","places":["Rome"]},"footage":"map","fromWord":"2","visual":" Rome ","weight":2,"template":"stat","kicker":"k"}],"host":{"on":true}},{"shots":[]}]})", 50, 5));
  });
  const ProcessOutcome outcome = Run(
      "llm_direct_scenes",
      DirectArgs(Json::array({Json{{"narration", "We reached Rome at last"}, {"durationMs", 2000},
                                {"maxShots", 2}, {"note", "map: Rome"}},
                           Json{{"narration", "Then home"}, {"durationMs", 1000}, {"maxShots", 1}}})));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stdout_text << outcome.stderr_text;
  // Values are normalised on the way out: `Pins` becomes `pins`, the text `2` becomes the number
  // 2, and ` Rome ` is trimmed into visualPrompt. cast, loc and kicker are dropped, and host gains
  // an empty beats list. The scene without shots keeps its place, so results still line up with
  // the scenes sent.
  EXPECT_EQ(outcome.stdout_text,
            R"({"scenes":[{"shots":[{"footage":"map","visualPrompt":"Rome","weight":2.0,"fromWord":2,"template":"stat","map":{"kind":"pins","places":["Rome"]}}],"host":{"on":true,"beats":[]}},{"shots":[]}],"stats":{"calls":1,"usage":{"promptTokens":50,"cachedTokens":0,"completionTokens":5},"batch":5,"parallel":1,"retried":0,"tier":"unknown"}})"
            "\n");
  ASSERT_EQ(server_.RequestCount(), 1u);
  const Json body = ParseJson(server_.Requests()[0].body).value();
  const std::string system = body["messages"][0]["content"];
  const std::string user = body["messages"][1]["content"];
  EXPECT_TRUE(system.starts_with(std::string(SHOT_EDITOR_BRIEF) + "\n\nFootage types you may use:\n"));
  EXPECT_TRUE(system.ends_with("the (Ns) marks in the scene say where each second falls."));
  EXPECT_NE(system.find("\n\nPacing: calm."), std::string::npos);
  // Words are numbered from 0 within each scene, so the fromWord 2 in the reply means `Rome`. 2000
  // ms is written as 2.0s, and a maxShots of 2 becomes the span 1-2 while 1 stays a single number.
  EXPECT_TRUE(user.starts_with(
      "Scenes 1-2, each with the time it runs for and the shots it needs:\n1. [2.0s, needs 1-2 "
      "shots, editor: map: Rome] [0]We [1]reached [2]Rome [3]at [4]last\n2. [1.0s, needs 1 shots] "
      "[0]Then [1]home\n\n"))
      << user;
  EXPECT_EQ(body["max_tokens"], 1912);
  // This is 0.8 held as a float and widened to double, so a comparison with a plain 0.8 would
  // fail.
  EXPECT_EQ(body["temperature"], 0.800000011920929);
}

TEST_F(DirectInvokeTest, KeyAndProviderFailBeforeAnyRequest) {
  Json request = DirectArgs(Json::array({Json{{"narration", "a"}, {"durationMs", 1}, {"maxShots", 1}}}));
  // Overrides the provider set by DirectArgs with one whose key is not set.
  request["req"]["provider"] = "openai";
  const ProcessOutcome outcome = Run("llm_direct_scenes", request);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.stdout_text, "\"OPENAI_API_KEY is not set — add it in Settings\"\n");
}

TEST_F(DirectInvokeTest, UnreachableServerEndsTheRun) {
  // The address is read while the server is up and used after Stop, so it is well formed but
  // nobody answers there.
  const std::string closed = server_.Url();
  server_.Stop();
  Keys({{"OLLAMA_URL", closed}});
  const ProcessOutcome outcome =
      Run("llm_direct_scenes",
          DirectArgs(Json::array({Json{{"narration", "a"}, {"durationMs", 1}, {"maxShots", 1}},
                               Json{{"narration", "b"}, {"durationMs", 1}, {"maxShots", 1}}}),
                  true));
  EXPECT_EQ(outcome.exit_code, 1);
  // Only the start is compared, since the rest of the sentence carries the connection error.
  EXPECT_TRUE(outcome.stdout_text.starts_with("\"request to ollama failed: ")) << outcome.stdout_text;
}

// Trailing defaulted fields may be left out; the length names the first
// required field missing (scenes, the eighth).
TEST_F(DirectInvokeTest, MalformedRequestRefused) {
  // Four values are given, yet the length reported is 7: the fifth to seventh fields have
  // defaults, so the count runs on to the first one that cannot be left out.
  const ProcessOutcome outcome =
      Run("llm_direct_scenes", Json{{"req", Json::array({"ollama", "m", Json::array(), "calm"})}});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.stdout_text,
            "\"invalid args `req` for command `llm_direct_scenes`: invalid length 7, expected struct "
            "DirectRequest with 16 elements\"\n");
}

}  // namespace
}  // namespace rb
