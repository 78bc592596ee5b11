// The scene director's run: editor lines, the choice between plain and
// context mode, the batch size from the key's tier and the prompt estimates,
// the segments (title-card stretches that tile the scenes), the segment
// planner with its halving and retry pass, parallel workers on a paid key,
// and the answer: every scene's plan in scene order with the run's stats.
//
// Thread-safe: one run per call; in the parallel case the workers share only
// a mutex-guarded queue of segment indexes, a completion queue and the run's
// cancel token, and read the request.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "core/json.h"
#include "llm/chat.h"
#include "llm/key_limits.h"
#include "llm/prompt_blocks.h"
#include "story/direct_request.h"
#include "story/director_batch.h"
#include "story/director_reply.h"

namespace rb {

struct DirectorSegment {
  std::optional<std::string> card;
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
};

struct SegmentOutput {
  std::vector<ScenePlan> plans;  // one per scene of the segment
  std::vector<std::string> continuity;
  DirectorStats stats;
};

// The segments of `scenes` scenes: one per card when the cards tile the
// scenes exactly, else one without a card.
std::vector<DirectorSegment> director_segments(const std::vector<SequenceCard>& cards,
                                               std::size_t scenes);

// Plans one segment batch by batch: a failing batch is halved (the halves go
// to the front of the queue, first half first), a lone failing scene waits for
// the retry pass, and the last three shots carry over from batch to batch.
// Fails only on a final failure (or when `stop` fires).
std::expected<SegmentOutput, DirectorBatchError> plan_segment(
    ChatClient& client, const DirectRequest& request, const BibleIds& ids,
    const DirectorSegment& segment, std::uint32_t batch, std::vector<std::string> continuity,
    const CancelToken& stop);

// Plain mode: runs of 5 scenes, halving, no context and no retry pass.
std::expected<void, DirectorBatchError> plan_plain(ChatClient& client,
                                                   const DirectRequest& request,
                                                   const BibleIds& ids,
                                                   std::vector<ScenePlan>& results,
                                                   DirectorStats& stats, const CancelToken& stop);

// llm_direct_scenes over `request` (notes not yet replaced by editor lines).
Result<Json> direct_scenes(const AppContext& app, ChatClient& client, KeyLimitsTable& limits,
                           DirectRequest request);

}  // namespace rb
