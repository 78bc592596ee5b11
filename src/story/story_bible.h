// llm_story_bible: reads the whole narration before any shot is planned and
// answers the story bible. A narration that fits the key's per-minute budget
// is read in one call; a longer one in parts of consecutive scenes (halved
// when a part is too large for the key), joined by one merge call. A last
// pass over batches of 60 scenes marks where graphics belong. Every call is
// made in turn in the command's task. Thread-safe: one run per call.
#pragma once

#include <string>
#include <string_view>

#include "core/command.h"
#include "core/error.h"
#include "core/json.h"
#include "llm/attempts.h"
#include "llm/chat.h"
#include "llm/key_limits.h"
#include "story/bible_prompts.h"

namespace rb {

struct BibleCallError {
  // Too large for the key, or the reply was cut off at its token limit.
  bool too_large = false;
  std::string message;
  // A final failure or an unreachable service: later calls cannot succeed.
  bool ends_run = false;
};

// One logical call: up to three attempts at 0.4 then 0.2; a JSON object
// answers. Too large (or cut off) at once; final or unreachable at once.
std::expected<Json, BibleCallError> bible_call(ChatClient& client, std::string_view system,
                                               std::string user, std::uint32_t max_tokens,
                                               const BibleRequest& request, ChatTally& tally);

// Whether a failed merge ends the command: its sentence holds "rate".
bool merge_failure_ends_command(std::string_view sentence);

Result<Json> story_bible(const AppContext& app, ChatClient& client, KeyLimitsTable& limits,
                         const BibleRequest& request);

}  // namespace rb
