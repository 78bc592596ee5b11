// The one way to start ffmpeg, and to read a media file's length from its
// log. Used by the frame grab, silence detection, audio slicing,
// transcription, the motion encodes and the render (its step runner, its
// encoder tests and its picture reads), which names the ffmpeg its encoder
// needs and streams frames in, reads lines as they come and holds the child
// so a cancel can kill it. Runs block the calling thread until ffmpeg ends
// (with no time limit unless one is asked for), so callers run them on the
// blocking pool or a thread of their own. Thread-safe: every run has its own
// child and nothing is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
  // The ffmpeg to run: the companion's when none (the render names the one
  // its encoder needs).
  std::optional<std::filesystem::path> program = std::nullopt;
  // What the outcome keeps of each stream; a stream not kept is still
  // drained. Standard output is dropped unless asked for.
  bool keep_stdout = false;
  bool keep_stderr = true;
  // Standard output kept past this many bytes kills the child
  // (ProcessOptions::stdout_limit).
  std::optional<std::size_t> stdout_limit = std::nullopt;
  // Each line as it arrives, on the waiting thread (ProcessOptions).
  std::function<void(std::string_view line)> on_stdout_line = nullptr;
  std::function<void(std::string_view line)> on_stderr_line = nullptr;
  // Standard output's bytes as they arrive (ProcessOptions).
  std::function<void(std::string_view bytes)> on_stdout_bytes = nullptr;
  // Feeds standard input from a thread of its own while the run lasts.
  std::function<void(const StdinWrite& write)> stdin_stream = nullptr;
  // The child is killed once it passes; the outcome then has timed_out set.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
  // Added to the child's niceness.
  int niceness = 0;
};

// Runs ffmpeg to its end. A non-zero exit, a cancel or a time limit is no
// failure here: the outcome tells.
// Failure: "ffmpeg not found: {}" (the companion's only); "{start_failure}:
// {}" when the child can't be started (a missing or non-executable file).
Result<ProcessOutcome> launch_ffmpeg(const AppContext& app, FfmpegLaunch launch);

// Starts ffmpeg without waiting, for a run whose child another thread may
// kill while this one waits (the render keeps it in its state). Failure: as
// launch_ffmpeg.
Result<std::shared_ptr<ChildProcess>> start_ffmpeg(const AppContext& app, FfmpegLaunch launch);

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
