// One batch of the scene director: the user message (where the batch stands,
// what was on screen just before, what comes next, each scene's length, shot
// count, editor line and numbered words, and the exact reply schema), the
// call with its attempts, and the reading of the reply into plans. Also the
// context lines the segment planner carries between batches.
// Thread-safe: a batch touches only its own messages and the tally it is
// handed.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel_token.h"
#include "core/json.h"
#include "llm/attempts.h"
#include "llm/chat.h"
#include "llm/prompt_blocks.h"
#include "story/direct_request.h"
#include "story/director_reply.h"

namespace rb {

// The statistics of a direction run or of one segment.
struct DirectorStats {
  std::string tier;  // "free", "paid", "unknown", or "" for no scenes
  ChatTally tally;   // calls and token usage
  std::uint32_t batch = 0;
  std::uint32_t parallel = 0;
  std::uint32_t retried = 0;

  // {"calls","usage","batch","parallel","retried","tier"}.
  Json ToJson() const;
};

struct BatchContext {
  std::optional<std::string> where;  // the segment's title card
  std::vector<std::string> before;   // shots on screen just before
  std::vector<std::string> after;    // the scenes coming next
};

struct DirectorBatchError {
  std::string message;
  // The run must end: no credit, the rate-limit retries given up, the
  // service unreachable, or the run stopped.
  bool final = false;
};

// (scene index, scene) pairs; indexes need not be consecutive.
using DirectorBatch = std::vector<std::pair<std::size_t, const DirectSceneInput*>>;

// The user message of one batch.
std::string director_user_message(const DirectRequest& request, const DirectorBatch& batch,
                                  const BibleIds& ids, const BatchContext& context);

// One call of up to three attempts: temperature 0.8 then 0.4, a token limit of
// 700 per scene + 512 (at most 16,000). Answers the reply's plans in reply
// order, however many; or the failure. Every call and reply counts in `stats`.
std::expected<std::vector<ScenePlan>, DirectorBatchError> director_batch_prompt(
    ChatClient& client, const DirectRequest& request, const DirectorBatch& batch,
    const BibleIds& ids, const BatchContext& context, DirectorStats& stats,
    const CancelToken& stop);

// "- scene {n} [{footage}{ @loc}] {first 20 words of the visual}".
std::string shot_context_line(std::size_t scene_index, const PlannedShot& shot);
// The context lines of every shot of the plans in order, the last three.
std::vector<std::string> shots_on_screen_before(
    const std::vector<std::pair<std::size_t, const ScenePlan*>>& plans);
// "{n}. {first 40 words}{ ...}" for scenes skip .. skip + take - 1.
std::vector<std::string> scenes_coming_next(const std::vector<DirectSceneInput>& scenes,
                                            std::size_t skip, std::size_t take);

}  // namespace rb
