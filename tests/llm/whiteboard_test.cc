/*
 * Checks how the whiteboard brief and plan turn a request into prompt text, and how model replies
 * become a JSON answer. Most tests call the prompt builders and parsers directly, or script a chat
 * client whose queued replies and errors are used in order, one per attempt. The last test sends
 * the same commands through the command layer to a loopback HTTP server, so argument decoding and
 * the outgoing request body are covered too. Replies and errors have to be queued before the call
 * that uses them, and request counts show which calls reached the model.
 */
#include "llm/whiteboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

WhiteboardBriefRequest Brief(std::string script) {
  return WhiteboardBriefRequest{"groq", "m", std::move(script)};
}

TEST(WhiteboardBriefTest, Messages) {
  // The system message is pinned by its byte count alone, so a change to the prompt that alters
  // its length must update this number, while an edit of equal length passes unnoticed.
  EXPECT_EQ(WhiteboardBriefSystemMessage().size(), 637u);
  // Fixed end of the user message. It starts with the newline and closing quotes of the narration
  // block, so the expected texts below are just the opening, the trimmed script and this tail.
  const std::string tail =
      "\n\"\"\"\n\nReturn ONLY JSON: {\"world\": \"what the video is about, in under ten plain "
      "English words\", \"terms\": [\"each word that could be drawn wrongly, with what it means "
      "here, such as container = steel shipping container\"], \"idea\": \"the one idea, in a "
      "sentence\", \"thread\": \"one recurring character, object or metaphor, described so it can "
      "be drawn the same way every time\", \"figures\": [\"each figure worth writing, as it is "
      "said\"]}";
  // Blank lines and spaces around the script are trimmed, but the line break inside it stays.
  EXPECT_EQ(WhiteboardBriefUserMessage(Brief("\n\n  Ships carry boxes.\nLine two. \n\n")),
            "Narration:\n\"\"\"\nShips carry boxes.\nLine two." + tail);
  // A script of nothing but whitespace still gives a full message with an empty quoted block; the
  // builder does not refuse it.
  EXPECT_EQ(WhiteboardBriefUserMessage(Brief(" \n ")), "Narration:\n\"\"\"\n" + tail);
}

TEST(WhiteboardBriefTest, Replies) {
  struct Row {
    const char* name;
    // Replies in the order the client hands them out. A leading "~" is this table's own mark for a
    // reply that was cut off.
    std::vector<std::string> replies;
    std::string want;
  };
  // A missing or wrongly typed field keeps its label with nothing after it, as with "terms" given
  // as one string. Lists keep their non-blank strings, trimmed and joined by "; ", so "1859", 12,
  // "" and " 1869 " become "1859; 1869". Without a usable idea after three replies the answer is
  // an empty string, not an error. The cut-off row holds complete JSON, yet it is passed over for
  // the next reply.
  const std::vector<Row> rows = {
      {"idea only",
       {R"({"idea":" Boxes changed trade. "})"},
       "World of the video: \nWhat words mean here: \nThe one idea: Boxes changed trade.\nVisual "
       "thread: \nFigures to write: "},
      {"lists",
       {R"({"idea":"i","world":"w","thread":"t","terms":"one string","figures":["1859",12,""," 1869 "]})"},
       "World of the video: w\nWhat words mean here: \nThe one idea: i\nVisual thread: t\nFigures "
       "to write: 1859; 1869"},
      {"blank idea three times", {R"({"idea":"   "})", R"({"world":"w"})", "[]"}, ""},
      {"cut off then usable",
       {"~{\"idea\":\"x\"}", R"({"idea":"y","terms":["a","b"]})"},
       "World of the video: \nWhat words mean here: a; b\nThe one idea: y\nVisual thread: "
       "\nFigures "
       "to write: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedChatClient client;
    for (const std::string& reply : row.replies) {
      // The mark is stripped before queueing, so the model text itself is plain JSON and just the
      // flag tells the caller to reject it.
      if (reply.starts_with("~")) {
        client.Reply(reply.substr(1), true);
      } else {
        client.Reply(reply);
      }
    }
    auto brief = llm_whiteboard_brief(client, Brief("s"));
    ASSERT_TRUE(brief.has_value()) << brief.error().message;
    EXPECT_EQ(*brief, Json(row.want));
    // Retries keep the same temperature and token limit here, unlike the plan, which cools down
    // after its first attempt.
    for (const auto& request : client.Requests()) {
      EXPECT_EQ(request.temperature, 0.4f);
      EXPECT_EQ(request.max_tokens, 800u);
    }
  }
  ScriptedChatClient failing;
  // The first error is retried. The second carries the flag that ends the attempts, so its message
  // is the one returned.
  failing.Error("a");
  failing.Error("b", true);
  auto failed = llm_whiteboard_brief(failing, Brief("s"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "b");
}

// The part of the plan prompt that does not depend on the request. It follows directly after the
// blank line that closes the last board, so the spacing between the two belongs to the board text
// and not to this constant.
const std::string kPlanTail =
    "An element's \"word\" is the number of the word it starts on; the first element of a board "
    "starts on word 0.\n"
    "\"kind\" is one of:\n"
    "- \"picture\" with \"prompt\": a short drawing brief of 6 to 14 words, one simple subject "
    "named exactly as this story means it and what it is doing, no art style\n"
    "- \"text\" with \"text\": a short label or headline of one to five words that makes sense "
    "alone, in the narration's language (a list: names between commas; a big line: up to 12 "
    "words)\n"
    "- \"icon\" with \"icon\": a name from the list\n"
    "- \"shape\" with \"shape\": arrow, circle, underline or box\n"
    "- \"chart\" with \"chart\": {\"kind\": \"bar\", \"unit\": string, \"points\": [{\"label\": "
    "string, \"value\": number}]}, 2 to 6 figures that are all said on that board\n"
    "\n"
    "Return ONLY JSON, one entry per board, in order, every element with the field its kind needs, "
    "for example:\n"
    "{\"boards\": [{\"elements\": [{\"word\": 0, \"kind\": \"picture\", \"prompt\": \"a heavy "
    "padlock snapping shut on an iron gate\"}, {\"word\": 5, \"kind\": \"text\", \"text\": "
    "\"1859\", \"share\": true}, {\"word\": 8, \"kind\": \"picture\", \"prompt\": \"a steam ship "
    "sailing through a narrow desert canal\", \"share\": true}, {\"word\": 13, \"kind\": \"text\", "
    "\"text\": \"1869\", \"share\": true}, {\"word\": 16, \"kind\": \"text\", \"text\": \"Egypt "
    "earned\"}, {\"word\": 19, \"kind\": \"chart\", \"chart\": {\"kind\": \"bar\", \"unit\": "
    "\"B\", \"points\": [{\"label\": \"2021\", \"value\": 6.3}, {\"label\": \"2022\", \"value\": "
    "8}]}}]}]}";

// Leaves the brief, drawn list, following text and icons at their defaults, so a test sets just
// the blocks it wants to see in the message.
WhiteboardPlanRequest Plan(std::vector<WhiteboardBoardInput> boards) {
  WhiteboardPlanRequest request;
  request.provider = "groq";
  request.model = "m";
  request.boards = std::move(boards);
  return request;
}

TEST(WhiteboardPlanTest, UserMessageFromItsParts) {
  // Word times are in milliseconds. The single "(1s)" mark falls between word 1 at 450 and word 2
  // at 1200, where a full second is crossed; 1700 lies in the same second and adds none. Boards
  // without times get no marks. The Greek board brings in the note about the narration's language,
  // and the empty board still asks for one picture and one thing.
  WhiteboardPlanRequest request =
      Plan({{"Work began in 1900", {0, 450, 1200, 1700}}, {"Η γέφυρα άνοιξε", {}}, {"", {}}});
  // One space is enough to keep the director's block, and it is printed untrimmed. The default
  // empty brief in the Polish case below leaves the block out.
  request.brief = " ";
  request.drawn = {"a shovel", "a bridge"};
  request.after = "Then came the city.";
  EXPECT_EQ(WhiteboardPlanUserMessage(request),
            "The director's read of the whole video:\n \n\n"
            "Already drawn on earlier boards, never repeat these:\na shovel; a bridge\n\n"
            "Coming next, after these boards:\nThen came the city.\n\n"
            "Icons you may use (any other name is dropped):\n\n\n"
            "These boards are not spoken in English. Write every note and chart label in the "
            "narration's own language and script, copying its spelling; only a picture's prompt is "
            "in English.\n\n"
            "Each word below has its number. Plan every board:\n\n"
            "Board 1 (4 words, 1 pictures, about 1 things in all):\n[0]Work [1]began (1s) [2]in "
            "[3]1900\n\n"
            "Board 2 (3 words, 1 pictures, about 1 things in all):\n[0]Η [1]γέφυρα [2]άνοιξε\n\n"
            "Board 3 (0 words, 1 pictures, about 1 things in all):\n\n\n" +
                kPlanTail);
  // Polish has letters outside ASCII but uses the Latin script, and the language note does not
  // appear: the icon list runs straight into the word instructions.
  WhiteboardPlanRequest polish = Plan({{"Zażółć gęślą jaźń", {}}});
  polish.icons = {"rocket", "ship"};
  const std::string message = WhiteboardPlanUserMessage(polish);
  EXPECT_TRUE(
      message.starts_with("Icons you may use (any other name is dropped):\nrocket, ship\n\n"
                          "Each word below has its number."));
  // The trailing space adds no 61st word. The count of things fits one per five words, rounded
  // down: 60 gives 12 and 12 gives 2. Pictures grow more slowly, from 2 to 4 for five times the
  // words.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "w ";
  EXPECT_NE(WhiteboardPlanUserMessage(Plan({{sixty, {}}}))
                .find("Board 1 (60 words, 4 pictures, about 12 things in all):"),
            std::string::npos);
  EXPECT_NE(WhiteboardPlanUserMessage(Plan({{"a b c d e f g h i j k l", {}}}))
                .find("(12 words, 2 pictures, about 2 things in all)"),
            std::string::npos);
  EXPECT_EQ(WhiteboardPlanSystemMessage().size(), 4209u);
  // The limit does not scale in proportion to the boards: twenty times the two-board value would
  // be 27040, but 40 boards get 16000.
  EXPECT_EQ(WhiteboardPlanTokenLimit(2), 1352u);
  EXPECT_EQ(WhiteboardPlanTokenLimit(40), 16000u);
}

TEST(WhiteboardPlanTest, Elements) {
  struct Row {
    const char* name;
    std::string element;
    std::string want;  // "" when dropped
  };
  // The word must be written as a non-negative JSON integer, so 2.0 and 2e0 are dropped although
  // they equal 2. The kind is matched without regard to case and written back in lower case. It
  // decides which field must be usable, but a second field is kept. A "share" that is not a
  // boolean is left out without losing the element. Chart values are written as floating point, so
  // 35 comes back as 35.0.
  const std::vector<Row> rows = {
      {"fractional word", R"({"word":2.0,"kind":"text","text":"1859"})", ""},
      {"exponent word", R"({"word":2e0,"kind":"text","text":"1859"})", ""},
      {"negative word", R"({"word":-1,"kind":"text","text":"1859"})", ""},
      {"text word", R"({"word":"2","kind":"text","text":"1859"})", ""},
      {"kind case", R"({"word":3,"kind":"Picture","prompt":"a padlock"})",
       R"({"word":3,"kind":"picture","prompt":"a padlock"})"},
      {"blank text", R"({"word":3,"kind":"text","text":"  "})", ""},
      {"both fields kept", R"({"word":3,"kind":"text","text":"1869","prompt":"a padlock"})",
       R"({"word":3,"kind":"text","text":"1869","prompt":"a padlock"})"},
      {"share as text", R"({"word":1,"kind":"icon","icon":"ship","share":"true"})",
       R"({"word":1,"kind":"icon","icon":"ship"})"},
      {"share", R"({"word":1,"kind":"shape","shape":"arrow","share":true})",
       R"({"word":1,"kind":"shape","shape":"arrow","share":true})"},
      {"chart value forms",
       R"({"word":4,"kind":"chart","chart":{"kind":"bar","unit":"B","points":[{"label":"2021","value":35}]}})",
       R"({"word":4,"kind":"chart","chart":{"kind":"bar","unit":"B","points":[{"label":"2021","value":35.0}]}})"},
      {"unusable chart",
       R"({"word":4,"kind":"chart","chart":{"kind":"pie","points":[{"value":1}]}})", ""},
      {"unknown kind", R"({"word":4,"kind":"video","prompt":"x"})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto element = parse_board_element(*ParseJson(row.element));
    if (row.want.empty()) {
      EXPECT_FALSE(element);
      continue;
    }
    ASSERT_TRUE(element);
    // Comparing the written text makes field order and number form part of the check.
    EXPECT_EQ(WriteJsonCompact(BoardElementJson(*element)), row.want);
  }
}

TEST(WhiteboardPlanTest, Replies) {
  const auto two = Plan({{"a b", {}}, {"c d", {}}});
  ScriptedChatClient client;
  // The sole element has a fractional word, so nothing in this reply is usable and a second
  // attempt follows. That reply covers one board of two, and the missing one is filled with an
  // empty list to keep the answer aligned with the request.
  client.Reply(R"({"boards":[{"elements":[{"word":2.0,"kind":"text","text":"1859"}]}]})");
  client.Reply(R"({"boards":[{"elements":[{"word":0,"kind":"text","text":"x"}]}]})");
  auto plan = llm_whiteboard_plan(client, two);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(WriteJsonCompact(*plan), R"([[{"word":0,"kind":"text","text":"x"}],[]])");
  ASSERT_EQ(client.RequestCount(), 2u);
  EXPECT_EQ(client.Requests()[0].temperature, 0.5f);
  EXPECT_EQ(client.Requests()[1].temperature, 0.3f);
  EXPECT_EQ(client.Requests()[0].max_tokens, 1352u);

  ScriptedChatClient surplus;
  // The one usable element sits in a third board, past the two requested, so it does not count and
  // the call tries again. In the next reply the extra board is cut off.
  surplus.Reply(
      R"({"boards":[{"elements":[]},"x",{"elements":[{"word":0,"kind":"icon","icon":"a"}]}]})");
  surplus.Reply(
      R"({"boards":[{"elements":[{"word":0,"kind":"icon","icon":"a"}]},{"elements":[{"word":1,"kind":"icon","icon":"b"}]},{"elements":[{"word":0,"kind":"icon","icon":"c"}]}]})");
  EXPECT_EQ(WriteJsonCompact(*llm_whiteboard_plan(surplus, two)),
            R"([[{"word":0,"kind":"icon","icon":"a"}],[{"word":1,"kind":"icon","icon":"b"}]])");

  ScriptedChatClient unusable;
  // Text that is not JSON, "boards" as an object and a cut-off reply use up the attempts. The
  // result is one empty list per board, not a failure.
  unusable.Reply("no");
  unusable.Reply(R"({"boards":{}})");
  unusable.Reply(R"({"boards":[{"elements":[{"word":0,"kind":"icon","icon":"a"}]}]})", true);
  EXPECT_EQ(WriteJsonCompact(*llm_whiteboard_plan(unusable, two)), "[[],[]]");

  ScriptedChatClient failing;
  failing.Reply("no");
  failing.Reply("no");
  // An error on the last attempt does fail the call, even though the earlier attempts ended in
  // unusable replies.
  failing.Error("gone");
  auto failed = llm_whiteboard_plan(failing, two);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "gone");

  ScriptedChatClient unused;
  // No boards means nothing to plan, so the answer is empty without asking the model.
  EXPECT_EQ(*llm_whiteboard_plan(unused, Plan({})), Json::array());
  EXPECT_EQ(unused.RequestCount(), 0u);
}

// Through the command layer against a loopback Ollama.
TEST(WhiteboardCommandTest, RequestsAndRefusals) {
  FakeHttpServer server;
  TestProgramOptions options;
  // Pointing this key at the loopback server is what sends the "ollama" provider's requests to it.
  options.keys = {{"OLLAMA_URL", server.Url()}};
  TestProgram program(options);
  // The model's JSON travels as a string inside choices[0].message.content, so it is parsed
  // separately from the response around it.
  server.Enqueue(FakeResponse::Text(
      200,
      WriteJsonCompact(Json{
          {"choices",
           Json::array({Json{
               {"message", Json{{"content", R"({"idea":"i","figures":[" 1859 ",12]})"}}}}})}})));
  auto brief = program.Invoke("llm_whiteboard_brief",
                              {{"req", {{"provider", "ollama"}, {"model", "m"}, {"script", "s"}}}});
  ASSERT_TRUE(brief.has_value()) << brief.error().message;
  EXPECT_EQ(*brief, Json("World of the video: \nWhat words mean here: \nThe one idea: i\nVisual "
                         "thread: \nFigures to write: 1859"));
  const Json body = *ParseJson(server.Requests()[0].body);
  // The temperature is a 32-bit float widened to double on its way into the body, so 0.4 appears
  // with these extra digits.
  EXPECT_EQ(WriteJsonCompact(body["temperature"]), "0.4000000059604645");
  EXPECT_EQ(body["max_tokens"], 800);

  struct Refusal {
    Json boards;
    std::string message;
  };
  // These requests fail while their arguments are decoded. A fraction is reported as a wrong type
  // and a negative number as a wrong value, and "narration" is required even when the board is
  // otherwise well formed.
  for (const Refusal& row :
       {Refusal{Json::array({Json{{"narration", "a"}, {"wordMs", Json::array({1.5})}}}),
                "invalid args `req` for command `llm_whiteboard_plan`: invalid type: floating "
                "point `1.5`, expected u64"},
        Refusal{Json::array({Json{{"narration", "a"}, {"wordMs", Json::array({-1})}}}),
                "invalid args `req` for command `llm_whiteboard_plan`: invalid value: integer "
                "`-1`, expected u64"},
        Refusal{
            Json::array({Json{{"wordMs", Json::array()}}}),
            "invalid args `req` for command `llm_whiteboard_plan`: missing field `narration`"}}) {
    SCOPED_TRACE(row.message);
    auto refused =
        program.Invoke("llm_whiteboard_plan",
                       {{"req", {{"provider", "ollama"}, {"model", "m"}, {"boards", row.boards}}}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, row.message);
  }
  auto none = program.Invoke(
      "llm_whiteboard_plan",
      {{"req", {{"provider", "ollama"}, {"model", "m"}, {"boards", Json::array()}}}});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, Json::array());
  // The one request is the brief's; the three refusals and the empty plan sent nothing.
  EXPECT_EQ(server.RequestCount(), 1u);
}

}  // namespace
}  // namespace rb
