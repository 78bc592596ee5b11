#include "narration/tts_sidecar_runner.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"

namespace rb {
namespace {

constexpr std::string_view kLogTarget = "reelbinder_lib::commands::tts";
// How much of an answer that cannot be read the log line shows.
constexpr std::size_t kPrintedExcerptChars = 300;

std::string TrimmedOutput(std::string_view bytes) { return std::string(TrimWhiteSpace(LossyUtf8(bytes))); }

}  // namespace

SidecarRun RunSidecar(const AppContext& app, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit, const CancelToken& cancel) {
  Result<std::filesystem::path> program = CompanionExecutable(app.companion_dir, "tts-sidecar");
  if (!program) return {Fail(fmt::format("tts sidecar not found: {}", program.error().message))};

  ProcessOptions options;
  options.program = *program;
  options.args = args;
  options.time_limit = limit;
  options.cancel = cancel;
  options.stdout_limit = kSidecarAnswerLimit;
  options.stderr_tail = kSidecarStderrTail;
  Result<ProcessOutcome> ran = RunProcess(std::move(options));
  if (!ran) return {Fail(fmt::format("tts sidecar failed to run: {}", ran.error().message))};
  const ProcessOutcome& outcome = *ran;

  if (outcome.cancelled) return {Fail("cancelled")};
  if (outcome.timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    Log(LogLevel::kWarn, kLogTarget, fmt::format("tts sidecar killed after {}s", seconds));
    return {Fail(fmt::format(
                "EdgeTTS did not answer within {} seconds. Check your internet connection and try again.",
                seconds)),
            false, true};
  }
  if (outcome.stdout_over_limit) {
    return {Fail(fmt::format(
        "tts sidecar returned invalid output: the answer is larger than {} MB. stderr: {}",
        kSidecarAnswerLimit / (1024 * 1024), TrimmedOutput(outcome.stderr_text)))};
  }
  // What the companion (or espeak in its child) printed on standard error,
  // for the log beside a failure whose sentence leaves it out.
  const std::string told = TrimmedOutput(outcome.stderr_text);
  const std::string detail = told.empty() ? std::string() : "tts sidecar stderr: " + told;
  const std::string printed = TrimmedOutput(outcome.stdout_text);
  Result<Json> answer = ParseJson(printed);
  if (!answer) {
    // The sentence tells the standard error already: the log line beside it
    // tells what was printed in its place instead, and the run keeps the
    // standard error for a caller that answers with a sentence of its own.
    return {Fail(Error(
                fmt::format("tts sidecar returned invalid output: {}. stderr: {}", answer.error().message, told),
                fmt::format("tts sidecar output: {}", FirstCodePoints(printed, kPrintedExcerptChars)))),
            true, false, detail};
  }
  if (answer->is_object()) {
    const auto ok = answer->find("ok");
    if (ok != answer->end() && ok->is_boolean() && ok->get<bool>()) return {std::move(*answer)};
    const auto error = answer->find("error");
    if (error != answer->end() && error->is_string()) return {Fail(Error(error->get<std::string>(), detail))};
  }
  return {Fail(Error("unknown sidecar error", detail))};
}

Result<Json> run_tts_sidecar(const AppContext& app, const std::vector<std::string>& args,
                             std::chrono::seconds limit, const CancelToken& cancel) {
  return RunSidecar(app, args, limit, cancel).answer;
}

std::chrono::seconds sidecar_time_limit(std::string_view text) {
  const std::uint64_t characters = CountChars(text);
  return std::chrono::seconds(90 + std::min<std::uint64_t>(30 * (characters / 1000), 810));
}

}  // namespace rb
