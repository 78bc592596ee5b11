/*
 * Tests asking a model for new visuals for shots that repeat a picture, from the request to the
 * JSON answer. The two prompt messages are compared word for word, then scripted replies go
 * through llm_revise_shots to show how shots are matched to items, filled with null or dropped.
 * Attempt counts, temperatures and token limits are read back from the requests the client
 * recorded. The last test takes the same path through the command layer and a loopback HTTP
 * server, where argument decoding and the wire format come in.
 */
#include "llm/revise_shots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/prompt_blocks.h"
#include "support/fake_http_server.h"
#include "support/scripted_chat_client.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ScriptedChatClient;
using testing::TestProgram;
using testing::TestProgramOptions;

// Spelled out here and not taken from the code under test, so a change of wording has to be made
// in both places on purpose.
const std::string kLead =
    "These shots show a picture the video already shows elsewhere. Give each a NEW visual for the "
    "same words: a different subject, moment, detail or framing that still fits the line and the "
    "story. ";
// What an ai-image item is asked for; stock items get STOCK_QUERY_INSTRUCTION in the same place.
const std::string kAiVisual =
    "one vivid sentence under 25 words: subject, setting, action, camera angle, light";

// The defaults suit tests where just the footage kind matters, since that kind decides how a
// returned visual is treated.
ReviseItem Item(std::string footage, std::string words = "the storm",
                std::string narration = "A storm came.", std::vector<std::string> avoid = {}) {
  return ReviseItem{std::move(footage), std::move(words), std::move(narration), std::move(avoid)};
}

ReviseRequest ReviseRequestFor(std::vector<ReviseItem> items) {
  ReviseRequest request;
  request.provider = "groq";
  request.model = "llama";
  request.items = std::move(items);
  return request;
}

TEST(ReviseShotsTest, MessagesLineByLine) {
  // The padding around the words, narration, avoid entries, style and cast name is deliberate: the
  // expected message holds them trimmed.
  ReviseRequest request =
      ReviseRequestFor({Item("stock-video", "  waves \n", " The sea rose. ", {" cliff ", "boat"}),
                        Item("ai-image", "x", "y")});
  request.imageStyle = "  ink wash ";
  // Besides going into the system message, a bible with a location id adds "loc"?: string to the
  // requested shape at the end of the user message. The bare request below has no bible, and its
  // shape asks for the visual alone.
  request.bible = R"({"locations":[{"id":"L1"}]})";
  request.cast = {{" Ana ", "tall"}};
  EXPECT_EQ(ReviseSystemMessage(request),
            std::string(SHOT_EDITOR_BRIEF) + "\n\nSTORY BIBLE:\n" + *request.bible);
  EXPECT_EQ(
      ReviseUserMessage(request),
      "Recurring characters:\n- Ana: tall\n"
      "Put one of them in an ai-image shot only when the line is about them; every other shot "
      "leaves them out. When they do appear, call them by name exactly as written above, never "
      "\"the man\" or \"she\", and do not describe how they look; their appearance is applied "
      "later.\n\n" +
          kLead + std::string(VOICE_OVER_RULE) +
          " The video's look is \"ink wash\"; never name a style.\n\n"
          "1. footage stock-video; the line: \"The sea rose.\"; on screen during: \"waves\"\n"
          "   already shown, do NOT repeat: \"cliff\"; \"boat\"\n"
          "   visual: " +
          std::string(STOCK_QUERY_INSTRUCTION) +
          "\n"
          "2. footage ai-image; the line: \"y\"; on screen during: \"x\"\n"
          "   already shown, do NOT repeat: \n"
          "   visual: " +
          kAiVisual +
          "\n\n"
          "Return ONLY JSON with exactly 2 shots in order: {\"shots\": [{\"visual\": string, "
          "\"loc\"?: string}]}");

  // No bible, no look, no named cast.
  ReviseRequest bare = ReviseRequestFor({Item("ai-image", "x", "y")});
  bare.imageStyle = "   ";
  // The description can't save a member whose name is blank, so the whole recurring characters
  // block is left out.
  bare.cast = {{"  ", "ghost"}};
  EXPECT_EQ(ReviseSystemMessage(bare), std::string(SHOT_EDITOR_BRIEF));
  EXPECT_EQ(ReviseUserMessage(bare),
            kLead + std::string(VOICE_OVER_RULE) +
                "\n\n1. footage ai-image; the line: \"y\"; on screen during: \"x\"\n"
                "   already shown, do NOT repeat: \n   visual: " +
                kAiVisual +
                "\n\nReturn ONLY JSON with exactly 1 shots in order: {\"shots\": [{\"visual\": "
                "string}]}");
  // A bible that is present but empty still gets its heading; it is the missing optional, not
  // empty text, that leaves the heading out.
  bare.bible = "";
  EXPECT_EQ(ReviseSystemMessage(bare), std::string(SHOT_EDITOR_BRIEF) + "\n\nSTORY BIBLE:\n");
}

TEST(ReviseShotsTest, ReadingTheShots) {
  struct Row {
    const char* name;
    std::vector<ReviseItem> items;
    std::optional<std::string> bible;
    std::string reply;
    std::string want;
  };
  const std::string bible = R"({"locations":[{"id":"L1"},{"id":"L2"}]})";
  // The answer has one entry per item, in item order, whatever the reply's length: surplus shots
  // are dropped, missing or blank ones become null. A loc is kept when it equals a bible id
  // exactly, so "L2" stays, while "l2" and "L3" are removed without costing the shot its visual.
  // The same sentence is shortened for stock footage and left whole for ai-image.
  const std::vector<Row> rows = {
      {"empty shots give nulls",
       {Item("ai-image"), Item("ai-image")},
       std::nullopt,
       R"({"shots":[]})",
       "[null,null]"},
      {"surplus dropped",
       {Item("ai-image"), Item("ai-image")},
       std::nullopt,
       R"({"shots":[{"visual":"a"},{"visual":"b"},{"visual":"c"}]})",
       R"([{"visualPrompt":"a"},{"visualPrompt":"b"}])"},
      {"missing filled",
       {Item("ai-image"), Item("ai-image")},
       std::nullopt,
       R"({"shots":[{"visual":"a"}]})",
       R"([{"visualPrompt":"a"},null])"},
      {"blank and absent visuals",
       {Item("ai-image"), Item("ai-image"), Item("ai-image")},
       std::nullopt,
       R"({"shots":[{"visual":"  "},{"loc":"L1"},{"visual":" c "}]})",
       R"([null,null,{"visualPrompt":"c"}])"},
      {"stock tidied, others kept",
       {Item("stock-video"), Item("ai-image")},
       std::nullopt,
       R"({"shots":[{"visual":"A stormy ocean cliff at dusk, dramatic lighting"},{"visual":"A stormy ocean cliff at dusk, dramatic lighting"}]})",
       R"([{"visualPrompt":"stormy ocean cliff dusk"},{"visualPrompt":"A stormy ocean cliff at dusk, dramatic lighting"}])"},
      {"loc kept on an exact id",
       {Item("ai-image"), Item("ai-image"), Item("ai-image")},
       bible,
       R"({"shots":[{"visual":"a","loc":"L2"},{"visual":"b","loc":"l2"},{"visual":"c","loc":"L3"}]})",
       R"([{"visualPrompt":"a","loc":"L2"},{"visualPrompt":"b"},{"visualPrompt":"c"}])"},
      {"loc dropped without a bible",
       {Item("ai-image")},
       std::nullopt,
       R"({"shots":[{"visual":"a","loc":"L2"}]})",
       R"([{"visualPrompt":"a"}])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedChatClient client;
    client.Reply(row.reply);
    ReviseRequest request = ReviseRequestFor(row.items);
    request.bible = row.bible;
    auto answer = llm_revise_shots(client, request);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    // Comparing the written text pins the key order too, with visualPrompt ahead of loc.
    EXPECT_EQ(WriteJsonCompact(*answer), row.want);
    // One request was enough even for {"shots":[]}: a short or empty list counts as a usable reply
    // and is padded with nulls, not asked for again.
    EXPECT_EQ(client.RequestCount(), 1u);
  }
}

TEST(ReviseShotsTest, AttemptsAndLimits) {
  ScriptedChatClient client;
  // Three unreadable replies use up the attempts, yet the call succeeds with a null per item, so
  // the caller can keep its old visuals. Three errors, as in the next block, make it fail with the
  // last message.
  for (int i = 0; i < 3; ++i) client.Reply("nope");
  auto nulls = llm_revise_shots(client, ReviseRequestFor({Item("ai-image"), Item("ai-image")}));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(WriteJsonCompact(*nulls), "[null,null]");
  const auto requests = client.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].temperature, 0.8f);
  EXPECT_EQ(requests[1].temperature, 0.5f);
  EXPECT_EQ(requests[2].temperature, 0.5f);
  // The limit is 512 plus 90 for each item: 512 + 2 * 90 = 692.
  EXPECT_EQ(requests[0].max_tokens, 692u);

  ScriptedChatClient failing;
  for (const char* message : {"a", "b", "c"}) failing.Error(message);
  auto failed = llm_revise_shots(failing, ReviseRequestFor({Item("ai-image")}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "c");

  struct Row {
    std::size_t items;
    std::uint32_t want;
  };
  // The limit is capped at 16000, and the last two rows sit on either side of the cap: 172 items
  // need 512 + 15480 = 15992, while 173 would need 16082.
  for (const Row& row : {Row{10, 1412}, Row{200, 16000}, Row{173, 16000}, Row{172, 15992}}) {
    SCOPED_TRACE(row.items);
    ScriptedChatClient sized;
    sized.Reply(R"({"shots":[]})");
    ASSERT_TRUE(llm_revise_shots(
        sized, ReviseRequestFor(std::vector<ReviseItem>(row.items, Item("ai-image")))));
    EXPECT_EQ(sized.Requests()[0].max_tokens, row.want);
  }

  ScriptedChatClient none;
  // With no items the answer is an empty array and the client is not called, so nothing had to be
  // scripted.
  auto empty = llm_revise_shots(none, ReviseRequestFor({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Json::array());
  EXPECT_EQ(none.RequestCount(), 0u);
}

// Through the command layer, against a loopback Ollama.
TEST(ReviseShotsTest, FromTheCommand) {
  FakeHttpServer server;
  // The content is JSON text inside a JSON string inside a C++ raw string. The \n and \" stay
  // escaped until the HTTP body is parsed, and what comes out is a fenced reply that still has to
  // be unwrapped.
  server.Enqueue(FakeResponse::Text(
      200,
      R"({"choices":[{"message":{"content":"```json\n{\"shots\":[{\"visual\":\"calm sea\"}]}\n```"}}]})"));
  TestProgramOptions options;
  // The address is supplied among the keys, which is how the program is led to the loopback
  // server.
  options.keys = {{"OLLAMA_URL", server.Url()}};
  TestProgram program(options);
  Json req = {{"provider", "ollama"},
              {"model", "llama3"},
              {"items", Json::array({Json{{"footage", "ai-image"},
                                          {"words", "w"},
                                          {"narration", "n"},
                                          {"avoid", Json::array()}}})}};
  auto answer = program.Invoke("llm_revise_shots", {{"req", req}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(WriteJsonCompact(*answer), R"([{"visualPrompt":"calm sea"}])");
  ASSERT_EQ(server.RequestCount(), 1u);
  const Json body = *ParseJson(server.Requests()[0].body);
  // The temperature is a 32-bit float. Widened to double for the body, 0.8f is written as
  // 0.800000011920929, so comparing with 0.8 would fail.
  EXPECT_EQ(WriteJsonCompact(body["temperature"]), "0.800000011920929");
  // One item: 512 + 90.
  EXPECT_EQ(body["max_tokens"], 602);

  struct Refusal {
    const char* name;
    Json req;
    std::string message;
  };
  // Each refusal starts from a copy of the request that has just succeeded and spoils one part, so
  // the message can have no other cause.
  Json no_name = req;
  no_name["cast"] = Json::array({Json{{"description", "x"}}});
  Json bad_cast = req;
  bad_cast["cast"] = Json{{"name", "a"}};
  Json no_avoid = req;
  no_avoid["items"][0].erase("avoid");
  const std::vector<Refusal> refusals = {
      {"cast member without a name", no_name,
       "invalid args `req` for command `llm_revise_shots`: missing field `name`"},
      {"cast as an object", bad_cast,
       "invalid args `req` for command `llm_revise_shots`: invalid type: map, expected a sequence"},
      {"item without avoid", no_avoid,
       "invalid args `req` for command `llm_revise_shots`: missing field `avoid`"},
  };
  for (const Refusal& row : refusals) {
    SCOPED_TRACE(row.name);
    auto refused = program.Invoke("llm_revise_shots", {{"req", row.req}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, row.message);
  }
  // Still the one request from the successful call: the arguments are refused before anything goes
  // out. The server was given a single response as well.
  EXPECT_EQ(server.RequestCount(), 1u);

  // An empty item list is a valid request, unlike the three above, and is answered without
  // reaching the server.
  Json empty = req;
  empty["items"] = Json::array();
  auto none = program.Invoke("llm_revise_shots", {{"req", empty}});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, Json::array());
  EXPECT_EQ(server.RequestCount(), 1u);
}

}  // namespace
}  // namespace rb
