// Runs the speech companion "tts-sidecar" and reads back its one-object
// answer. Every caller (narration, the voice lists) goes through
// run_tts_sidecar; the child's exit status is never consulted, the answer
// alone decides. Thread-safe: each call has its own child; the call blocks
// its thread until the child ends or the time limit passes, so callers run it
// on a task thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "core/json.h"

namespace rb {

// Standard output past this is no answer: the child is killed.
inline constexpr std::size_t kSidecarAnswerLimit = 16 * 1024 * 1024;
// Only the end of standard error is kept for the failure text.
inline constexpr std::size_t kSidecarStderrTail = 64 * 1024;
// The voice list's limit.
inline constexpr std::chrono::seconds kSidecarListLimit{60};

// The whole answer object when its `ok` is the literal true.
// Failure: "tts sidecar not found: {}", "tts sidecar failed to run: {}",
// "EdgeTTS did not answer within {} seconds. Check your internet connection
// and try again." (the child killed and a warning logged), "tts sidecar
// returned invalid output: {}. stderr: {}", the answer's `error` text, or
// "unknown sidecar error"; "cancelled" when `cancel` ended the child.
Result<Json> run_tts_sidecar(const AppContext& app, const std::vector<std::string>& args,
                             std::chrono::seconds limit, const CancelToken& cancel = CancelToken::Never());

// One run of the companion, with how it ended for the callers that act on
// it: `answer` as run_tts_sidecar gives it (a limit under a second is told
// as 0 seconds), and whether the companion stopped without an answer that
// can be read (it ended on a signal before answering, or printed something
// else) or was killed at the limit. A stopped run's failure tells the
// companion's standard error in its sentence; `stopped_detail` holds it as
// log detail ("tts sidecar stderr: …", empty when there was none) for a
// caller that answers with a sentence of its own.
struct SidecarRun {
  Result<Json> answer;
  bool stopped = false;
  bool timed_out = false;
  std::string stopped_detail{};
};
SidecarRun RunSidecar(const AppContext& app, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit, const CancelToken& cancel = CancelToken::Never());

// 90 s plus 30 s for every whole thousand characters (Unicode scalars, not
// bytes) of the text, at most 900 s.
std::chrono::seconds sidecar_time_limit(std::string_view text);

}  // namespace rb
