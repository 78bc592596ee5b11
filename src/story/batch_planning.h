// How much language-model work one call of a planner may carry: scenes per
// director call from the key's tier and tokens-per-minute limit, consecutive
// scene ranges under a per-minute token budget for the story bible, and the
// run estimate shown before a direction starts.
//
// Token estimates count a text of L bytes as ceil(L / 4) tokens. Every sum and
// product here is taken in 64 bits and saturates rather than wraps, so any
// input answers within the limits stated. Thread-safe: stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record_reader.h"
#include "story/key_tier.h"

namespace rb {

// Scene indexes, end exclusive; never empty.
using SceneRange = std::pair<std::size_t, std::size_t>;

// ceil(bytes / 4).
std::uint64_t token_estimate(std::uint64_t bytes);
// 1024 for a reasoning model, else 0.
std::uint32_t reasoning_allowance(std::string_view model);

// Scenes per director call: 5 without a tpm; else 3..10 on a paid key and
// 1..5 on any other.
std::uint32_t director_batch_size(KeyTier tier, std::optional<std::uint32_t> tpm,
                                  std::uint32_t system_tokens, std::uint32_t per_scene_tokens,
                                  std::uint32_t reasoning_allowance);

// Consecutive ranges covering every scene in order, cut where the running
// estimate passes the budget; a single range when a paid key's 80 % covers
// the whole job. Only the scenes' byte lengths are looked at.
std::vector<SceneRange> pack_scene_batches(std::span<const std::uint64_t> scene_bytes,
                                           KeyTier tier, std::optional<std::uint32_t> tpm,
                                           std::string_view model, bool with_characters);

// The number of ranges pack_scene_batches gives for `scenes` scenes of
// `bytes` bytes each, without building them (a narration may claim four
// billion scenes).
std::uint64_t count_equal_scene_batches(std::uint64_t scenes, std::uint64_t bytes, KeyTier tier,
                                        std::optional<std::uint32_t> tpm, std::string_view model,
                                        bool with_characters);

// The query of llm_director_plan.
struct DirectorPlanQuery {
  std::string provider;
  std::string model;
  std::uint32_t scenes = 0;
  std::uint64_t chars = 0;
  bool bible = false;
  bool probe = false;
  static const RecordSpec<DirectorPlanQuery>& Spec();
};

// The plan estimate for `query` once its tier and limits are known:
// {"tier","tpm","batch","parallel","calls","countedTokens"}.
Json director_plan_answer(const DirectorPlanQuery& query, const TierLimits& known);

// llm_director_plan: looks the key up (probing it when asked and nothing is
// known; a failed probe leaves it unknown) and answers the estimate. Never
// fails.
Json director_plan(const AppContext& app, KeyLimitsTable& table, const DirectorPlanQuery& query,
                   const CancelToken& stop);

}  // namespace rb
