/*
 * Runs the scene director against a scripted chat client and checks which batches it asks for, how
 * it recovers from failures and what it returns. Many scripted answers read the scene numbers back
 * out of the prompt's label, so the reply fits the batch that was asked for, and the recorded
 * labels show the order of splits and retries. Some tests call plan_segment or director_segments
 * directly, and the rest go through direct_scenes with the fixture's program, key table and
 * client. Scene numbers in prompts start at 1, while indexes in requests, segments and plans start
 * at 0.
 */
#include "story/direct_scenes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "core/text.h"
#include "llm/prompt_blocks.h"
#include "support/scripted_chat_client.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::ScriptedChatClient;
using testing::TempDir;
using testing::TestProgram;
using testing::TestProgramOptions;

// The scene numbers of a batch, from its label.
std::vector<std::size_t> LabelScenes(const std::string& user) {
  // The first "Scenes " in the message is taken as the label, so a card or continuity line placed
  // ahead of it must not contain that capitalised word. The 7 is the length of "Scenes ".
  const std::size_t at = user.find("Scenes ");
  const std::size_t end = user.find(", each with", at);
  const std::string label = user.substr(at + 7, end - at - 7);
  std::vector<std::size_t> out;
  // A run such as "11-15" expands to 11, 12, 13, 14 and 15; a batch of one is written "11-11" and
  // gives a single number.
  if (const std::size_t dash = label.find('-'); dash != std::string::npos) {
    for (std::size_t n = std::stoul(label.substr(0, dash)); n <= std::stoul(label.substr(dash + 1)); ++n) {
      out.push_back(n);
    }
    return out;
  }
  // Reads a list with gaps. For "2, 4" the first comma is at 1, so 2 is stored and start becomes
  // 3; no comma follows, so the rest gives 4 and start moves past the end.
  std::size_t start = 0;
  while (start < label.size()) {
    std::size_t comma = label.find(", ", start);
    if (comma == std::string::npos) comma = label.size();
    out.push_back(std::stoul(label.substr(start, comma - start)));
    start = comma + 2;
  }
  return out;
}

std::string Label(const ScriptedChatClient::Recorded& recorded) {
  // Message 0 is the system prompt and message 1 the user prompt that carries the label.
  const std::string& user = recorded.messages.at(1).content;
  const std::size_t at = user.find("Scenes ");
  return user.substr(at, user.find(", each with", at) - at);
}

// A reply planning one shot for every scene number in `numbers`, except
// those in `empty`.
ChatReply Plans(const std::vector<std::size_t>& numbers, const std::vector<std::size_t>& empty = {}) {
  std::string scenes;
  for (const std::size_t n : numbers) {
    if (!scenes.empty()) scenes += ",";
    if (std::find(empty.begin(), empty.end(), n) != empty.end()) {
      // An entry without shots still holds its place: the reply carries no scene index, so a plan
      // belongs to a scene only by its position.
      scenes += R"({"shots":[]})";
    } else {
      scenes += R"({"shots":[{"from":0,"footage":"ai-image","visual":"scene )" + std::to_string(n) + R"("}]})";
    }
  }
  ChatReply reply;
  reply.content = "{\"scenes\":[" + scenes + "]}";
  // Fixed counts make the expected totals simple: seven calls add up to 700 prompt tokens.
  reply.prompt_tokens = 100;
  reply.cached_tokens = 10;
  reply.completion_tokens = 20;
  return reply;
}

DirectRequest DirectRequestFor(std::size_t scenes, std::string provider = "ollama") {
  DirectRequest request;
  request.provider = std::move(provider);
  request.model = "llama3";
  request.palette = {"ai-image"};
  request.pacing = "standard";
  for (std::size_t i = 0; i < scenes; ++i) {
    // minShots keeps its default of 0, which the prompt shows together with this maximum as "needs
    // 1-2 shots".
    DirectSceneInput scene;
    scene.narration = "narration of scene " + std::to_string(i + 1);
    scene.durationMs = 3000;
    scene.maxShots = 2;
    request.scenes.push_back(scene);
  }
  return request;
}

// Labels come in the order the client recorded them, so compare whole lists only where the calls
// run one at a time.
std::vector<std::string> Labels(const ScriptedChatClient& client) {
  std::vector<std::string> out;
  for (const auto& recorded : client.Requests()) out.push_back(Label(recorded));
  return out;
}

// Member order matters: table_ finds its file through a callback that reads dir_, so dir_ is built
// before it and destroyed after it.
class DirectScenesTest : public ::testing::Test {
 protected:
  DirectScenesTest() : program_(Options()), table_([this] { return dir_ / "key_limits.json"; }) {}

  static TestProgramOptions Options() {
    TestProgramOptions options;
    options.keys = {{"GROQ_API_KEY", "gsk-k"}};
    return options;
  }

  // Makes a groq run count as "paid", which lets segments run in parallel. The entry is stored by
  // provider, model and key, so `model` must equal the request's model and the key must equal the
  // one in Options.
  void PaidKey(const std::string& model) {
    KeyLimits limits;
    limits.tpm = 200000;
    limits.checkedAt = program_.clock().UnixSecs();
    table_.Store("groq", model, "gsk-k", limits);
  }

  // Calls the function directly, without the command layer that reads the arguments.
  Result<Json> Run(const DirectRequest& request) {
    return direct_scenes(program_.app(), client_, table_, request);
  }

  TempDir dir_;
  TestProgram program_;
  KeyLimitsTable table_;
  ScriptedChatClient client_;
};

TEST_F(DirectScenesTest, SegmentHalvesAndRetries) {
  const DirectRequest request = DirectRequestFor(24);
  client_.Answer([](const ScriptedChatClient::Recorded& r, const CancelToken&) -> ChatResult<ChatReply> {
    // Scenes 11-15 fail and are split into 11-12 and 13-15; 11-12 fails again and is split into 11
    // and 12. Each left half is finished before its right half starts, which gives the label order
    // expected below.
    const std::string label = Label(r);
    if (label == "Scenes 11-15" || label == "Scenes 11-12") return ChatFail("ollama returned 500: x");
    return Plans(LabelScenes(r.messages[1].content));
  });
  // The segment's bounds are inclusive indexes, so 10 to 21 means scenes 11 to 22, or batches of
  // 5, 5 and 2.
  auto out = plan_segment(client_, request, BibleIds{}, DirectorSegment{std::nullopt, 10, 21}, 5, {},
                          CancelToken::Never());
  ASSERT_TRUE(out);
  // Each failing attempt is three calls.
  std::vector<std::string> labels = Labels(client_);
  // Collapses the repeated attempts on one batch, which stand next to each other, into one label.
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"Scenes 11-15", "Scenes 11-12", "Scenes 11-11",
                                              "Scenes 12-12", "Scenes 13-15", "Scenes 16-20",
                                              "Scenes 21-22"}));
  // Splitting a batch does not count as a retry; only scenes sent again after the main pass do.
  EXPECT_EQ(out->stats.retried, 0u);
  EXPECT_EQ(out->plans.size(), 12u);
  // The continuity handed on is the last three shots, whichever batches they came from.
  EXPECT_EQ(out->continuity,
            (std::vector<std::string>{"- scene 20 [ai-image] scene 20", "- scene 21 [ai-image] scene 21",
                                      "- scene 22 [ai-image] scene 22"}));
  // The last batch's after lines are the scenes that follow the segment.
  const std::string last = client_.Requests().back().messages[1].content;
  EXPECT_NE(last.find("Coming up next — context only, do NOT plan these:\n23. narration of scene "
                      "23\n24. narration of scene 24\n\n"),
            std::string::npos);
}

TEST_F(DirectScenesTest, RetryPassGroupsMissingScenes) {
  const DirectRequest request = DirectRequestFor(10);
  std::atomic<int> main_pass{0};
  client_.Answer([&](const ScriptedChatClient::Recorded& r, const CancelToken&) -> ChatResult<ChatReply> {
    const std::vector<std::size_t> numbers = LabelScenes(r.messages[1].content);
    // The first five calls are the main pass, 10 scenes in batches of 2. The counter is read
    // before it is raised, so the sixth call sees 5 and gets the retry answers.
    if (main_pass++ < 5) {
      // Scenes 4, 9 and 10 come back empty; the first batch's reply is short.
      if (numbers.front() == 1) return Plans({1});
      return Plans(numbers, {4, 9, 10});
    }
    return Plans(numbers, {10});
  });
  auto out = plan_segment(client_, request, BibleIds{}, DirectorSegment{"Act", 0, 9}, 2,
                          {"- start"}, CancelToken::Never());
  ASSERT_TRUE(out);
  // Scenes 2, 4, 9 and 10 are left without shots, and the retry pass groups them by the same batch
  // size into (2, 4) and (9, 10).
  EXPECT_EQ(Labels(client_), (std::vector<std::string>{"Scenes 1-2", "Scenes 3-4", "Scenes 5-6",
                                                       "Scenes 7-8", "Scenes 9-10", "Scenes 2, 4",
                                                       "Scenes 9-10"}));
  // Counts the scenes sent again, not those that were filled: scene 10 stays empty after its retry
  // and the segment still succeeds.
  EXPECT_EQ(out->stats.retried, 4u);
  EXPECT_TRUE(out->plans[1].Planned());
  EXPECT_TRUE(out->plans[3].Planned());
  EXPECT_FALSE(out->plans[9].Planned());
  // In the retry pass the lines on screen are taken from the plans ahead of the group's first
  // scene. Scene 2 therefore sees scene 1's shot in place of "- start", and scene 3, though
  // already planned, is not shown.
  const auto requests = client_.Requests();
  // The group (2, 4) starts from the initial continuity: nothing is planned before scene 2.
  EXPECT_NE(requests[5].messages[1].content.find(
                "Where we are in the story: Act\n\nJust before these scenes, already on screen "
                "(continue from it; do not repeat it):\n- scene 1 [ai-image] scene 1\n\n"),
            std::string::npos);
  EXPECT_EQ(out->stats.tally.calls, 7u);
  EXPECT_EQ(out->stats.tally.prompt_tokens, 700u);
}

TEST_F(DirectScenesTest, SegmentReplyLengthsAndFinalFailures) {
  const DirectRequest request = DirectRequestFor(5);
  {
    SCOPED_TRACE("seven plans for five");
    ScriptedChatClient client;
    // Surplus plans are dropped and cost no second call.
    client.Reply(Plans({1, 2, 3, 4, 5, 6, 7}));
    auto out = plan_segment(client, request, BibleIds{}, DirectorSegment{std::nullopt, 0, 4}, 5, {},
                            CancelToken::Never());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->plans.size(), 5u);
    EXPECT_EQ(client.RequestCount(), 1u);
  }
  {
    SCOPED_TRACE("three plans for five, then a final failure in the retry pass");
    ScriptedChatClient client;
    // Scenes 4 and 5 are missing from the reply and go to the retry pass. The failure there is
    // final, so the whole segment fails and the three finished plans are not returned.
    client.Reply(Plans({1, 2, 3}));
    client.Error("Groq says this key has no credit left.", true);
    auto out = plan_segment(client, request, BibleIds{}, DirectorSegment{std::nullopt, 0, 4}, 5, {},
                            CancelToken::Never());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "Groq says this key has no credit left.");
    EXPECT_EQ(Label(client.Requests()[1]), "Scenes 4-5");
  }
  {
    SCOPED_TRACE("a first batch without shots keeps the initial continuity");
    ScriptedChatClient client;
    // Both scenes come back empty, so there are no new shots to continue from and the second batch
    // must still see "- before". The fourth reply serves the retry of scenes 1 and 2.
    client.Reply(Plans({1, 2}, {1, 2}));
    client.Reply(Plans({3, 4}));
    client.Reply(Plans({5}));
    client.Reply(Plans({1, 2}));
    auto out = plan_segment(client, request, BibleIds{}, DirectorSegment{std::nullopt, 0, 4}, 2,
                            {"- before"}, CancelToken::Never());
    ASSERT_TRUE(out);
    EXPECT_NE(client.Requests()[1].messages[1].content.find("do not repeat it):\n- before\n\n"),
              std::string::npos);
  }
}

TEST_F(DirectScenesTest, EmptyScenesAndPalette) {
  DirectRequest request = DirectRequestFor(0);
  request.palette.clear();
  // With no scenes the run succeeds at once, even though the palette is empty too; the palette is
  // refused only when there is something to plan.
  EXPECT_EQ(WriteJsonCompact(Run(request).value()),
            R"({"scenes":[],"stats":{"calls":0,"usage":{"promptTokens":0,"cachedTokens":0,"completionTokens":0},"batch":0,"parallel":0,"retried":0,"tier":""}})");
  request = DirectRequestFor(1);
  request.palette.clear();
  EXPECT_EQ(Run(request).error().message, "The director has no footage types to choose from.");
  EXPECT_EQ(client_.RequestCount(), 0u);
}

TEST_F(DirectScenesTest, ProviderAndKeyCheckedBeforeAnyCall) {
  // The fixture holds a key for groq alone, so openai is known but has no key, while mistral is
  // not a known provider at all.
  DirectRequest request = DirectRequestFor(3, "openai");
  EXPECT_EQ(Run(request).error().message, "OPENAI_API_KEY is not set — add it in Settings");
  request.provider = "mistral";
  EXPECT_EQ(Run(request).error().message, "unknown LLM provider: mistral");
  EXPECT_EQ(client_.RequestCount(), 0u);
}

TEST_F(DirectScenesTest, UnreachableEndsTheRun) {
  // The last flag marks the provider as unreachable. That ends the run after one call, without
  // further attempts, halving or moving on to the next batch, both in plain mode and with context.
  client_.Fail(ChatError{"request to ollama failed: connection refused", false, false, true});
  DirectRequest request = DirectRequestFor(12);
  EXPECT_EQ(Run(request).error().message, "request to ollama failed: connection refused");
  EXPECT_EQ(client_.RequestCount(), 1u);
  request.context = true;
  client_.Fail(ChatError{"request to ollama failed: connection refused", false, false, true});
  EXPECT_EQ(Run(request).error().message, "request to ollama failed: connection refused");
  EXPECT_EQ(client_.RequestCount(), 2u);
}

TEST_F(DirectScenesTest, PlainMode) {
  DirectRequest request = DirectRequestFor(12);
  // Both fields are filled to show that they have no effect while `context` is off.
  request.before = {"- never shown"};
  request.sequences = {{0, 11, "Card"}};
  client_.Answer([](const ScriptedChatClient::Recorded& r, const CancelToken&) -> ChatResult<ChatReply> {
    const std::vector<std::size_t> numbers = LabelScenes(r.messages[1].content);
    // Any batch holding scene 8 fails, so the halving narrows down to scene 8 alone. It ends with
    // an empty shot list while its neighbours keep their plans.
    if (std::find(numbers.begin(), numbers.end(), 8) != numbers.end()) return ChatFail("bad");
    return Plans(numbers);
  });
  const Json answer = Run(request).value();
  std::vector<std::string> labels = Labels(client_);
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"Scenes 1-5", "Scenes 6-10", "Scenes 6-7", "Scenes 8-10",
                                              "Scenes 8-8", "Scenes 9-10", "Scenes 11-12"}));
  EXPECT_EQ(WriteJsonCompact(answer["scenes"][7]), R"({"shots":[]})");
  EXPECT_EQ(answer["scenes"][8]["shots"][0]["visualPrompt"], "scene 9");
  EXPECT_EQ(answer["stats"]["batch"], 5);
  EXPECT_EQ(answer["stats"]["parallel"], 1);
  // Plain mode has no retry pass, so scene 8 is not asked for again at the end.
  EXPECT_EQ(answer["stats"]["retried"], 0);
  EXPECT_EQ(answer["stats"]["tier"], "unknown");
  for (const auto& recorded : client_.Requests()) {
    const std::string& user = recorded.messages[1].content;
    // A message that opens with its label has no card, earlier shots or coming scenes in front of
    // it.
    EXPECT_TRUE(user.starts_with("Scenes ")) << user;
    EXPECT_EQ(user.find("- never shown"), std::string::npos);
    EXPECT_TRUE(recorded.messages[0].content.starts_with(std::string(SHOT_EDITOR_BRIEF) + "\n\n"));
  }
}

TEST_F(DirectScenesTest, EditorLinesReplaceNotes) {
  DirectRequest request = DirectRequestFor(2);
  request.palette = {"ai-image", "chart"};
  // Both scenes carry the same note, but only this narration mentions 300 ships. The note must
  // appear as an editor line here and be left out for scene 2.
  request.scenes[0].narration = "They built 300 ships";
  request.scenes[0].note = "chart: 300 ships";
  request.scenes[1].note = "chart: 300 ships";
  client_.Reply(Plans({1, 2}));
  ASSERT_TRUE(Run(request));
  const std::string user = client_.Requests()[0].messages[1].content;
  EXPECT_NE(user.find("1. [3.0s, needs 1-2 shots, editor: chart: 300 ships] [0]They"), std::string::npos);
  EXPECT_NE(user.find("2. [3.0s, needs 1-2 shots] [0]narration"), std::string::npos);
}

TEST_F(DirectScenesTest, ContextSegmentsSequential) {
  DirectRequest request = DirectRequestFor(10);
  request.context = true;
  request.before = {"- earlier shot"};
  // The first card is trimmed to "Part one"; the second is blank, so its segment has no card line
  // but still forms a segment.
  request.sequences = {{0, 3, " Part one "}, {4, 9, "  "}};
  client_.Answer([](const ScriptedChatClient::Recorded& r, const CancelToken&) -> ChatResult<ChatReply> {
    return Plans(LabelScenes(r.messages[1].content));
  });
  const Json answer = Run(request).value();
  // Batches hold up to 5 scenes but do not cross from one segment into the next, so the first
  // stops at scene 4 and the second segment splits into 5-9 and 10.
  EXPECT_EQ(Labels(client_),
            (std::vector<std::string>{"Scenes 1-4", "Scenes 5-9", "Scenes 10-10"}));
  const auto requests = client_.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(requests[0].messages[1].content.starts_with(
      "Where we are in the story: Part one\n\nJust before these scenes, already on screen (continue "
      "from it; do not repeat it):\n- earlier shot\n\n"));
  // The second segment has no card and carries the first segment's last shots.
  const std::string second = requests[1].messages[1].content;
  EXPECT_TRUE(second.starts_with("Just before these scenes")) << second;
  EXPECT_NE(second.find("- scene 4 [ai-image] scene 4"), std::string::npos);
  EXPECT_EQ(answer["stats"]["parallel"], 1);
  EXPECT_EQ(answer["stats"]["tier"], "unknown");
  EXPECT_EQ(answer["scenes"].size(), 10u);
  EXPECT_EQ(answer["stats"]["calls"], requests.size());
  EXPECT_EQ(answer["stats"]["usage"]["promptTokens"], 100 * requests.size());
}

TEST_F(DirectScenesTest, SegmentsOnlyWhenCardsTile) {
  struct Row {
    const char* name;
    std::vector<SequenceCard> cards;
    std::size_t scenes;
    std::size_t want;
  };
  // Cards must start at 0, follow each other without gap or overlap, and end at the last index.
  // One that does not fit drops them all for a single segment over the whole story: in "past the
  // end", card 0-10 exceeds index 9.
  const Row rows[] = {
      {"tiles", {{0, 3, "a"}, {4, 9, "b"}}, 10, 2},
      {"stops short", {{0, 3, "a"}, {4, 9, "b"}}, 11, 1},
      {"gap", {{0, 3, "a"}, {5, 9, "b"}}, 10, 1},
      {"overlap", {{0, 4, "a"}, {4, 9, "b"}}, 10, 1},
      {"backwards", {{0, 3, "a"}, {4, 2, "b"}}, 10, 1},
      {"past the end", {{0, 10, "a"}}, 10, 1},
      {"none", {}, 10, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<DirectorSegment> segments = director_segments(row.cards, row.scenes);
    EXPECT_EQ(segments.size(), row.want);
    if (row.want == 1) {
      EXPECT_FALSE(segments[0].card);
      EXPECT_EQ(segments[0].last, row.scenes - 1);
    }
  }
  // The em space counts as blank as well, so a card made only of such characters is treated as no
  // card.
  EXPECT_FALSE(director_segments({{0, 3, " \u2003"}, {4, 4, "x"}}, 5)[0].card);
}

TEST_F(DirectScenesTest, ParallelAnswersInSceneOrder) {
  PaidKey("m");
  DirectRequest request = DirectRequestFor(9, "groq");
  request.model = "m";
  request.context = true;
  request.sequences = {{0, 2, "A"}, {3, 5, "B"}, {6, 8, "C"}};
  std::latch last_done(1);
  client_.Answer([&](const ScriptedChatClient::Recorded& r, const CancelToken&) -> ChatResult<ChatReply> {
    const std::vector<std::size_t> numbers = LabelScenes(r.messages[1].content);
    // Scene 1's reply waits until scene 7's is ready, so the answers finish out of order and must
    // be put back by scene. If the segments ran one after another, this wait would never end.
    if (numbers.front() == 1) last_done.wait();  // the first segment ends last
    ChatResult<ChatReply> reply = Plans(numbers);
    if (numbers.front() == 7) last_done.count_down();
    return reply;
  });
  const Json answer = Run(request).value();
  EXPECT_EQ(answer["stats"]["parallel"], 3);
  EXPECT_EQ(answer["stats"]["tier"], "paid");
  EXPECT_EQ(answer["stats"]["batch"], 10);
  ASSERT_EQ(answer["scenes"].size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(answer["scenes"][i]["shots"][0]["visualPrompt"], "scene " + std::to_string(i + 1));
  }
  // Segments of three fit within the batch size of 10, so each takes one call.
  EXPECT_EQ(answer["stats"]["calls"], 3);
  // Only segment 0 starts from "before".
  for (const auto& recorded : client_.Requests()) {
    EXPECT_EQ(recorded.messages[1].content.find("Just before"), std::string::npos);
  }
}

TEST_F(DirectScenesTest, FinalFailureStopsTheOtherWorkers) {
  PaidKey("m");
  DirectRequest request = DirectRequestFor(9, "groq");
  request.model = "m";
  request.context = true;
  request.sequences = {{0, 2, "A"}, {3, 5, "B"}, {6, 8, "C"}};
  // Holds the failure back until both other calls are in progress; otherwise one of them might not
  // have started, and the counts below would vary.
  std::latch others_waiting(2);
  std::atomic<int> stopped{0};
  client_.Answer([&](const ScriptedChatClient::Recorded& r, const CancelToken& stop) -> ChatResult<ChatReply> {
    const std::vector<std::size_t> numbers = LabelScenes(r.messages[1].content);
    if (numbers.front() == 4) {
      others_waiting.wait();
      return ChatFail("Groq says this key has no credit left. Add credit to the account, or switch "
                      "to another provider in Settings.",
                      true);
    }
    // The wait that follows has a limit, so if the token does not fire the test fails after 60
    // seconds instead of hanging.
    others_waiting.count_down();
    // Blocks until the run's token fires.
    if (!stop.WaitFor(std::chrono::seconds(60))) return ChatFail("not stopped");
    ++stopped;
    return ChatFail("cancelled");
  });
  const Result<Json> answer = Run(request);
  ASSERT_FALSE(answer);
  // The error that caused the stop is reported, not the "cancelled" ones that follow from it.
  EXPECT_EQ(answer.error().message,
            "Groq says this key has no credit left. Add credit to the account, or switch to another "
            "provider in Settings.");
  EXPECT_EQ(stopped.load(), 2);
  // The stopped workers make no further attempts, so there is one call for each segment.
  EXPECT_EQ(client_.RequestCount(), 3u);
}

TEST_F(DirectScenesTest, WorkerFaultIsReported) {
  PaidKey("m");
  DirectRequest request = DirectRequestFor(4, "groq");
  request.model = "m";
  request.context = true;
  request.sequences = {{0, 1, "A"}, {2, 3, "B"}};
  client_.Answer([](const ScriptedChatClient::Recorded& r, const CancelToken&) -> ChatResult<ChatReply> {
    // An exception thrown inside a worker's chat call must come back as an error that keeps its
    // text, not escape from direct_scenes.
    if (LabelScenes(r.messages[1].content).front() == 3) throw std::runtime_error("boom");
    return Plans(LabelScenes(r.messages[1].content));
  });
  const Result<Json> answer = Run(request);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with("the director stopped unexpectedly: "))
      << answer.error().message;
  EXPECT_NE(answer.error().message.find("boom"), std::string::npos);
}

}  // namespace
}  // namespace rb
