// The speech services that answer a request with a task, not with audio: the
// program creates the task, asks for its state until the task names the
// finished audio, and downloads it. ai33 serves the providers "ai33" and
// "ai33clone", genaipro its Labs and Max engines. A task goes on running on
// the service after the program gives up, so the time-out sentences tell the
// user to look at the service's history before paying for it twice.
// Waits go through the context's clock. Thread-safe: nothing is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/command.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "narration/speech_dispatch.h"

namespace rb {

// Takes the plain lines the waits write for the user's terminal ("{} poll
// miss {}: {}"); the program's writes them to standard error.
using LineSink = std::function<void(std::string_view line)>;
void WriteStderrLine(std::string_view line);

enum class PollAuthKind { kXiApiKey, kBearer };
struct PollAuth {
  PollAuthKind kind = PollAuthKind::kXiApiKey;
  std::string key;
};

struct TaskPoll {
  std::string label;  // "ai33", "genaipro"
  std::string address;  // ends in the task id, percent-encoded
  PollAuth auth;
  std::uint64_t deadline_secs = 0;
  std::string task_id;  // as the service gave it, for messages
};

// One poll: the answer parsed, or a failure that is a miss (worth another
// try) or fatal (ends the wait).
struct PollFailure {
  std::string text;
  bool fatal = false;
};
using PollResult = std::variant<Json, PollFailure>;

// What a service's rule makes of one poll answer: the audio's address, a
// failure sentence, or not done yet (none).
struct TaskDone {
  std::string address;
};
using TaskRuleResult = std::variant<std::monostate, TaskDone, Error>;
using TaskRule = std::function<TaskRuleResult(const Json& answer, std::string_view label)>;

// `id` when it begins with one of the seven engine prefixes, else
// "{engine}_{id}".
std::string prefixed_voice_id(std::string_view id, std::string_view engine);
// 300 s plus one for every 20 characters, at most 600 s.
std::uint64_t tts_timeout_secs(std::string_view text);

PollResult poll_tts_task(const AppContext& app, std::string_view label, const std::string& address,
                         const PollAuth& auth);
// The audio address. Failure: the deadline sentence, a fatal poll's text,
// "{} (after {} tries)" after five misses in a row, or the rule's failure.
Result<std::string> wait_for_task_audio(const AppContext& app, const TaskPoll& poll, const TaskRule& rule,
                                        const LineSink& lines = WriteStderrLine);

// A speech job's submit: send_job_submit on the program's clock, its texts
// not redacted and a failed read worded as any other failure. Failure: the
// got-no-answer sentence, "{} request failed: {}", "cancelled".
Result<HttpResponse> send_with_retries(const AppContext& app, std::string_view label,
                                       const std::function<Result<BuiltRequest>()>& build,
                                       const CancelToken& cancel = CancelToken::Never());

Result<SynthesizedAudio> synthesize_ai33(const AppContext& app, const SpeechRequest& request,
                                         const LineSink& lines = WriteStderrLine);
Result<SynthesizedAudio> synthesize_task_tts(const AppContext& app, const SpeechRequest& request,
                                             const LineSink& lines = WriteStderrLine);

TaskRuleResult Ai33Rule(const Json& answer, std::string_view label);
TaskRuleResult GenaiproRule(const Json& answer, std::string_view label);

}  // namespace rb
