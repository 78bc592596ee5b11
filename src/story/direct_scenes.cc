/*
 * Runs the scene director: splits the scenes into batches, asks the model for each and puts the
 * plans back by scene index. Without context, scenes go out in fixed runs of five. With context,
 * the scenes are first cut into segments; each is planned in batches that see the shots before and
 * the scenes after, then its unplanned scenes are asked once more. Segments run one after another,
 * handing their last shots on, or on pool workers that share a locked index and report through a
 * completion queue. A final failure ends the run, while other failures cost at most the plans of
 * the scenes concerned.
 */
#include "story/direct_scenes.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "core/pool.h"
#include "core/text.h"
#include "core/util.h"
#include "story/batch_planning.h"
#include "story/director_prompt.h"
#include "story/editor_notes.h"
#include "story/key_tier.h"

namespace rb {
namespace {

using Batch = std::pair<std::size_t, std::size_t>;  // first scene, count

// The batch holds pointers into request.scenes, so that vector must not be resized while the batch
// is in use.
DirectorBatch BatchOf(const DirectRequest& request, std::size_t start, std::size_t count) {
  DirectorBatch batch;
  for (std::size_t i = start; i < start + count; ++i) batch.emplace_back(i, &request.scenes[i]);
  return batch;
}

// plans[0] belongs to scene `first`, so scene 12 of a segment starting at 10 is read from
// plans[2]. The result points into `plans` and is empty when first equals end.
std::vector<std::pair<std::size_t, const ScenePlan*>> Indexed(const std::vector<ScenePlan>& plans,
                                                              std::size_t first, std::size_t end) {
  std::vector<std::pair<std::size_t, const ScenePlan*>> out;
  for (std::size_t i = first; i < end; ++i) out.emplace_back(i, &plans[i - first]);
  return out;
}

// A failing batch of two or more scenes: the second half, then the first, to
// the front, so the first half is asked next.
void Halve(std::deque<Batch>& queue, const Batch& batch) {
  // A lone scene is not queued again, which is what ends the halving. Five scenes from 10 become
  // (10, 2) and (12, 3).
  if (batch.second < 2) return;
  const std::size_t half = batch.second / 2;
  queue.emplace_front(batch.first + half, batch.second - half);
  queue.emplace_front(batch.first, half);
}

// Marked final so that callers unwind instead of halving a cancelled batch.
DirectorBatchError Stopped() { return DirectorBatchError{"cancelled", true}; }

Json Answer(const std::vector<ScenePlan>& results, const DirectorStats& stats) {
  Json scenes = Json::array();
  for (const ScenePlan& plan : results) scenes.push_back(ScenePlanJson(plan));
  return Json{{"scenes", std::move(scenes)}, {"stats", stats.ToJson()}};
}

// Moves the plans into the segment's own range of `results`, which must already have a slot for
// every scene. Because segments do not overlap, the order in which they are added does not matter.
// Only the tally and the retry count are summed; tier, batch and parallel describe the whole run
// and are set by direct_scenes.
void AddSegment(const DirectorSegment& segment, SegmentOutput& output,
                std::vector<ScenePlan>& results, DirectorStats& stats) {
  for (std::size_t i = 0; i < output.plans.size(); ++i) {
    results[segment.first + i] = std::move(output.plans[i]);
  }
  stats.tally.Add(output.stats.tally);
  stats.retried += output.stats.retried;
}

// A rough token cost for one scene: its text, a fixed 20, and 2 more per word. Thirty words add 20
// + 60 = 80 to the text's own estimate.
std::uint64_t Estimate(const DirectSceneInput& scene) {
  return token_estimate(scene.narration.size()) + 20 + 2 * split_words(scene.narration).size();
}

// What the workers of one run share.
struct RunShared {
  std::mutex mu;
  std::condition_variable done_cv;
  // Guarded by mu, as is `ended`; it only grows, so each segment goes to one worker.
  std::size_t next_segment = 0;
  struct Ended {
    std::vector<std::pair<std::size_t, SegmentOutput>> outputs;
    std::optional<std::string> failure;
  };
  std::deque<Ended> ended;
};

// Takes segments until none are left, one fails or the run is stopped. Every path through the
// loop, exceptions included, ends with one entry in `ended`; RunParallel counts on that and would
// wait forever for a worker that left without one.
void RunWorker(ChatClient& client, const DirectRequest& request, const BibleIds& ids,
               const std::vector<DirectorSegment>& segments, std::uint32_t batch,
               const CancelToken& stop, RunShared& shared) {
  RunShared::Ended result;
  try {
    for (;;) {
      if (stop.IsCancelled()) break;
      std::size_t index = 0;
      {
        std::lock_guard lock(shared.mu);
        if (shared.next_segment == segments.size()) break;
        index = shared.next_segment++;
      }
      // Only the first segment can know what came before it. The segment before any other may
      // still be in another worker's hands, so those start with no earlier shots.
      std::vector<std::string> continuity = index == 0 ? request.before : std::vector<std::string>();
      auto output = plan_segment(client, request, ids, segments[index], batch,
                                 std::move(continuity), stop);
      if (!output) {
        result.outputs.clear();
        result.failure = output.error().message;
        break;
      }
      result.outputs.emplace_back(index, std::move(*output));
    }
  } catch (...) {
    // An exception must not leave the pool task, so it becomes a failure like any other. Outputs
    // gathered so far are dropped, since a failed run returns no plans.
    result.outputs.clear();
    result.failure = "the director stopped unexpectedly: " +
                     DescribeJobFault(std::current_exception());
  }
  std::lock_guard lock(shared.mu);
  shared.ended.push_back(std::move(result));
  shared.done_cv.notify_all();
}

Result<void> RunParallel(ChatClient& client, const DirectRequest& request, const BibleIds& ids,
                         const std::vector<DirectorSegment>& segments, std::uint32_t batch,
                         std::uint32_t parallel, std::vector<ScenePlan>& results,
                         DirectorStats& stats) {
  // Shared ownership matters at the very end: the last worker may still be notifying or unlocking
  // when the caller has taken its entry and returned, and the mutex must outlive that.
  auto shared = std::make_shared<RunShared>();
  const CancelToken stop;
  for (std::uint32_t w = 0; w < parallel; ++w) {
    ElasticPool::Tasks().Submit([&client, &request, &ids, &segments, batch, stop, shared] {
      RunWorker(client, request, ids, segments, batch, stop, *shared);
    });
  }
  // Results are taken as workers end, in any order; the first failure stops
  // the others at once, and the answer waits until every worker has ended
  // (they hold references into this frame).
  std::optional<std::string> failure;
  for (std::uint32_t taken = 0; taken < parallel; ++taken) {
    RunShared::Ended ended;
    {
      std::unique_lock lock(shared->mu);
      // The predicate covers a worker that ended before this wait began, as well as spurious
      // wake-ups.
      shared->done_cv.wait(lock, [&shared] { return !shared->ended.empty(); });
      ended = std::move(shared->ended.front());
      shared->ended.pop_front();
    }
    if (ended.failure) {
      // Only the first failure is kept. Workers stopped by the cancel below report "cancelled"
      // later, and that must not replace the real cause.
      if (!failure) {
        failure = std::move(ended.failure);
        stop.Cancel();
      }
      continue;
    }
    for (auto& [index, output] : ended.outputs) AddSegment(segments[index], output, results, stats);
  }
  if (failure) return Fail(*failure);
  return Ok();
}

}  // namespace

// Accepts the cards only if they cover every scene once and in order. With 10 scenes, 0-3 and 4-9
// give two segments; 0-3 and 5-9 leave a gap and give one segment for the whole run. With no
// scenes the single segment still reads 0 to 0, so callers must handle an empty run beforehand.
std::vector<DirectorSegment> director_segments(const std::vector<SequenceCard>& cards,
                                               std::size_t scenes) {
  const std::vector<DirectorSegment> single = {{std::nullopt, 0, scenes == 0 ? 0 : scenes - 1}};
  if (cards.empty()) return single;
  std::uint64_t expected = 0;
  std::vector<DirectorSegment> out;
  for (const SequenceCard& card : cards) {
    // Catches gaps, overlaps, reversed ranges and ends past the last scene. The last check also
    // keeps card.to + 1 from overflowing.
    if (card.from != expected || card.to < card.from || card.to >= scenes) return single;
    expected = card.to + 1;
    DirectorSegment segment;
    const std::string_view text = TrimWhiteSpace(card.card);
    // A blank card still bounds a segment, which then simply carries no card text.
    if (!text.empty()) segment.card = std::string(text);
    segment.first = static_cast<std::size_t>(card.from);
    segment.last = static_cast<std::size_t>(card.to);
    out.push_back(std::move(segment));
  }
  // The cards were in order but stopped short of the last scene.
  if (expected != scenes) return single;
  return out;
}

std::expected<SegmentOutput, DirectorBatchError> plan_segment(
    ChatClient& client, const DirectRequest& request, const BibleIds& ids,
    const DirectorSegment& segment, std::uint32_t batch, std::vector<std::string> continuity,
    const CancelToken& stop) {
  // A batch of 0 would keep the loop below from advancing.
  const std::size_t size = std::max<std::uint32_t>(batch, 1);
  const std::size_t first = segment.first;
  const std::size_t end = segment.last + 1;
  SegmentOutput out;
  out.plans.resize(end - first);
  // Kept because `continuity` is overwritten as batches succeed, and the retry pass may need the
  // starting value.
  const std::vector<std::string> initial = continuity;

  std::deque<Batch> queue;
  for (std::size_t start = first; start < end; start += size) {
    queue.emplace_back(start, std::min(size, end - start));
  }
  while (!queue.empty()) {
    const Batch at = queue.front();
    queue.pop_front();
    if (stop.IsCancelled()) return std::unexpected(Stopped());
    // The upcoming scenes come from the whole request, so the last batch of a segment sees into
    // the next one.
    BatchContext context{segment.card, continuity,
                         scenes_coming_next(request.scenes, at.first + at.second, 2)};
    auto plans = director_batch_prompt(client, request, BatchOf(request, at.first, at.second), ids,
                                       context, out.stats, stop);
    if (!plans) {
      // A final failure discards the whole segment, including batches already planned.
      if (plans.error().final) return std::unexpected(std::move(plans).error());
      Halve(queue, at);
      continue;
    }
    // The reply may hold more or fewer plans than asked. Extra ones are cut, and missing ones
    // become default plans, so the copy below stays in range.
    plans->resize(at.second);
    std::vector<std::pair<std::size_t, const ScenePlan*>> indexed;
    for (std::size_t i = 0; i < at.second; ++i) indexed.emplace_back(at.first + i, &(*plans)[i]);
    // Must run before the plans are moved out, since `indexed` points at them. A batch without
    // shots leaves the earlier continuity in place.
    std::vector<std::string> lines = shots_on_screen_before(indexed);
    if (!lines.empty()) continuity = std::move(lines);
    for (std::size_t i = 0; i < at.second; ++i) out.plans[at.first - first + i] = std::move((*plans)[i]);
  }

  std::vector<std::size_t> missing;
  for (std::size_t i = first; i < end; ++i) {
    if (!out.plans[i - first].Planned()) missing.push_back(i);
  }
  // Asks again for the unplanned scenes, which need not be neighbours: seven of them at size 5 go
  // out as 5 and then 2. Batches are not halved here, and a failure that is not final leaves its
  // scenes as they were.
  for (std::size_t taken = 0; taken < missing.size();) {
    const std::size_t count = std::min(size, missing.size() - taken);
    const std::vector<std::size_t> group(missing.begin() + static_cast<std::ptrdiff_t>(taken),
                                         missing.begin() + static_cast<std::ptrdiff_t>(taken + count));
    taken += count;
    // Counts scenes asked again, whether or not the retry succeeds.
    out.stats.retried += static_cast<std::uint32_t>(count);
    if (stop.IsCancelled()) return std::unexpected(Stopped());
    // Rebuilt from the stored plans rather than from `continuity`, which by now describes the
    // segment's end. It includes scenes repaired by earlier groups.
    std::vector<std::string> before = shots_on_screen_before(Indexed(out.plans, first, group.front()));
    if (before.empty()) before = initial;
    DirectorBatch scenes;
    for (const std::size_t i : group) scenes.emplace_back(i, &request.scenes[i]);
    BatchContext context{segment.card, std::move(before),
                         scenes_coming_next(request.scenes, group.back() + 1, 2)};
    auto plans = director_batch_prompt(client, request, scenes, ids, context, out.stats, stop);
    if (!plans) {
      if (plans.error().final) return std::unexpected(std::move(plans).error());
      continue;
    }
    // Matches plans to scenes by position; a short reply leaves the remaining scenes unplanned.
    for (std::size_t i = 0; i < group.size() && i < plans->size(); ++i) {
      out.plans[group[i] - first] = std::move((*plans)[i]);
    }
  }
  // Taken after the retry pass, so repaired scenes count in what the next segment continues from.
  out.continuity = shots_on_screen_before(Indexed(out.plans, first, end));
  return out;
}

std::expected<void, DirectorBatchError> plan_plain(ChatClient& client,
                                                   const DirectRequest& request,
                                                   const BibleIds& ids,
                                                   std::vector<ScenePlan>& results,
                                                   DirectorStats& stats, const CancelToken& stop) {
  std::deque<Batch> queue;
  const std::size_t n = request.scenes.size();
  // Twelve scenes give runs of 5, 5 and 2.
  for (std::size_t start = 0; start < n; start += 5) queue.emplace_back(start, std::min<std::size_t>(5, n - start));
  while (!queue.empty()) {
    const Batch at = queue.front();
    queue.pop_front();
    if (stop.IsCancelled()) return std::unexpected(Stopped());
    auto plans = director_batch_prompt(client, request, BatchOf(request, at.first, at.second), ids,
                                       BatchContext{}, stats, stop);
    if (!plans) {
      if (plans.error().final) return std::unexpected(std::move(plans).error());
      Halve(queue, at);
      continue;
    }
    plans->resize(at.second);
    // `results` must already hold one slot per scene. A lone scene that failed keeps its default
    // plan.
    for (std::size_t i = 0; i < at.second; ++i) results[at.first + i] = std::move((*plans)[i]);
  }
  return {};
}

Result<Json> direct_scenes(const AppContext& app, ChatClient& client, KeyLimitsTable& limits,
                           DirectRequest request) {
  // Answered before the palette and provider checks, so an empty request succeeds whatever else it
  // holds. It also guarantees a nonzero n for the division below.
  if (request.scenes.empty()) {
    DirectorStats stats;
    return Answer({}, stats);
  }
  if (request.palette.empty()) return Fail("The director has no footage types to choose from.");
  std::vector<std::optional<std::string>> lines = editor_lines(request.scenes, request.palette);
  // Replaced only after all the lines have been computed, and before any prompt is built, since
  // the prompt prints `note` as the editor line.
  for (std::size_t i = 0; i < request.scenes.size(); ++i) request.scenes[i].note = std::move(lines[i]);
  const BibleIds ids = bible_cast_and_places(request.bible);
  // A provider or key that cannot work fails the run before any call, rather
  // than failing every batch down to single scenes.
  TRY(resolve_chat_endpoint(app, request.provider));

  const std::size_t n = request.scenes.size();
  std::vector<ScenePlan> results(n);
  const CancelToken never = CancelToken::Never();
  if (!request.context) {
    DirectorStats stats;
    stats.batch = 5;
    stats.parallel = 1;
    if (auto planned = plan_plain(client, request, ids, results, stats, never); !planned) {
      return Fail(planned.error().message);
    }
    // In this mode the tier is only reported; batch size and parallelism are fixed.
    stats.tier = key_tier_text(director_tier(app, limits, request.provider, request.model).tier);
    return Answer(results, stats);
  }

  const TierLimits known = director_tier(app, limits, request.provider, request.model);
  const std::optional<std::uint32_t> tpm = known.limits ? known.limits->tpm : std::nullopt;
  const std::uint64_t system_bytes =
      director_system_prompt(request, ids.location_ids.size(), ids.character_ids.size()).size();
  const std::uint64_t system_tokens = token_estimate(system_bytes) + 250;
  std::uint64_t sum = 0;
  for (const DirectSceneInput& scene : request.scenes) sum += Estimate(scene);
  // The mean estimate plus 60: four scenes totalling 400 give 160. The system prompt gets a
  // similar margin of 250 above.
  const std::uint64_t per_scene = sum / n + 60;
  const auto clamp32 = [](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
  };
  const std::uint32_t batch = director_batch_size(known.tier, tpm, clamp32(system_tokens),
                                                  clamp32(per_scene), reasoning_allowance(request.model));
  const std::vector<DirectorSegment> segments = director_segments(request.sequences, n);
  // A paid key gets up to three workers but never more than there are segments, so two segments
  // give 2 and an untiled run gives 1.
  const std::uint32_t parallel = static_cast<std::uint32_t>(
      std::min<std::size_t>(known.tier == KeyTier::kPaid ? 3 : 1, segments.size()));

  DirectorStats stats;
  stats.tier = std::string(key_tier_text(known.tier));
  stats.batch = batch;
  stats.parallel = parallel;
  if (parallel >= 2) {
    TRY(RunParallel(client, request, ids, segments, batch, parallel, results, stats));
    return Answer(results, stats);
  }
  std::vector<std::string> continuity = request.before;
  for (const DirectorSegment& segment : segments) {
    // The moved-from continuity is refilled from the output before the next round uses it.
    auto output = plan_segment(client, request, ids, segment, batch, std::move(continuity), never);
    if (!output) return Fail(output.error().message);
    continuity = output->continuity;
    AddSegment(segment, *output, results, stats);
  }
  return Answer(results, stats);
}

}  // namespace rb
