// The one way to start the companion ffmpeg, and to read a media file's length
// from its log. Used by the frame grab, silence detection, audio slicing,
// transcription and the motion encodes; the render pipeline runs the program
// this finds through its own step runner. Runs block the calling thread until
// ffmpeg ends (there is no time limit), so callers run them on the blocking
// pool. Thread-safe: every run has its own child and nothing is shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "core/process.h"

namespace rb {

// The "ffmpeg" of the context's companion folder. Failure: "ffmpeg not
// found: {}" when the folder can't be read.
Result<std::filesystem::path> companion_ffmpeg(const AppContext& app);

// Enough of ffmpeg's standard error for the last lines a failure quotes.
inline constexpr std::size_t kFfmpegLogTail = 64 * 1024;

struct FfmpegLaunch {
  std::vector<std::string> args;  // everything after the program, each one argument
  // Kills the child at once when cancelled.
  CancelToken cancel = CancelToken::Never();
  // Keep only the last this many bytes of standard error; all of it when none.
  std::optional<std::size_t> stderr_tail;
  // Begins the sentence when the child can't be started.
  std::string_view start_failure = "failed to run ffmpeg";
};

// Runs the companion ffmpeg to its end; standard output is drained and
// dropped. A non-zero exit or a cancel is no failure here: the outcome tells.
// Failure: "ffmpeg not found: {}"; "{start_failure}: {}" when the child can't
// be started (a missing or non-executable file).
Result<ProcessOutcome> launch_ffmpeg(const AppContext& app, FfmpegLaunch launch);

struct FfmpegRun {
  std::string log;  // the whole standard error, invalid UTF-8 replaced by U+FFFD
  bool ok = false;  // exit code 0; a child ended by a signal is not ok
};

// Runs "ffmpeg" from the context's companion folder with "-nostdin",
// "-hide_banner" and then `args`, each one argument. A non-zero exit is not a
// failure here. A cancel kills the child at once.
// Failure: "ffmpeg not found: {}" when the program's own folder can't be read;
// "failed to run ffmpeg: {}" when the child can't be started (a missing or
// non-executable file); "cancelled" when `cancel` ended it.
Result<FfmpegRun> run_ffmpeg(const AppContext& app, const std::vector<std::string>& args,
                             const CancelToken& cancel = CancelToken::Never());

// The argument that makes ffmpeg open a local path as a plain file: the path
// made absolute, behind "file:". Without it a name such as "concat:x",
// "subfile,..." or "http:host" would select another of ffmpeg's protocols.
std::string FfmpegInputPath(const std::filesystem::path& path);

// The length of a media file in whole milliseconds, read from the log of
// ffmpeg -i, whatever its exit code. Failure: run_ffmpeg's texts, or
// "could not read the length of that audio: {}" with last_log_lines(log), or
// with the reason a path that is not a regular file is refused at once.
Result<std::uint64_t> audio_duration_ms(const AppContext& app, const std::filesystem::path& path,
                                        const CancelToken& cancel = CancelToken::Never());

// The first line beginning "Duration:" (after leading white space) read as
// hours:minutes:seconds, rounded to the nearest millisecond with halves away
// from zero; none when that line can't be read. Later "Duration:" lines are
// never tried.
std::optional<std::uint64_t> parse_ffmpeg_duration_ms(std::string_view log);

// The last three non-empty lines of a log, trimmed, joined by " · ".
std::string last_log_lines(std::string_view log);

// A failure of an ffmpeg run: `sentence` for the page, and for the log the
// run's exit and its last log lines, which the dispatcher writes beside it.
Error FfmpegFailure(std::string sentence, const FfmpegRun& run);

}  // namespace rb
