// Logging: records at info and above go to standard output and to the live
// log file "{base_name}.log" in the log folder, one line each:
//   [2025-03-07][18:04:59][target][INFO] message
// (UTC). Before a record would take a non-empty live file past max_bytes, the
// file is rotated: it moves to "{base_name}_{YYYY-MM-DD_HH-MM-SS}.log" and at
// most three such files stay beside the live one. Until InstallLogger has run,
// records are dropped. Thread-safe: one mutex serialises every write.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace rb {

enum class LogLevel { kError = 1, kWarn, kInfo, kDebug, kTrace };

struct LogConfig {
  std::filesystem::path dir;           // the log folder; created when missing
  std::string base_name = "Reelbinder";
  std::uint64_t max_bytes = 5242880;   // 5 MiB
  bool to_stdout = true;
  // Time source for line stamps and rotated names; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Installs (or replaces) the process logger. Failure: the reason the log
// folder could not be created or the live file could not be opened.
Result<void> InstallLogger(LogConfig config);
bool LoggerInstalled();
// Closes the live file and drops records again (tests).
void UninstallLogger();

void Log(LogLevel level, std::string_view target, std::string_view message);

// One log line without its line break:
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", date and time in UTC.
std::string FormatLogLine(std::chrono::system_clock::time_point when, LogLevel level,
                          std::string_view target, std::string_view message);

// A backtrace of the calling thread, one frame a line, names demangled where
// the symbol table has them.
std::string CaptureBacktrace();

// Writes one error record with target "panic": the message, a line break and
// a backtrace of the calling thread.
void LogPanic(std::string_view message);

// Installs the process panic hook: when std::terminate runs (an uncaught
// exception on any thread), the exception's type and message and a backtrace
// are logged through LogPanic while a logger is installed, and then the
// previous terminate handler runs, which prints to stderr and aborts.
// Installing it again keeps the first previous handler.
void InstallPanicHook();

}  // namespace rb

#define RB_LOG_TARGET_CORE "reelbinder_lib"
