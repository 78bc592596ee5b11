// Child processes: every program this back end starts (ffmpeg, the speech
// sidecar) goes through here. A child gets an argv, never a shell string; its
// standard output and standard error are drained together so neither pipe can
// fill and stall it; lines can be streamed as they arrive; it can be killed
// from another thread through a pidfd, so a kill never reaches a recycled
// process id. Every descriptor this module opens is close-on-exec, and a child
// starts with only its three standard streams open. Every child dies with the
// program, also when the program is killed outright: it asks the kernel for
// SIGKILL when its parent ends, and is forked by a thread of its own that ends
// only once the child has (the request fires when the forking thread ends, and
// the caller may be a pool thread that ends first).
//
// The companion executables ("ffmpeg", "tts-sidecar") are installed beside the
// program and found through CompanionExecutable in the folder the services
// context names.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/cancel_token.h"
#include "core/error.h"

namespace rb {

// Writes bytes to a child's standard input, blocking until the pipe takes
// them; answers false once the child no longer reads (it ended or closed
// the pipe), and every later call does nothing.
using StdinWrite = std::function<bool(std::string_view bytes)>;

struct ProcessOptions {
  std::filesystem::path program;  // an absolute path; no PATH search
  std::vector<std::string> args;  // without argv[0]
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> stdin_data;  // written, then closed; /dev/null when absent
  // Instead of stdin_data: called once on a thread of its own while Wait runs,
  // with a writer to the child's standard input, which is closed when it
  // returns. For inputs made as they are sent (raw video frames).
  std::function<void(const StdinWrite& write)> stdin_stream;
  // Called on the waiting thread for each line as it arrives, without its line
  // feed (and without a carriage return before it); a last line without a line
  // feed is delivered when the stream ends.
  std::function<void(std::string_view line)> on_stdout_line;
  std::function<void(std::string_view line)> on_stderr_line;
  // Called on the waiting thread with standard output's bytes as they
  // arrive, in pieces of any size: for output that is not text (samples).
  std::function<void(std::string_view bytes)> on_stdout_bytes;
  // Whether the outcome keeps the whole text of each stream; a stream that is
  // not kept is still drained (and streamed).
  bool keep_stdout = true;
  bool keep_stderr = true;
  // Standard output kept past this many bytes ends the child: it is killed,
  // the text stops at the limit and the outcome has stdout_over_limit set.
  std::optional<std::size_t> stdout_limit;
  // Keeps only the last this many bytes of standard error.
  std::optional<std::size_t> stderr_tail;
  // Counted from the start; the child is killed once it passes and the outcome
  // then has timed_out set.
  std::optional<std::chrono::milliseconds> time_limit;
  // The child is killed when this is cancelled while Wait runs (or before).
  CancelToken cancel = CancelToken::Never();
  // Added to the child's scheduling niceness (0: the program's own): work
  // that may wait yields its cores to work that may not.
  int niceness = 0;
};

struct ProcessOutcome {
  std::optional<int> exit_code;  // none when a signal ended it
  std::optional<int> signal;     // the signal that ended it
  bool timed_out = false;
  bool cancelled = false;  // the cancel token ended it (not a child that had already ended)
  bool stdout_over_limit = false;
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
  // A child that was never waited for is killed and reaped here.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Drains both pipes, feeds standard input, watches the time limit and the
  // cancel token, and reaps the child. Call once, from one thread. When the
  // child has ended, output still arriving from descendants that kept its
  // pipes open is not waited for.
  ProcessOutcome Wait();
  // Sends SIGKILL; harmless after the child has ended or been reaped. Never
  // signals another process that reused the id.
  void Kill();
  int pid() const;

 private:
  ChildProcess();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts, waits and answers the outcome. Failure: as ChildProcess::Start.
Result<ProcessOutcome> RunProcess(ProcessOptions options);

// The system's error text for an errno value, in the form
// "No such file or directory (os error 2)".
std::string OsErrorText(int error_number);
// The same for a std::filesystem failure.
std::string OsErrorText(const std::error_code& ec);

// The folder the companion executables are installed in: the folder of the
// running program's executable, or its parent when that folder is named
// "deps". Failure: the system's error text when the program's own location
// cannot be read.
Result<std::filesystem::path> CompanionDir();
// The companion folder for an executable at `exe`.
std::filesystem::path CompanionDirOf(const std::filesystem::path& exe);
// The path of the companion executable `name` (not checked to exist) in
// `companion_dir` (the services context's), or in CompanionDir() when that is
// empty. Failure: as CompanionDir.
Result<std::filesystem::path> CompanionExecutable(const std::filesystem::path& companion_dir,
                                                  std::string_view name);

}  // namespace rb
