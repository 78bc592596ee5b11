// The companion ffmpeg run with a whole argument list of the caller's, for the
// motion commands whose lists are fixed to the last argument (the graphics
// encode and the voice decode); core's run_ffmpeg puts its own first
// arguments in front. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "core/command.h"
#include "core/error.h"
#include "core/process.h"

namespace rb {

// Runs to the end, without a time limit; standard output is drained and
// dropped, the last 64 KiB of standard error kept. Failure: "ffmpeg not
// found: {}", "failed to start ffmpeg: {}".
Result<ProcessOutcome> RunCompanionFfmpeg(const AppContext& app, std::vector<std::string> args);

}  // namespace rb
