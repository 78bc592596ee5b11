/*
 * Pins the arithmetic that splits a story into model calls under a key's tokens-per-minute limit.
 * The tables cover the number of scenes per directing call, the packing of scenes into ranges for
 * the story bible, and the plan answer that reports calls and tokens. The packed ranges also serve
 * as the reference for the function that only counts them. Most expected values are worked by
 * hand, so a changed constant in the planner shows up here as a changed row.
 */
#include "story/batch_planning.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace rb {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

TEST(DirectorBatchSize, Table) {
  struct Row {
    const char* name;
    KeyTier tier;
    std::optional<std::uint32_t> tpm;
    std::uint32_t system, per_scene, reasoning;
    std::uint32_t want;
  };
  // Paid keys plan with 80% of the tpm and others with 95%, less system, reasoning and 512,
  // divided by per_scene + 700. `paid large` gives 156888 / 1246 = 125, held to 10; `free 30000
  // small scenes` gives 27888 / 710 = 39, held to 5. When the system prompt alone exceeds the
  // budget, a paid key still gets 3 and a free key 1. Without a tpm the answer is 5.
  const Row rows[] = {
      {"no tpm", KeyTier::kPaid, std::nullopt, 0, 0, 0, 5},
      {"no tpm unknown", KeyTier::kUnknown, std::nullopt, 9, 9, 9, 5},
      {"paid large", KeyTier::kPaid, 200000, 2600, 546, 0, 10},
      {"paid budget below system", KeyTier::kPaid, 31000, 90000, 546, 0, 3},
      {"free budget below system", KeyTier::kFree, 6000, 90000, 546, 0, 1},
      {"free 30000 small scenes", KeyTier::kFree, 30000, 100, 10, 0, 5},
      {"free 6000", KeyTier::kFree, 6000, 3500, 546, 0, 1},
      // (6000*0.95 - 1000 - 512) / 710 = 5.9 -> 5
      {"free exact", KeyTier::kFree, 6000, 1000, 10, 0, 5},
      // (40000*0.8 - 3500 - 1024 - 512) / 3700 = 7.2 -> 7
      {"paid with reasoning", KeyTier::kPaid, 40000, 3500, 3000, 1024, 7},
      {"unknown tier with tpm counts 95%", KeyTier::kUnknown, 8000, 2600, 546, 0, 3},
      {"zero tpm", KeyTier::kFree, 0, 0, 0, 0, 1},
      {"largest inputs", KeyTier::kPaid, kU32Max, kU32Max, kU32Max, kU32Max, 3},
      {"largest tpm", KeyTier::kPaid, kU32Max, 0, 0, 0, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(director_batch_size(row.tier, row.tpm, row.system, row.per_scene, row.reasoning),
              row.want);
  }
}

std::vector<std::uint64_t> Equal(std::size_t n, std::uint64_t bytes) {
  return std::vector<std::uint64_t>(n, bytes);
}

TEST(PackSceneBatches, Table) {
  struct Row {
    const char* name;
    std::vector<std::uint64_t> scenes;
    KeyTier tier;
    std::optional<std::uint32_t> tpm;
    std::string model;
    bool characters;
    std::vector<SceneRange> want;
  };
  // Ranges are half-open and cover the scenes in order. In the walk a scene costs a quarter of its
  // bytes plus 22, so 800 bytes cost 222. A scene too large for the budget still gets a range of
  // its own, so none is dropped. For `uneven scenes`, 2850 - 1800 leaves 1050: 1022 + 23 = 1045
  // fits two scenes, and a third would pass the limit.
  const Row rows[] = {
      {"no scenes", {}, KeyTier::kPaid, 100000, "m", false, {}},
      {"one scene over the budget", {100000}, KeyTier::kFree, 6000, "m", false, {{0, 1}}},
      {"every scene over the budget", {90000, 90000, 90000}, KeyTier::kUnknown, std::nullopt, "m",
       false, {{0, 1}, {1, 2}, {2, 3}}},
      // 5700 - 1800 = 3900 per part; 17 scenes of 222 fit.
      {"free 6000", Equal(40, 800), KeyTier::kFree, 6000, "m", false, {{0, 17}, {17, 34}, {34, 40}}},
      // No limits: 7600 - 1800 = 5800, 26 scenes of 222.
      {"no limits", Equal(30, 800), KeyTier::kUnknown, std::nullopt, "m", false, {{0, 26}, {26, 30}}},
      // A free key above 30,000 counts as 30,000: 28500 - 1800 = 26700, 120 of 222.
      {"free capped at 30000", Equal(130, 800), KeyTier::kFree, 90000, "m", false,
       {{0, 120}, {120, 130}}},
      // Characters: 5700 - 2200 = 3500, 15 of 222.
      {"characters", Equal(20, 800), KeyTier::kFree, 6000, "m", true, {{0, 15}, {15, 20}}},
      // Reasoning: 5700 - 2824 = 2876, 12 of 222.
      {"reasoning allowance", Equal(20, 800), KeyTier::kFree, 6000, "gpt-oss-20b", false,
       {{0, 12}, {12, 20}}},
      // Whole job: 16*10 + 900 + 900 + 10*106 = 3020 = 3775 * 0.8.
      {"paid job at 80%", Equal(10, 400), KeyTier::kPaid, 3775, "m", false, {{0, 10}}},
      // 3774 * 0.8 = 3019.2: walked with a budget of 3019, 9 scenes of 122.
      {"paid job just over 80%", Equal(10, 400), KeyTier::kPaid, 3774, "m", false,
       {{0, 9}, {9, 10}}},
      // The whole-job reply allowance stops at 16,000 while the walk keeps
      // adding 22 a scene: 28,900 fits 32,000 though the walk would split.
      {"paid whole job beats the walk", Equal(2000, 0), KeyTier::kPaid, 40000, "m", false,
       {{0, 2000}}},
      {"uneven scenes", {4000, 4, 4000, 4, 4}, KeyTier::kFree, 3000, "m", false,
       {{0, 2}, {2, 4}, {4, 5}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pack_scene_batches(row.scenes, row.tier, row.tpm, row.model, row.characters),
              row.want);
  }
}

// The count takes a number and a size instead of a list, so the real packing is run beside it and
// the two must agree. A change to the packing rule has to be made in both.
TEST(PackSceneBatches, EqualScenesCountMatchesTheWalk) {
  struct Row {
    const char* name;
    std::size_t scenes;
    std::uint64_t bytes;
    KeyTier tier;
    std::optional<std::uint32_t> tpm;
    std::string model;
    bool characters;
  };
  // For `exactly two per range`, a scene costs 2250 + 22 = 2272 and 5800 holds two, so nine scenes
  // make five ranges. For `paid walked`, 32000 - 1800 = 30200 holds 29 scenes of 1022, so 500
  // scenes make 18.
  const Row rows[] = {
      {"free", 120, 800, KeyTier::kFree, 6000, "m", false},
      {"unknown", 120, 800, KeyTier::kUnknown, std::nullopt, "m", false},
      {"paid whole", 120, 800, KeyTier::kPaid, 200000, "m", false},
      {"paid walked", 500, 4000, KeyTier::kPaid, 40000, "m", false},
      {"scenes over budget", 7, 100000, KeyTier::kFree, 6000, "m", false},
      {"exactly two per range", 9, 9000, KeyTier::kUnknown, std::nullopt, "m", false},
      {"empty scenes", 1000, 0, KeyTier::kFree, 1000, "m", false},
      {"reasoning and characters", 77, 333, KeyTier::kFree, 6000, "qwen3-32b", true},
      {"zero tpm", 5, 10, KeyTier::kFree, 0, "m", false},
      {"one scene", 1, 10, KeyTier::kFree, 6000, "m", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<SceneRange> walked = pack_scene_batches(
        Equal(row.scenes, row.bytes), row.tier, row.tpm, row.model, row.characters);
    EXPECT_EQ(count_equal_scene_batches(row.scenes, row.bytes, row.tier, row.tpm, row.model,
                                        row.characters),
              walked.size());
  }
  // Zero scenes give zero ranges, while a single scene counts as one range however large it is.
  EXPECT_EQ(count_equal_scene_batches(0, 10, KeyTier::kFree, 6000, "m", false), 0u);
}

// chars is the total over all scenes: 96000 for 120 scenes means 800 each.
DirectorPlanQuery Query(std::uint32_t scenes, std::uint64_t chars, bool bible) {
  DirectorPlanQuery query;
  query.provider = "groq";
  query.model = "llama-3.3-70b-versatile";
  query.scenes = scenes;
  query.chars = chars;
  query.bible = bible;
  return query;
}

// limits stays unset only for an unknown tier without a tpm. A known tier without a tpm still
// carries limits, with an empty tpm inside.
TierLimits Known(KeyTier tier, std::optional<std::uint32_t> tpm) {
  TierLimits known;
  known.tier = tier;
  if (tier != KeyTier::kUnknown || tpm) {
    KeyLimits limits;
    limits.tpm = tpm;
    limits.checkedAt = 1;
    known.limits = limits;
  }
  return known;
}

TEST(DirectorPlanAnswer, WorkedAnswers) {
  struct Row {
    const char* name;
    DirectorPlanQuery query;
    TierLimits known;
    std::string want;
  };
  // Directing calls are the batches plus a tenth, rounded down: `paid` has 120 / 10 = 12 batches,
  // 13.2, so 13. The bible adds one call per range, and one more when there are several ranges.
  // `free with bible` has 132 directing calls and 8 ranges of up to 17 scenes, so 132 + 8 + 1 =
  // 141; `paid with bible` fits one range and adds just one.
  const Row rows[] = {
      {"paid", Query(120, 96000, false), Known(KeyTier::kPaid, 200000),
       R"({"tier":"paid","tpm":200000,"batch":10,"parallel":3,"calls":13,"countedTokens":106480})"},
      {"paid with bible", Query(120, 96000, true), Known(KeyTier::kPaid, 200000),
       R"({"tier":"paid","tpm":200000,"batch":10,"parallel":3,"calls":14,"countedTokens":136000})"},
      {"free with bible", Query(120, 96000, true), Known(KeyTier::kFree, 6000),
       R"({"tier":"free","tpm":6000,"batch":1,"parallel":1,"calls":141,"countedTokens":239692})"},
      {"unknown with bible", Query(120, 96000, true), Known(KeyTier::kUnknown, std::nullopt),
       R"({"tier":"unknown","tpm":null,"batch":5,"parallel":1,"calls":32,"countedTokens":155900})"},
      // One scene, perScene 80: 220 + (80 x 5 + 300) + 2600.
      {"no scenes no chars", Query(0, 0, false), Known(KeyTier::kUnknown, std::nullopt),
       R"({"tier":"unknown","tpm":null,"batch":5,"parallel":1,"calls":1,"countedTokens":3520})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WriteJsonCompact(director_plan_answer(row.query, row.known)), row.want);
  }
}

TEST(DirectorPlanAnswer, LargestQueriesSaturateWithoutBuildingScenes) {
  // The expected call count below multiplies from a 64-bit 11, because 11 x kU32Max would wrap in
  // 32 bits.
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  DirectorPlanQuery query = Query(kU32Max, kU64Max, true);
  const Json answer = director_plan_answer(query, Known(KeyTier::kFree, 6000));
  EXPECT_EQ(answer["batch"], 1);
  // Every scene of its own range: calls 1.1 x S plus S + 1 bible calls.
  EXPECT_EQ(answer["calls"], std::uint64_t{11} * kU32Max / 10 + kU32Max + 1);

  // perScene x batch passes 64 bits: the total stops at the largest count.
  query = Query(1, kU64Max, false);
  EXPECT_EQ(director_plan_answer(query, Known(KeyTier::kUnknown, std::nullopt))["countedTokens"],
            kU64Max);

  // With no text at all, the ceilings decide: even the largest tpm gives a paid key no more than
  // 10 scenes a batch.
  query = Query(kU32Max, 0, true);
  const Json empty = director_plan_answer(query, Known(KeyTier::kPaid, kU32Max));
  EXPECT_EQ(empty["batch"], 10);
  EXPECT_EQ(empty["parallel"], 3);
}

}  // namespace
}  // namespace rb
