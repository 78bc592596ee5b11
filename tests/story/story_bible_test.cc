/*
 * Drives story_bible from narration to finished JSON with a scripted model in place of a real one.
 * The command reads the narration in one call, cuts it into parts when that is too large, merges
 * what the parts found, and then asks for graphics in batches of 60 scenes. The tests tell these
 * calls apart by their system prompt and compare their order, token limits and results. Failures
 * are played back at the different stages to show which end the command and which are absorbed.
 */
#include "story/story_bible.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scripted_chat_client.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::ScriptedChatClient;
using testing::TempDir;
using testing::TestProgram;

enum class Call { kPart, kMerge, kPlan };

// Anything that is neither a merge nor a graphics call counts as a part, including the read of the
// whole narration.
Call KindOf(const ScriptedChatClient::Recorded& r) {
  const std::string& system = r.messages.at(0).content;
  if (system == BIBLE_MERGE_SYSTEM_PROMPT) return Call::kMerge;
  if (system == BIBLE_GRAPHICS_SYSTEM_PROMPT) return Call::kPlan;
  return Call::kPart;
}

// "scenes 41-80 of" or "scenes 1-12," from a part prompt.
std::string PartScenes(const ScriptedChatClient::Recorded& r) {
  const std::string& user = r.messages.at(1).content;
  const std::size_t at = user.find("scenes ");
  // The 7 is the length of "scenes "; the range runs to the next space or comma, so both prompt
  // forms give the bare numbers.
  return user.substr(at + 7, user.find_first_of(" ,", at + 7) - at - 7);
}

// Fixed token counts make the usage total a multiple of the calls: four calls add up to 40 and 4.
ChatReply Reply(std::string content, bool cut_off = false) {
  ChatReply reply;
  reply.content = std::move(content);
  reply.cut_off = cut_off;
  reply.prompt_tokens = 10;
  reply.completion_tokens = 1;
  return reply;
}

BibleRequest BibleRequestOfSize(std::size_t scenes, std::size_t bytes = 10) {
  BibleRequest request;
  // Ollama runs without a key, so tests that are not about keys need no further setup.
  request.provider = "ollama";
  request.model = "llama3";
  for (std::size_t i = 0; i < scenes; ++i) request.scenes.push_back(std::string(bytes, 'a'));
  return request;
}

class StoryBibleTest : public ::testing::Test {
 protected:
  StoryBibleTest() : program_(Options()), table_([this] { return dir_ / "key_limits.json"; }) {}
  static testing::TestProgramOptions Options() {
    testing::TestProgramOptions options;
    options.keys = {{"GROQ_API_KEY", "gsk-k"}};
    return options;
  }
  Result<Json> Run(const BibleRequest& request) {
    return story_bible(program_.app(), client_, table_, request);
  }
  std::vector<Call> Kinds() {
    std::vector<Call> out;
    for (const auto& r : client_.Requests()) out.push_back(KindOf(r));
    return out;
  }

  TempDir dir_;
  TestProgram program_;
  KeyLimitsTable table_;
  ScriptedChatClient client_;
};

TEST_F(StoryBibleTest, NoNarration) {
  for (const std::vector<std::string>& scenes :
       {std::vector<std::string>{}, std::vector<std::string>{"", "  ", "\n"}}) {
    BibleRequest request = BibleRequestOfSize(0);
    // Scenes of blanks count as no narration, the same as an empty list.
    request.scenes = scenes;
    EXPECT_EQ(Run(request).error().message, "There is no narration to read.");
  }
  EXPECT_EQ(client_.RequestCount(), 0u);
  BibleRequest request = BibleRequestOfSize(2);
  // Options sets a key for groq alone, so openai has none.
  request.provider = "openai";
  EXPECT_EQ(Run(request).error().message, "OPENAI_API_KEY is not set — add it in Settings");
  EXPECT_EQ(client_.RequestCount(), 0u);
}

TEST_F(StoryBibleTest, WholeNarrationInOneCall) {
  client_.Answer([](const ScriptedChatClient::Recorded& r, const CancelToken&) -> ChatResult<ChatReply> {
    // The three graphics calls get this same answer for scene 2, yet the result holds its entry
    // once.
    if (KindOf(r) == Call::kPlan) return Reply(R"({"plan":[{"n":2,"kind":"chart","what":"5 ships"}]})");
    return Reply(R"(```json
{"tone":"t","logline":"L","scenes":[{"n":2,"role":"stat"}]}
```)");
  });
  const Json answer = Run(BibleRequestOfSize(130)).value();
  // One read, then 130 scenes in batches of 60, 60 and 10.
  EXPECT_EQ(answer["calls"], 4);
  EXPECT_EQ(answer["chunked"], false);
  EXPECT_EQ(WriteJsonCompact(answer["bible"]),
            R"({"tone":"t","logline":"L","scenes":[{"n":2,"role":"stat","show":{"kind":"chart","what":"5 ships"}}]})");
  EXPECT_EQ(WriteJsonCompact(answer["usage"]),
            R"({"promptTokens":40,"cachedTokens":0,"completionTokens":4})");
  const auto requests = client_.Requests();
  EXPECT_EQ(requests[0].max_tokens, 2980u);
  EXPECT_FLOAT_EQ(requests[0].temperature, 0.4F);
  EXPECT_EQ(requests[1].max_tokens, 1020u);
  // The last batch has 10 scenes. The limit is 12 tokens a scene plus 300, which also gives the
  // 1020 for 60 scenes.
  EXPECT_EQ(requests[3].max_tokens, 12u * 10 + 300);
  EXPECT_TRUE(requests[1].messages[1].content.starts_with("The video: L\n\nScenes 1 to 60 of 130:\n"));
}

TEST_F(StoryBibleTest, TooLargeWholeIsReadInPartsAndMerged) {
  // 40 scenes of 4,000 bytes: one range for the key, eight parts once re-cut
  // as a free key at 8,000 tokens a minute (5 scenes of 1,022 under 7,600).
  std::vector<std::string> parts;
  client_.Answer([&](const ScriptedChatClient::Recorded& r, const CancelToken&) -> ChatResult<ChatReply> {
    switch (KindOf(r)) {
      case Call::kMerge:
        return Reply(R"({"logline":"merged","locations":[{"name":"Port","from":["1:L1","2:L1"]}],"motifs":["m"]})");
      case Call::kPlan:
        return Reply(R"({"plan":[]})");
      case Call::kPart:
        break;
    }
    const std::string scenes = PartScenes(r);
    parts.push_back(scenes);
    // The last flag marks the error as too large, which leads to cutting the range rather than
    // asking for it again.
    if (scenes == "1-40") return ChatFail("too big", false, true);
    if (scenes == "6-10") return Reply("{", true);  // cut off: halved like too large
    return Reply(R"({"locations":[{"id":"L1","name":"x"}],"sequences":[{"where":"L1"}]})");
  });
  // A paid key whose budget covers the whole narration at first.
  KeyLimits limits;
  limits.tpm = 1000000;
  limits.checkedAt = program_.clock().UnixSecs();
  table_.Store("groq", "llama3", "gsk-k", limits);
  BibleRequest request = BibleRequestOfSize(40, 4000);
  request.provider = "groq";
  const Json answer = Run(request).value();
  EXPECT_EQ(answer["chunked"], true);
  // Halving 5 scenes puts the smaller half first: 6-10 becomes 6-7 and 8-10, which leaves nine
  // finished parts.
  EXPECT_EQ(parts, (std::vector<std::string>{"1-40", "1-5", "6-10", "6-7", "8-10", "11-15", "16-20",
                                             "21-25", "26-30", "31-35", "36-40"}));
  const Json& bible = answer["bible"];
  EXPECT_EQ(bible["logline"], "merged");
  // The merge covers parts 1 and 2, and the other seven keep a location each, so 1 + 7 = 8. Ids
  // are handed out anew: L1 of part 3 becomes L2, and the sequences that refer to it must follow.
  ASSERT_EQ(bible["locations"].size(), 8u);  // L1 merged for parts 1-2; one per later part
  EXPECT_EQ(bible["locations"][0]["name"], "Port");
  EXPECT_EQ(bible["sequences"][1]["where"], "L1");
  EXPECT_EQ(bible["sequences"][2]["where"], "L2");
}

TEST_F(StoryBibleTest, OneSceneTooLong) {
  client_.Answer([](const ScriptedChatClient::Recorded& r, const CancelToken&) -> ChatResult<ChatReply> {
    (void)r;
    return ChatFail("too big", false, true);
  });
  EXPECT_EQ(Run(BibleRequestOfSize(1)).error().message,
            "One scene is longer than this key can send in one request.");
  // Three scenes end the same way once cutting comes down to a single scene, which cannot be
  // halved.
  EXPECT_EQ(Run(BibleRequestOfSize(3)).error().message,
            "One scene is longer than this key can send in one request.");
}

TEST_F(StoryBibleTest, MergeFailures) {
  struct Row {
    const char* name;
    ChatError merge;
    bool fails;
  };
  // The first two rows carry the same flags and differ in their message alone, yet one ends the
  // command and the other does not. The choice therefore rests on the wording, so rewording either
  // sentence can change what the command does.
  const Row rows[] = {
      {"rate limit ends", {"Groq is rate limiting this key: still refusing after 300s of waiting and retrying. Give it a few minutes, or switch to another provider in Settings.", true, false, false}, true},
      {"no credit is absorbed", {"Groq says this key has no credit left. Add credit to the account, or switch to another provider in Settings.", true, false, false}, false},
      {"too large is absorbed", {"big", false, true, false}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedChatClient client;
    const ChatError merge = row.merge;
    client.Answer([merge](const ScriptedChatClient::Recorded& r, const CancelToken&) -> ChatResult<ChatReply> {
      if (KindOf(r) == Call::kMerge) return std::unexpected(merge);
      if (KindOf(r) == Call::kPlan) return Reply(R"({"plan":[]})");
      // Refusing the whole range forces a cut into parts; without parts there would be no merge to
      // fail.
      if (PartScenes(r) == "1-40") return ChatFail("big", false, true);
      return Reply(R"({"logline":"part","motifs":["a"]})");
    });
    const Result<Json> answer = story_bible(program_.app(), client, table_, BibleRequestOfSize(40, 4000));
    if (row.fails) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, merge.message);
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->at("bible")["logline"], "part");
      // With the merge lost, the parts are joined directly: a logline from a part, and the motifs
      // of all five parts, repeats included.
      EXPECT_EQ(WriteJsonCompact(answer->at("bible")["motifs"]), R"(["a","a","a","a","a"])");
    }
  }
}

TEST_F(StoryBibleTest, PartFailuresEndTheCommand) {
  // Valid JSON that is not an object is as unusable as plain text. Three attempts are made, so
  // these replies are used up exactly and the errors queued next belong to the second run.
  client_.Reply(Reply("[1]"));
  client_.Reply(Reply("[2]"));
  client_.Reply(Reply("not json"));
  EXPECT_EQ(Run(BibleRequestOfSize(3)).error().message, "The story bible could not be read from the model's answer.");
  client_.Error("ollama returned 500: a");
  client_.Error("ollama returned 500: b");
  client_.Error("ollama returned 500: c");
  // The message reported is that of the third and last attempt.
  EXPECT_EQ(Run(BibleRequestOfSize(3)).error().message, "ollama returned 500: c");
}

TEST_F(StoryBibleTest, GraphicsPassEndsOnAFinalFailure) {
  int plans = 0;
  client_.Answer([&](const ScriptedChatClient::Recorded& r, const CancelToken&) -> ChatResult<ChatReply> {
    if (KindOf(r) != Call::kPlan) return Reply(R"({"logline":"L"})");
    ++plans;
    if (plans == 1) return Reply("[]");  // three unusable replies: the batch is skipped
    if (plans <= 3) return Reply("nope");
    // Scene 70 lies in batch 2, which covers 61 to 120. Its entry is kept although the next batch
    // fails for good.
    if (plans == 4) return Reply(R"({"plan":[{"n":70,"kind":"map","what":"Rome"}]})");
    return ChatFail("Groq says this key has no credit left.", true);
  });
  const Json answer = Run(BibleRequestOfSize(200)).value();
  // Batches 1 (three attempts), 2, 3 (final: the pass ends; batch 4 is never asked).
  EXPECT_EQ(plans, 5);
  EXPECT_EQ(WriteJsonCompact(answer["bible"]),
            R"({"logline":"L","scenes":[{"n":70,"show":{"kind":"map","what":"Rome"}}]})");
  // One read and five graphics attempts; the failed ones count too.
  EXPECT_EQ(answer["calls"], 6);
}

TEST_F(StoryBibleTest, GraphicsTokenLimits) {
  client_.Answer([](const ScriptedChatClient::Recorded& r, const CancelToken&) -> ChatResult<ChatReply> {
    if (KindOf(r) == Call::kPart) return Reply("{}");
    return Reply(R"({"plan":[]})");
  });
  const Json answer = Run(BibleRequestOfSize(61)).value();
  const auto requests = client_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].max_tokens, 1020u);
  // The second batch holds scene 61 alone: 12 + 300.
  EXPECT_EQ(requests[2].max_tokens, 312u);
  // The model gave an empty bible and empty plans, and the result still has a scenes list.
  EXPECT_EQ(WriteJsonCompact(answer["bible"]), R"({"scenes":[]})");
}

}  // namespace
}  // namespace rb
