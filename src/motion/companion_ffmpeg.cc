/*
 * Finds ffmpeg in the companion folder and runs it with the caller's arguments untouched.
 */
#include "motion/companion_ffmpeg.h"

#include <fmt/format.h>

namespace rb {

Result<ProcessOutcome> RunCompanionFfmpeg(const AppContext& app, std::vector<std::string> args) {
  const auto ffmpeg = CompanionExecutable(app.companion_dir, "ffmpeg");
  if (!ffmpeg) return Fail(fmt::format("ffmpeg not found: {}", ffmpeg.error().message));
  ProcessOptions options;
  options.program = *ffmpeg;
  options.args = std::move(args);
  options.keep_stdout = false;
  options.stderr_tail = 64 * 1024;
  auto run = RunProcess(std::move(options));
  // Only a failure of RunProcess itself becomes an error; the exit status is left for the caller
  // to check in the outcome.
  if (!run) return Fail(fmt::format("failed to start ffmpeg: {}", run.error().message));
  return std::move(*run);
}

}  // namespace rb
