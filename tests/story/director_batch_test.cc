/*
 * Checks the director's work on a single batch: the user prompt it writes, the attempts it makes
 * and the short context lines that tie batches together. A batch is a list of scene indexes paired
 * with pointers to scenes. director_user_message turns it into text, director_batch_prompt sends
 * it up to three times and adds the usage to the caller's stats, and the line helpers describe
 * shots already planned and scenes still to come. Expected prompts are compared word for word, so
 * a change in wording shows up here.
 */
#include "story/director_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scripted_chat_client.h"

namespace rb {
namespace {

using testing::ScriptedChatClient;

DirectSceneInput Scene(std::string narration, std::uint64_t ms, std::uint32_t max,
                       std::uint32_t min = 0) {
  DirectSceneInput scene;
  scene.narration = std::move(narration);
  scene.durationMs = ms;
  scene.maxShots = max;
  scene.minShots = min;
  return scene;
}

DirectRequest OllamaDirectRequest(std::vector<std::string> palette) {
  DirectRequest request;
  request.provider = "ollama";
  request.model = "llama3";
  request.palette = std::move(palette);
  request.pacing = "standard";
  return request;
}

TEST(DirectorBatch, UserMessage) {
  DirectRequest request = OllamaDirectRequest({"ai-image", "chart"});
  // The shot ranges cover the edge cases: a maximum of 0 still asks for 1 shot, a minimum of 5
  // over a maximum of 3 becomes 3, and equal bounds print as one number. Times are rounded to a
  // tenth, so 250 ms gives 0.2s and 2950 ms gives 3.0s.
  std::vector<DirectSceneInput> scenes = {
      Scene("The price rose", 12345, 4, 2), Scene("x", 0, 0), Scene("y", 250, 3, 5),
      Scene("z", 2950, 2, 2)};
  scenes[0].note = "chart: the price rise";
  // One time for each word. The first word shows none, and the others show whole seconds, so 2500
  // ms appears as 2s.
  scenes[0].wordMs = {0, 1200, 2500};
  // The batch points into `scenes`, so that vector must not grow while the batch is in use.
  const DirectorBatch batch = {{3, &scenes[0]}, {4, &scenes[1]}, {5, &scenes[2]}, {6, &scenes[3]}};
  const std::string message = director_user_message(request, batch, BibleIds{}, BatchContext{});
  EXPECT_EQ(message,
            "Scenes 4-7, each with the time it runs for and the shots it needs:\n"
            "4. [12.3s, needs 2-4 shots, editor: chart: the price rise] [0]The (1s) [1]price (2s) "
            "[2]rose\n"
            "5. [0.0s, needs 1 shots] [0]x\n"
            "6. [0.2s, needs 3 shots] [0]y\n"
            "7. [3.0s, needs 2 shots] [0]z\n\n"
            "For EACH of these 4 scenes, in the same order, return its shots.\n\n"
            "Return ONLY JSON with exactly 4 scenes in order:\n"
            "{\"scenes\": [{\"shots\": [{\"from\": number, \"footage\": string, \"visual\": string, "
            "\"chart\"?: object}]}]}");

  DirectRequest full = OllamaDirectRequest({"figures", "motion-graphic", "timeline", "map", "chart"});
  full.host = true;
  // The same scene stands at three indexes, because the printed number comes from the index. The
  // gap between 1 and 4 turns the label into a list instead of a range.
  const DirectorBatch gaps = {{1, &scenes[1]}, {4, &scenes[1]}, {5, &scenes[1]}};
  BatchContext context{"Part two", {"- scene 1 [map] a"}, {"7. next", "8. after"}};
  const std::string framed =
      director_user_message(full, gaps, BibleIds{{"L1"}, {"C1"}}, context);
  EXPECT_TRUE(framed.starts_with(
      "Where we are in the story: Part two\n\n"
      "Just before these scenes, already on screen (continue from it; do not repeat it):\n"
      "- scene 1 [map] a\n\n"
      "Coming up next — context only, do NOT plan these:\n7. next\n8. after\n\n"
      "Scenes 2, 5, 6, each with"))
      << framed;
  // The optional reply fields follow the request: footage types bring their own objects, known
  // location and cast ids bring `loc` and `cast`, and `host` adds a block beside the shots.
  EXPECT_TRUE(framed.ends_with(
      "\"visual\": string, \"template\": string, \"icon\"?: string, \"emphasis\"?: string, "
      "\"backdrop\"?: string, \"entrance\"?: string, \"items\"?: [string], \"kicker\"?: string, "
      "\"sub\"?: string, \"chart\"?: object, \"map\"?: object, \"timeline\"?: object, "
      "\"figures\"?: object, \"loc\"?: string, \"cast\"?: [string]}], \"host\": {\"on\": boolean, "
      "\"place\"?: string, \"beats\"?: [{\"s\": number, \"pose\"?: string, \"mood\"?: "
      "string}]}}]}"))
      << framed;
  EXPECT_NE(framed.find("Scenes 2, 5, 6, each with"), std::string::npos);
  const DirectorBatch one = {{6, &scenes[1]}};
  // With cast ids but no location ids, the reply format offers `cast` and leaves out `loc`.
  EXPECT_TRUE(director_user_message(request, one, BibleIds{{}, {"C1"}}, BatchContext{})
                  .starts_with("Scenes 7-7, each"));
  EXPECT_TRUE(director_user_message(request, one, BibleIds{{}, {"C1"}}, BatchContext{})
                  .ends_with("\"visual\": string, \"chart\"?: object, \"cast\"?: [string]}]}]}"));
}

TEST(DirectorBatch, Attempts) {
  DirectRequest request = OllamaDirectRequest({"ai-image"});
  std::vector<DirectSceneInput> scenes = {Scene("a", 1, 1), Scene("b", 1, 1)};
  const DirectorBatch batch = {{0, &scenes[0]}, {1, &scenes[1]}};
  const auto run = [&](ScriptedChatClient& client, DirectorStats& stats) {
    return director_batch_prompt(client, request, batch, BibleIds{}, BatchContext{}, stats,
                                 CancelToken::Never());
  };
  {
    SCOPED_TRACE("cut off three times");
    ScriptedChatClient client;
    ChatReply cut;
    // This is valid JSON, so only the cut_off flag makes the attempt fail.
    cut.content = "{\"scenes\":[{}]}";
    cut.cut_off = true;
    cut.prompt_tokens = 10;
    for (int i = 0; i < 3; ++i) client.Reply(cut);
    DirectorStats stats;
    const auto out = run(client, stats);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "The director could not plan scenes 1-2");
    // Not final, so a caller may still split the batch and try smaller ones.
    EXPECT_FALSE(out.error().final);
    EXPECT_EQ(stats.tally.calls, 3u);
    // Tokens of rejected replies count as well: three attempts of 10 each.
    EXPECT_EQ(stats.tally.prompt_tokens, 30u);
    const auto requests = client.Requests();
    EXPECT_FLOAT_EQ(requests[0].temperature, 0.8F);
    // Attempts after the first use a lower temperature.
    EXPECT_FLOAT_EQ(requests[1].temperature, 0.4F);
    EXPECT_FLOAT_EQ(requests[2].temperature, 0.4F);
    // The empty batch at the end of this test gets 512, so these two one-shot scenes add 1400, or
    // 700 each.
    EXPECT_EQ(requests[0].max_tokens, 1912u);
    EXPECT_EQ(requests[0].messages[0].role, "system");
  }
  {
    SCOPED_TRACE("failure on attempt 3 unchanged");
    ScriptedChatClient client;
    client.Reply("not json");
    client.Error("ollama returned 500: x");
    client.Error("ollama returned 502: y");
    DirectorStats stats;
    const auto out = run(client, stats);
    ASSERT_FALSE(out);
    // When the last attempt fails in the call itself, its own message is returned; the general
    // "could not plan" text is for replies that cannot be used.
    EXPECT_EQ(out.error().message, "ollama returned 502: y");
    EXPECT_FALSE(out.error().final);
  }
  {
    SCOPED_TRACE("too large at once, final at once, unreachable at once");
    for (const ChatError& error : {ChatError{"big", false, true, false},
                                   ChatError{"no credit", true, false, false},
                                   ChatError{"request to ollama failed: x", false, false, true}}) {
      ScriptedChatClient client;
      client.Fail(error);
      DirectorStats stats;
      const auto out = run(client, stats);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, error.message);
      // An unreachable provider becomes final although its own flag was false. A prompt that is
      // too large does not, since a smaller batch may still fit.
      EXPECT_EQ(out.error().final, !error.too_large);
      EXPECT_EQ(stats.tally.calls, 1u);
    }
  }
  {
    SCOPED_TRACE("empty scenes list, then plans");
    ScriptedChatClient client;
    client.Reply("{\"scenes\":[]}");
    client.Reply("{\"scenes\":[{\"shots\":[{\"visual\":\"v\"}]},{},{}]}");
    DirectorStats stats;
    const auto out = run(client, stats);
    ASSERT_TRUE(out);
    // Three plans come back for two scenes: surplus ones are not removed at this level, and
    // plan_segment drops them later.
    EXPECT_EQ(out->size(), 3u);
    EXPECT_EQ(stats.tally.calls, 2u);
  }
  const DirectorBatch none;
  ScriptedChatClient client;
  for (int i = 0; i < 3; ++i) client.Reply("x");
  DirectorStats stats;
  // An empty batch is still sent three times, and its label falls back to 1-1.
  EXPECT_EQ(director_batch_prompt(client, request, none, BibleIds{}, BatchContext{}, stats,
                                  CancelToken::Never())
                .error()
                .message,
            "The director could not plan scenes 1-1");
  EXPECT_EQ(client.Requests()[0].max_tokens, 512u);
}

TEST(DirectorBatch, ContextLines) {
  std::vector<ScenePlan> plans(3);
  for (int i = 0; i < 5; ++i) {
    PlannedShot shot;
    shot.footage = "ai-image";
    shot.visual = "shot " + std::to_string(i);
    if (i == 4) shot.loc = "L2";
    // Shots 0 and 1 go to the first plan and shots 2 to 4 to the third, leaving the second empty.
    // The last three shots therefore all belong to index 5, printed as scene 6.
    plans[i < 2 ? 0 : 2].shots.push_back(shot);
  }
  EXPECT_EQ(shots_on_screen_before({{3, &plans[0]}, {4, &plans[1]}, {5, &plans[2]}}),
            (std::vector<std::string>{"- scene 6 [ai-image] shot 2", "- scene 6 [ai-image] shot 3",
                                      "- scene 6 [ai-image @L2] shot 4"}));
  EXPECT_TRUE(shots_on_screen_before({{0, &plans[1]}}).empty());
  PlannedShot long_shot;
  long_shot.footage = "stock-video";
  std::string visual;
  // Gives 25 words separated by em spaces. The line keeps the first 20, joined by plain spaces,
  // with no mark for the cut.
  for (int i = 0; i < 25; ++i) visual += "w" + std::to_string(i) + "\u2003";
  long_shot.visual = visual;
  EXPECT_EQ(shot_context_line(0, long_shot),
            "- scene 1 [stock-video] w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 "
            "w18 w19");

  std::string words;
  // One word over the limit of 40, so w40 is dropped and " ..." is added.
  for (int i = 0; i < 41; ++i) words += "w" + std::to_string(i) + " ";
  std::vector<DirectSceneInput> scenes = {Scene("a", 1, 1), Scene(words, 1, 1), Scene("c  d", 1, 1)};
  const std::vector<std::string> next = scenes_coming_next(scenes, 1, 2);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_TRUE(next[0].starts_with("2. w0 w1 "));
  EXPECT_TRUE(next[0].ends_with(" w39 ..."));
  EXPECT_EQ(next[1], "3. c d");
  // A start equal to the number of scenes is allowed and gives no lines.
  EXPECT_TRUE(scenes_coming_next(scenes, 3, 2).empty());
}

}  // namespace
}  // namespace rb
