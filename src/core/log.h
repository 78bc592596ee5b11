// Logging: records at info and above go to standard output and to the live
// log file "Reelbinder.log" in the log folder, one line each:
//   [2025-03-07][18:04:59][target][INFO] message
// (UTC). The file is rotated before it would pass its size limit. Until
// InstallLogger has run, records are dropped. Thread-safe.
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

// Installs (or replaces) the process logger. Failure: the reason the live
// file could not be opened.
Result<void> InstallLogger(LogConfig config);
bool LoggerInstalled();
// Flushes and removes the logger (tests).
void UninstallLogger();

void Log(LogLevel level, std::string_view target, std::string_view message);

// A backtrace of the calling thread, one frame a line.
std::string CaptureBacktrace();

// Writes one error record with target "panic": the message, a line break and
// a backtrace of the calling thread.
void LogPanic(std::string_view message);

// Installs the process panic hook: uncaught exceptions and std::terminate log
// through LogPanic and then run the previous terminate handler.
void InstallPanicHook();

}  // namespace rb

#define RB_LOG_TARGET_CORE "reelbinder_lib"
