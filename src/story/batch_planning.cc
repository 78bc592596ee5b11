/*
 * Turns token estimates into batch sizes, scene ranges and a run estimate. pack_scene_batches
 * walks the real scene lengths, while count_equal_scene_batches reaches the same count by division
 * for equal scenes, so both draw on WholeJobFits, PackBudget and PackOverhead. director_plan looks
 * up the key's tier and limits, probing if asked, and hands them to director_plan_answer, which
 * does the arithmetic without touching the key table.
 */
#include "story/batch_planning.h"

#include <algorithm>
#include <limits>

#include "core/number_text.h"
#include "llm/chat.h"

namespace rb {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint64_t Add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kU64Max : out;
}
std::uint64_t Mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kU64Max : out;
}
// Testing the remainder avoids the overflow that a + b - 1 could hit near the 64-bit limit; b must
// not be zero.
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

double BudgetShare(KeyTier tier) { return tier == KeyTier::kPaid ? 0.8 : 0.95; }

// The part reply's own allowance, as the story bible asks for it.
std::uint64_t PartReplyTokens(std::uint64_t scenes, bool with_characters) {
  return std::min<std::uint64_t>(Add(Add(Mul(16, scenes), with_characters ? 400 : 0), 900), 16000);
}

// Whether the whole job fits one request: 80 % of a paid key's tokens per
// minute must cover the part reply's allowance, the reasoning allowance, a
// further 900 and the scenes' sum of (t(i) + 6). Any other key, or a paid key
// without a known limit, is always packed into parts.
bool WholeJobFits(KeyTier tier, std::optional<std::uint32_t> tpm, std::uint64_t scenes,
                  std::uint64_t scene_sum, std::uint32_t reasoning, bool with_characters) {
  // 100 scenes of 80 bytes, without characters or reasoning, need 2500 + 900 + 100 * 26 = 6000
  // tokens: a tpm of 10000 passes with 8000, one of 7000 fails with 5600.
  if (tier != KeyTier::kPaid || !tpm) return false;
  const std::uint64_t total =
      Add(Add(Add(PartReplyTokens(scenes, with_characters), reasoning), 900), scene_sum);
  return static_cast<double>(*tpm) * 0.8 >= static_cast<double>(total);
}

// Without a known limit the budget is 6400 on a paid key and 7600 on any other. A limit on a key
// that is not paid is capped at 30000 first, so its budget tops out at 28500.
std::uint64_t PackBudget(KeyTier tier, std::optional<std::uint32_t> tpm) {
  double base = 8000;
  if (tpm) base = tier == KeyTier::kPaid ? *tpm : std::min<std::uint32_t>(*tpm, 30000);
  const double budget = std::clamp(base * BudgetShare(tier), 0.0, static_cast<double>(kU32Max));
  return static_cast<std::uint32_t>(budget);
}

// The 1800 equals the two 900s counted for the whole job, and 2200 adds the same 400 for
// characters, so these figures have to move together.
std::uint64_t PackOverhead(std::uint32_t reasoning, bool with_characters) {
  return static_cast<std::uint64_t>(reasoning) + (with_characters ? 2200 : 1800);
}

}  // namespace

std::uint64_t token_estimate(std::uint64_t bytes) { return CeilDiv(bytes, 4); }

std::uint32_t reasoning_allowance(std::string_view model) {
  return is_reasoning_model(model) ? 1024 : 0;
}

std::uint32_t director_batch_size(KeyTier tier, std::optional<std::uint32_t> tpm,
                                  std::uint32_t system_tokens, std::uint32_t per_scene_tokens,
                                  std::uint32_t reasoning_allowance) {
  if (!tpm) return 5;
  // Signed arithmetic matters: a small limit can leave the budget below the fixed cost, and the
  // clamp then lifts the negative n to the minimum instead of it wrapping to a huge count.
  const auto budget = static_cast<std::int64_t>(static_cast<double>(*tpm) * BudgetShare(tier));
  const std::int64_t fixed =
      static_cast<std::int64_t>(system_tokens) + static_cast<std::int64_t>(reasoning_allowance);
  const std::int64_t n =
      (budget - fixed - 512) / (static_cast<std::int64_t>(per_scene_tokens) + 700);
  if (tier == KeyTier::kPaid) return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 3, 10));
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 1, 5));
}

std::vector<SceneRange> pack_scene_batches(std::span<const std::uint64_t> scene_bytes,
                                           KeyTier tier, std::optional<std::uint32_t> tpm,
                                           std::string_view model, bool with_characters) {
  const std::size_t n = scene_bytes.size();
  if (n == 0) return {};
  const std::uint32_t r = reasoning_allowance(model);
  std::uint64_t scene_sum = 0;
  for (const std::uint64_t bytes : scene_bytes) scene_sum = Add(scene_sum, Add(token_estimate(bytes), 6));
  if (WholeJobFits(tier, tpm, n, scene_sum, r, with_characters)) return {{0, n}};

  const std::uint64_t budget = PackBudget(tier, tpm);
  const std::uint64_t overhead = PackOverhead(r, with_characters);
  std::vector<SceneRange> ranges;
  std::size_t start = 0;
  std::uint64_t running = overhead;
  for (std::size_t i = 0; i < n; ++i) {
    // 22 per scene is the 6 of the whole-job sum plus the 16 that PartReplyTokens grants each
    // scene.
    const std::uint64_t cost = Add(token_estimate(scene_bytes[i]), 22);
    running = Add(running, cost);
    // The i > start test keeps ranges from being empty and lets a scene that alone exceeds the
    // budget stand as its own range. The scene that overflows opens the next range, so its cost is
    // charged there on top of a fresh overhead.
    if (i > start && running > budget) {
      ranges.emplace_back(start, i);
      start = i;
      running = Add(overhead, cost);
    }
  }
  ranges.emplace_back(start, n);
  return ranges;
}

std::uint64_t count_equal_scene_batches(std::uint64_t scenes, std::uint64_t bytes, KeyTier tier,
                                        std::optional<std::uint32_t> tpm, std::string_view model,
                                        bool with_characters) {
  if (scenes == 0) return 0;
  const std::uint32_t r = reasoning_allowance(model);
  const std::uint64_t cost = Add(token_estimate(bytes), 6);
  // The product saturates to the same total as the sum in pack_scene_batches; if the two tests
  // differ, the counts drift apart.
  if (WholeJobFits(tier, tpm, scenes, Mul(scenes, cost), r, with_characters)) return 1;
  // Every range starts from the same running total, so all but the last hold
  // the same number of scenes: as many as fit under the budget, at least one.
  const std::uint64_t budget = PackBudget(tier, tpm);
  const std::uint64_t overhead = PackOverhead(r, with_characters);
  const std::uint64_t step = Add(token_estimate(bytes), 22);
  // With budget 7600, overhead 1800 and 400-byte scenes, step is 122 and 5800 / 122 gives 47
  // scenes per range. The comparison guards the unsigned subtraction, and step is at least 22, so
  // the division is defined.
  const std::uint64_t per_range = budget > overhead ? std::max<std::uint64_t>((budget - overhead) / step, 1) : 1;
  return CeilDiv(scenes, per_range);
}

const RecordSpec<DirectorPlanQuery>& DirectorPlanQuery::Spec() {
  static const RecordSpec<DirectorPlanQuery> spec("DirectorPlanQuery", {
      Required("provider", &DirectorPlanQuery::provider),
      Required("model", &DirectorPlanQuery::model),
      Required("scenes", &DirectorPlanQuery::scenes),
      Required("chars", &DirectorPlanQuery::chars),
      Required("bible", &DirectorPlanQuery::bible),
      Defaulted("probe", &DirectorPlanQuery::probe, false),
  });
  return spec;
}

Json director_plan_answer(const DirectorPlanQuery& query, const TierLimits& known) {
  const std::optional<std::uint32_t> tpm = known.limits ? known.limits->tpm : std::nullopt;
  // Zero scenes are planned as one, which keeps the divisions below defined.
  const std::uint64_t scenes = std::max<std::uint64_t>(query.scenes, 1);
  const std::uint64_t avg = query.chars / scenes;
  const std::uint32_t r = reasoning_allowance(query.model);
  const std::uint64_t system_tokens = query.bible ? 3500 : 2600;
  const std::uint64_t per_scene = Add(Add(CeilDiv(avg, 4), Mul(2, avg / 6)), 80);
  const std::uint32_t batch =
      director_batch_size(known.tier, tpm, static_cast<std::uint32_t>(system_tokens),
                          static_cast<std::uint32_t>(std::min<std::uint64_t>(per_scene, kU32Max)), r);

  // A tenth is added and rounded down: 100 scenes in batches of 5 give 20 calls, counted as 22,
  // while fewer than ten gain nothing.
  std::uint64_t calls = Mul(11, CeilDiv(scenes, batch)) / 10;
  std::uint64_t counted = Mul(220, scenes);
  // Each call is charged for a full batch, even if the last holds fewer scenes.
  counted = Add(counted, Mul(Add(Mul(per_scene, batch), 300), calls));
  counted = Add(counted, Mul(CeilDiv(calls, 8), system_tokens));
  counted = Add(counted, Mul(r, calls) / 3);
  if (query.bible) {
    const std::uint64_t parts =
        count_equal_scene_batches(scenes, avg, known.tier, tpm, query.model, false);
    // Two or more parts cost one further call to merge them, so 3 parts make 4 calls; a single
    // part needs no merge.
    const std::uint64_t bible_calls = parts >= 2 ? parts + 1 : 1;
    calls = Add(calls, bible_calls);
    counted = Add(counted, query.chars / 4);
    counted = Add(counted, Mul(16, scenes));
    counted = Add(counted, Mul(1800, bible_calls));
  }
  const std::uint32_t parallel = known.tier == KeyTier::kPaid ? 3 : 1;
  return Json{{"tier", key_tier_text(known.tier)},
              {"tpm", tpm ? Json(static_cast<std::uint64_t>(*tpm)) : Json(nullptr)},
              {"batch", batch},
              {"parallel", parallel},
              {"calls", calls},
              {"countedTokens", counted}};
}

Json director_plan(const AppContext& app, KeyLimitsTable& table, const DirectorPlanQuery& query,
                   const CancelToken& stop) {
  TierLimits known = director_tier(app, table, query.provider, query.model);
  if (!known.limits && query.probe && probe_model(query.provider)) {
    if (probe_key_limits(app, table, query.provider, query.model, stop)) {
      // The probe's result serves just as a success flag, so tier and limits are read again; after
      // a failed probe the first lookup stands.
      known = director_tier(app, table, query.provider, query.model);
    }
  }
  return director_plan_answer(query, known);
}

}  // namespace rb
