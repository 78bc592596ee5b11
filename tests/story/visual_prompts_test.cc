/*
 * These tests drive generate_visuals with a scripted chat client in place of a model and check
 * both the prompts it sends and the narration/visual pairs it returns. A request built by
 * VisualsRequestFor goes through the fixture's Run, and the client either plays queued replies in
 * order or computes each reply from the line numbers it reads out of the prompt. Together they pin
 * the batching, the halving of failed batches, the fallback to the narration itself, and the
 * errors that end the whole command.
 */
#include "story/visual_prompts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/prompt_blocks.h"
#include "support/scripted_chat_client.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::ScriptedChatClient;
using testing::TestProgram;

GenerateVisualsRequest VisualsRequestFor(std::size_t lines, std::string mode = "ai-image") {
  GenerateVisualsRequest request;
  request.provider = "ollama";
  request.model = "llama3";
  request.sourceMode = std::move(mode);
  for (std::size_t i = 0; i < lines; ++i) request.narrations.push_back("line " + std::to_string(i + 1));
  return request;
}

// "Narration lines A-B" of a user message.
std::pair<std::size_t, std::size_t> NarrationSpan(const ScriptedChatClient::Recorded& r) {
  // Message 0 is the system prompt and message 1 the user's, which may open with a continuity
  // block. That block writes "narration" in lower case, so the search passes over it.
  const std::string& user = r.messages.at(1).content;
  // 16 is the length of "Narration lines ", which puts `at` on the first digit. For "21-40 of the
  // script" the first number ends at the dash, and stoul stops at the space after 40.
  const std::size_t at = user.find("Narration lines ") + 16;
  const std::size_t dash = user.find('-', at);
  return {std::stoul(user.substr(at, dash - at)), std::stoul(user.substr(dash + 1))};
}

// Both ends are included, and each visual carries its own line number, so a test can tell which
// line an answer was matched to.
ChatReply Visuals(std::size_t first, std::size_t last) {
  Json visuals = Json::array();
  for (std::size_t n = first; n <= last; ++n) visuals.push_back("visual " + std::to_string(n));
  ChatReply reply;
  reply.content = WriteJsonCompact(Json{{"visuals", visuals}});
  return reply;
}

// Each test gets a fresh program and client, so request counts and indexes into Requests() start
// at zero.
class VisualPromptsTest : public ::testing::Test {
 protected:
  Result<Json> Run(const GenerateVisualsRequest& request) {
    return generate_visuals(program_.app(), client_, request);
  }
  TestProgram program_;
  ScriptedChatClient client_;
};

// Blank narrations give an empty list before the key is looked at: groq without a key still
// succeeds until there is a real line to send.
TEST_F(VisualPromptsTest, BlankLinesAndKeys) {
  GenerateVisualsRequest request = VisualsRequestFor(0);
  request.narrations = {" ", "\n", ""};
  EXPECT_EQ(WriteJsonCompact(Run(request).value()), "[]");
  request.provider = "groq";
  EXPECT_EQ(WriteJsonCompact(Run(request).value()), "[]");
  request.narrations = {"a"};
  EXPECT_EQ(Run(request).error().message, "GROQ_API_KEY is not set — add it in Settings");
  EXPECT_EQ(client_.RequestCount(), 0u);

  // Blank lines are dropped and the rest trimmed before numbering, so "third" is item 2 in the
  // prompt and takes the second visual.
  request = VisualsRequestFor(0);
  request.narrations = {" first ", "  ", "third"};
  client_.Reply(Visuals(1, 2));
  EXPECT_EQ(WriteJsonCompact(Run(request).value()),
            R"([{"narration":"first","visualPrompt":"visual 1"},{"narration":"third","visualPrompt":"visual 2"}])");
  EXPECT_NE(client_.Requests()[0].messages[1].content.find("in order:\n1. first\n2. third\n\n"),
            std::string::npos);
}

// 45 lines make batches 1-20, 21-40 and 41-45. The second answer is two short and the third five
// too long, yet the result must still hold one entry per line.
TEST_F(VisualPromptsTest, BatchesOfTwentyWithContinuity) {
  client_.Answer([](const ScriptedChatClient::Recorded& r, const CancelToken&) -> ChatResult<ChatReply> {
    const auto [first, last] = NarrationSpan(r);
    if (first == 21) return Visuals(first, last - 2);  // 18 of 20
    if (first == 41) return Visuals(first, last + 5);  // surplus
    return Visuals(first, last);
  });
  const Json answer = Run(VisualsRequestFor(45)).value();
  ASSERT_EQ(answer.size(), 45u);
  const auto requests = client_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The three lines before the batch are repeated for context only. The numbering carries on at 21
  // instead of starting again.
  EXPECT_TRUE(requests[1].messages[1].content.starts_with(
      "For continuity only — the narration just before this batch (do NOT return visuals for "
      "these):\nline 18\nline 19\nline 20\n\nNarration lines 21-40 of the script, in order:\n21. "
      "line 21\n"));
  EXPECT_EQ(answer[38]["visualPrompt"], "line 39");
  EXPECT_EQ(answer[39]["visualPrompt"], "line 40");
  EXPECT_EQ(answer[37]["visualPrompt"], "visual 38");
  EXPECT_EQ(answer[44]["visualPrompt"], "visual 45");
  // The token limit grows with the batch: both values fit 512 plus 120 per line, 20 lines giving
  // 2912 and the last 5 giving 1112.
  EXPECT_EQ(requests[0].max_tokens, 2912u);
  EXPECT_EQ(requests[2].max_tokens, 1112u);
  EXPECT_FLOAT_EQ(requests[0].temperature, 0.7F);
}

// A failed batch is split in two and the first half is worked through completely before the second
// is asked. An odd batch gives its smaller half first, so 1-5 becomes 1-2 and 3-5.
TEST_F(VisualPromptsTest, FailingBatchesAreHalvedFirstHalfFirst) {
  std::vector<std::pair<std::size_t, std::size_t>> asked;
  client_.Answer([&](const ScriptedChatClient::Recorded& r, const CancelToken&) -> ChatResult<ChatReply> {
    const auto lines = NarrationSpan(r);
    asked.push_back(lines);
    // Batches of five or more fail if they start within the first 20 lines. 21-25 also has five
    // lines but starts later, so it succeeds and shows that one batch's trouble does not spread to
    // the next.
    const bool large = lines.second - lines.first + 1 >= 5 && lines.first <= 20;
    if (large || lines == std::pair<std::size_t, std::size_t>{1, 2}) {
      return ChatFail("ollama returned 500: x");
    }
    if (lines.first == lines.second && lines.first == 2) return ChatReply{"{\"visuals\":[]}", false, 0, 0, 0};
    return Visuals(lines.first, lines.second);
  });
  const Json answer = Run(VisualsRequestFor(25)).value();
  std::vector<std::pair<std::size_t, std::size_t>> distinct = asked;
  // Repeated asks for the same span follow one another, so dropping adjacent duplicates leaves the
  // order of the splits whatever the number of attempts.
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(distinct, (std::vector<std::pair<std::size_t, std::size_t>>{
                          {1, 20}, {1, 10}, {1, 5}, {1, 2}, {1, 1}, {2, 2}, {3, 5}, {6, 10}, {6, 7},
                          {8, 10}, {11, 20}, {11, 15}, {11, 12}, {13, 15}, {16, 20}, {16, 17},
                          {18, 20}, {21, 25}}));
  EXPECT_EQ(answer[1]["visualPrompt"], std::string("line 2"));
  EXPECT_EQ(answer[0]["visualPrompt"], "visual 1");
}

// One reply is used for three source modes, so differences in the result come from the mode. Each
// Run sends one request, which is why the requests are read at 0, 1 and 2.
TEST_F(VisualPromptsTest, RulesByMode) {
  GenerateVisualsRequest request = VisualsRequestFor(1, "stock-video");
  request.cast = {{"Mara", "tall"}};
  request.bible = " \n ";
  ChatReply reply;
  reply.content = R"({"visuals":["stormy ocean cliff at dusk, dramatic"]})";
  client_.Reply(reply);
  // In stock mode the reply is cut down to search words: "at", the comma and "dramatic" are gone.
  // The ai-image run below returns the same text unchanged.
  EXPECT_EQ(Run(request).value()[0]["visualPrompt"], "stormy ocean cliff dusk");
  const auto stock = client_.Requests()[0];
  EXPECT_NE(stock.messages[1].content.find(
                "produce one visual. Each visual must be a SHORT stock-footage search query of 2-5 "
                "concrete nouns (e.g. \"stormy ocean cliff\") — keywords only, no style adjectives, "
                "no sentences.\n\nReturn ONLY JSON with exactly 1 items in order: {\"visuals\": "
                "[string, ...]}"),
            std::string::npos);
  // The cast is set, but a stock query gets no character block. The bible holds only white space,
  // so the system prompt ends with the ASCII rule and no bible follows.
  EXPECT_TRUE(stock.messages[1].content.starts_with("Narration lines 1-1"));
  EXPECT_TRUE(stock.messages[0].content.ends_with("Use only standard ASCII characters."));

  request.sourceMode = "ai-image";
  request.bible = " {\"x\":1} ";
  client_.Reply(reply);
  EXPECT_EQ(Run(request).value()[0]["visualPrompt"], "stormy ocean cliff at dusk, dramatic");
  const auto picture = client_.Requests()[1];
  EXPECT_TRUE(picture.messages[1].content.starts_with("Recurring characters:\n- Mara: tall\n"));
  EXPECT_NE(picture.messages[1].content.find(
                "Each visual must be a vivid, concrete description of the shot (subject, setting, "
                "action, camera angle, lighting, mood) in one sentence. Do NOT name an art style — "
                "style is applied later. " +
                std::string(VOICE_OVER_RULE) +
                " Keep palette and lighting consistent across shots, and a recurring character's "
                "look consistent wherever they do appear. No on-image text.\n\n"),
            std::string::npos);
  EXPECT_TRUE(picture.messages[0].content.ends_with(
      "\n\nSTORY BIBLE — the whole video: keep each place looking the same wherever it appears, and "
      "each stretch of the story to its mood.\n{\"x\":1}"));

  request.sourceMode = "motion-graphic";
  client_.Reply(reply);
  ASSERT_TRUE(Run(request));
  const std::string card = client_.Requests()[2].messages[1].content;
  EXPECT_TRUE(card.starts_with("Narration lines 1-1"));
  EXPECT_NE(card.find("Each visual must be the literal on-screen text of an animated text card"),
            std::string::npos);
}

// 30 lines make two batches. The second one's final error discards the first one's visuals, and an
// unreachable service ends the next run at its first batch. Three requests in total prove that
// neither error was retried or halved.
TEST_F(VisualPromptsTest, FinalAndUnreachableEndTheCommand) {
  client_.Reply(Visuals(1, 20));
  client_.Error("Groq says this key has no credit left.", true);
  EXPECT_EQ(Run(VisualsRequestFor(30)).error().message, "Groq says this key has no credit left.");
  client_.Fail(ChatError{"request to ollama failed: refused", false, false, true});
  EXPECT_EQ(Run(VisualsRequestFor(30)).error().message, "request to ollama failed: refused");
  EXPECT_EQ(client_.RequestCount(), 3u);
}

}  // namespace
}  // namespace rb
