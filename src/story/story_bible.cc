/*
 * Has a chat model condense a narration's scenes into one JSON bible, then adds a graphics plan to
 * its scenes. story_bible packs the scenes into ranges suited to the key: a single range is read
 * in one call, several are read part by part and merged. Ranges refused as too large are split and
 * tried again. The requests go through bible_call and share one ChatTally, from which the answer
 * takes its call count and usage.
 */
#include "story/story_bible.h"

#include <algorithm>
#include <deque>

#include "core/text.h"
#include "llm/reply.h"
#include "story/key_tier.h"

namespace rb {
namespace {

constexpr std::string_view kOneSceneTooLong =
    "One scene is longer than this key can send in one request.";

// Output tokens for reading a range: 100 scenes with characters get 1600 + 400 + 900 = 2900. The
// sum is made in 64 bits and capped at 16000 before it is narrowed.
std::uint32_t PartLimit(std::size_t scenes, bool characters) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(
      16 * static_cast<std::uint64_t>(scenes) + (characters ? 400 : 0) + 900, 16000));
}

// Grows by 480 a part but stays between 2000 and 16000: three parts come to 1952 and are raised to
// 2000, four get 2432.
std::uint32_t MergeLimit(std::size_t parts) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(
      std::max<std::uint64_t>(480 * static_cast<std::uint64_t>(parts) + 512, 2000), 16000));
}

// A full batch of 60 scenes gets 720 + 300 = 1020, well under the cap.
std::uint32_t PlanLimit(std::size_t scenes) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(12 * static_cast<std::uint64_t>(scenes) + 300, 4000));
}

std::vector<std::uint64_t> Lengths(const std::vector<std::string>& scenes) {
  std::vector<std::uint64_t> out;
  out.reserve(scenes.size());
  // Lengths are bytes, not characters, so accented or non-Latin text counts for more than its
  // letters.
  for (const std::string& scene : scenes) out.push_back(scene.size());
  return out;
}

// Pushes the later half first so that the earlier one ends up in front: {0, 5} becomes {0, 2} and
// then {2, 5}. The range needs two scenes or more; with one, the second half would equal the input
// and the queue would never empty.
void Halve(std::deque<SceneRange>& queue, const SceneRange& range) {
  const std::size_t mid = range.first + (range.second - range.first) / 2;
  queue.emplace_front(mid, range.second);
  queue.emplace_front(range.first, mid);
}

}  // namespace

bool merge_failure_ends_command(std::string_view sentence) {
  // A case-sensitive search in the failure's wording, so rewording the rate limit message changes
  // which merge failures end the command.
  return sentence.find("rate") != std::string_view::npos;
}

// Makes one logical request, which may take several attempts, and gives back a JSON object or an
// error that tells the caller what to do next: split the range (too_large) or stop calling
// (ends_run).
std::expected<Json, BibleCallError> bible_call(ChatClient& client, std::string_view system,
                                               std::string user, std::uint32_t max_tokens,
                                               const BibleRequest& request, ChatTally& tally) {
  WritingCall call;
  call.provider = request.provider;
  call.model = request.model;
  call.system = std::string(system);
  call.user = std::move(user);
  call.first_temperature = 0.4F;
  call.later_temperature = 0.2F;
  call.max_tokens = max_tokens;
  // Too large ends the attempts at once, because story_bible answers it with smaller ranges
  // instead of the same request again.
  const AttemptRules rules{.stop_on_too_large = true, .stop_on_unreachable = true,
                           .stop_on_cut_off = true};
  const std::function<std::optional<Json>(std::string_view)> read =
      [](std::string_view text) -> std::optional<Json> {
    Result<Json> value = ParseJson(extract_json_object(text));
    // An array or a bare value counts as unreadable, since the callers look fields up by name.
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
  };
  auto outcome = RunChatAttempts<Json>(client, call, rules, &tally, read);
  if (!outcome) {
    const ChatError& error = outcome.error();
    return std::unexpected(BibleCallError{error.too_large, error.message,
                                          error.final || error.unreachable});
  }
  // The call can succeed while the inner optional is empty: the model answered, but no object
  // could be read from it.
  if (*outcome) return std::move(**outcome);
  return std::unexpected(
      BibleCallError{false, "The story bible could not be read from the model's answer.", false});
}

Result<Json> story_bible(const AppContext& app, ChatClient& client, KeyLimitsTable& limits,
                         const BibleRequest& request) {
  // Also true for an empty list, so a request without scenes stops here.
  if (std::all_of(request.scenes.begin(), request.scenes.end(),
                  [](const std::string& scene) { return TrimWhiteSpace(scene).empty(); })) {
    return Fail("There is no narration to read.");
  }
  // A provider or key that cannot work fails before any call.
  TRY(resolve_chat_endpoint(app, request.provider));
  const TierLimits known = director_tier(app, limits, request.provider, request.model);
  const std::optional<std::uint32_t> tpm = known.limits ? known.limits->tpm : std::nullopt;
  const std::vector<std::uint64_t> lengths = Lengths(request.scenes);
  std::vector<SceneRange> ranges =
      pack_scene_batches(lengths, known.tier, tpm, request.model, request.characters);
  ChatTally tally;

  Json bible;
  bool chunked = false;
  bool read_whole = false;
  if (ranges.size() == 1) {
    auto whole = bible_call(client, BIBLE_SYSTEM_PROMPT,
                            bible_part_prompt(request, ranges[0], true),
                            PartLimit(request.scenes.size(), request.characters), request, tally);
    if (whole) {
      bible = std::move(*whole);
      read_whole = true;
    } else if (!whole.error().too_large) {
      return Fail(whole.error().message);
    } else {
      // The refusal outweighs what the table says of the key, so the scenes are packed again as
      // for a free key of 8000 tokens a minute.
      ranges = pack_scene_batches(lengths, KeyTier::kFree, 8000, request.model, request.characters);
      if (ranges.size() == 1) {
        if (ranges[0].second - ranges[0].first <= 1) return Fail(std::string(kOneSceneTooLong));
        // Packing again still gave one range, which would repeat the refused request, so it is cut
        // in half by hand.
        const SceneRange range = ranges[0];
        const std::size_t mid = range.first + (range.second - range.first) / 2;
        ranges = {{range.first, mid}, {mid, range.second}};
      }
    }
  }

  if (!read_whole) {
    std::deque<SceneRange> queue(ranges.begin(), ranges.end());
    std::vector<PartBible> parts;
    while (!queue.empty()) {
      const SceneRange range = queue.front();
      queue.pop_front();
      auto part = bible_call(client, BIBLE_SYSTEM_PROMPT, bible_part_prompt(request, range, false),
                             PartLimit(range.second - range.first, request.characters), request,
                             tally);
      if (part) {
        parts.push_back({range, std::move(*part)});
        continue;
      }
      // A failure that smaller ranges cannot cure ends the command, and the parts already read are
      // discarded.
      if (!part.error().too_large) return Fail(part.error().message);
      if (range.second - range.first <= 1) return Fail(std::string(kOneSceneTooLong));
      Halve(queue, range);
    }
    std::stable_sort(parts.begin(), parts.end(), [](const PartBible& a, const PartBible& b) {
      return a.range.first < b.range.first;
    });
    // Stays empty when the merge fails for a reason other than the rate limit; the bible is then
    // assembled from the parts alone, with a null merge.
    std::optional<Json> merge;
    auto merged = bible_call(client, BIBLE_MERGE_SYSTEM_PROMPT, bible_merge_prompt(request, parts),
                             MergeLimit(parts.size()), request, tally);
    if (merged) {
      merge = std::move(*merged);
    } else if (!merged.error().too_large && merge_failure_ends_command(merged.error().message)) {
      return Fail(merged.error().message);
    }
    bible = assemble_bible(request, parts, merge ? &*merge : nullptr);
    chunked = true;
  }

  // The graphics plan never fails the command; a failure that later calls
  // cannot get past (no credit, spent rate limit, unreachable) ends the pass.
  const std::string logline =
      bible.contains("logline") && bible["logline"].is_string() ? bible["logline"].get<std::string>()
                                                                : std::string();
  const std::size_t total = request.scenes.size();
  std::vector<PlanItem> items;
  // 130 scenes make the batches 0 to 60, 60 to 120 and 120 to 130, the end being exclusive.
  for (std::size_t start = 0; start < total; start += 60) {
    const SceneRange batch{start, std::min<std::size_t>(start + 60, total)};
    auto reply = bible_call(client, BIBLE_GRAPHICS_SYSTEM_PROMPT,
                            bible_plan_prompt(logline, batch, request.scenes, total),
                            PlanLimit(batch.second - batch.first), request, tally);
    if (reply) {
      std::vector<PlanItem> found = read_plan_items(*reply, batch);
      items.insert(items.end(), found.begin(), found.end());
    } else if (reply.error().ends_run) {
      // Plans found in earlier batches are kept. Any other failure costs just its own batch, and
      // the loop goes on.
      break;
    }
  }
  add_plan_to_scenes(bible, items);

  return Json{{"bible", std::move(bible)},
              {"calls", tally.calls},
              {"chunked", chunked},
              {"usage", tally.UsageJson()}};
}

}  // namespace rb
