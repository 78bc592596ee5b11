// Child processes: every program this back end starts (ffmpeg, the speech
// sidecar) goes through here. A child gets an argv, never a shell string; its
// standard output and standard error are drained together so neither pipe can
// fill and stall it; lines can be streamed as they arrive; it can be killed
// from another thread through a pidfd, so a kill never reaches a recycled
// process id.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "core/error.h"

namespace rb {

struct ProcessOptions {
  std::filesystem::path program;  // an absolute path; no PATH search
  std::vector<std::string> args;  // without argv[0]
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> stdin_data;  // written, then closed; /dev/null when absent
  // Called for each complete line (without its line break) as it arrives.
  std::function<void(std::string_view line)> on_stdout_line;
  std::function<void(std::string_view line)> on_stderr_line;
  // Killed once this passes; the outcome then has timed_out set.
  std::optional<std::chrono::milliseconds> time_limit;
  // Killed when this is cancelled.
  CancelToken cancel = CancelToken::Never();
};

struct ProcessOutcome {
  std::optional<int> exit_code;  // none when a signal ended it
  std::optional<int> signal;     // the signal that ended it
  bool timed_out = false;
  bool cancelled = false;
  std::string stdout_text;
  std::string stderr_text;
  bool success() const { return exit_code && *exit_code == 0; }
  // "exit Some(1)", "exit None" (ended by a signal): how a status is told in logs.
  std::string StatusText() const;
};

// A started child. Thread-safe: Kill may be called from any thread while
// another thread waits.
class ChildProcess {
 public:
  // Failure: the system's reason the program could not be started, as
  // "{strerror} (os error {errno})".
  static Result<std::shared_ptr<ChildProcess>> Start(ProcessOptions options);
  ~ChildProcess();

  // Drains both pipes to their end and reaps the child. Call once.
  ProcessOutcome Wait();
  // Sends SIGKILL; harmless after the child has ended. Never signals another
  // process that reused the id.
  void Kill();
  int pid() const;

 private:
  ChildProcess() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts, waits and answers the outcome.
Result<ProcessOutcome> RunProcess(ProcessOptions options);

// The system's error text for an errno value, in the form
// "No such file or directory (os error 2)".
std::string OsErrorText(int error_number);

}  // namespace rb
