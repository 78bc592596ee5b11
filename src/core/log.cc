/*
 * Appends log records to a size-limited file and turns std::terminate into one last record. Log
 * formats a line, copies it to standard output, rotates the file if the line would not fit, then
 * writes. The installed logger, with its descriptor and byte count, is one global that is read and
 * changed under a single mutex. The terminate hook describes the active exception and goes through
 * LogPanic into the same Log path before handing over to the previous handler.
 */
#include "core/log.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/settings.h"

namespace rb {
namespace {

// fd is -1 while no live file is open, as after a rotation that could not reopen it. Nothing
// closes fd on destruction, so close it before dropping or replacing a Logger.
struct Logger {
  LogConfig config;
  int fd = -1;
  std::uint64_t size = 0;  // bytes in the live file
};

// Not recursive: code that holds it must not call Log or LoggerInstalled, which lock it again.
std::mutex g_mu;
std::optional<Logger> g_logger;  // guarded by g_mu

std::string_view LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kTrace:
      return "TRACE";
  }
  // Reached only by a value outside the enum, such as a cast integer.
  return "INFO";
}

std::tm UtcParts(std::chrono::system_clock::time_point when) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&secs, &parts);
  return parts;
}

std::chrono::system_clock::time_point Now(const LogConfig& config) {
  return config.clock ? config.clock() : std::chrono::system_clock::now();
}

std::filesystem::path LivePath(const LogConfig& config) {
  return config.dir / (config.base_name + ".log");
}

// Opened for appending so that each run continues the file of the run before.
Result<int> OpenLive(const LogConfig& config) {
  const std::filesystem::path path = LivePath(config);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(fmt::format("could not open {}: {}", path.string(), std::strerror(errno)));
  return fd;
}

std::uint64_t FileSize(int fd) {
  struct stat st {};
  // An unknown size counts as empty, which puts off rotation but does not stop logging.
  if (::fstat(fd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Keeps the two newest rotated files, so that with the one about to be made
// at most three lie beside the live file. Stamps sort as text because they
// are written with fixed-width fields.
void PruneRotated(const LogConfig& config) {
  const std::string prefix = config.base_name + "_";
  constexpr std::string_view kSuffix = ".log";
  std::vector<std::pair<std::string, std::filesystem::path>> rotated;
  auto entries = ListFolder(config.dir);
  if (!entries) return;
  for (const std::filesystem::directory_entry& entry : *entries) {
    const std::string name = entry.path().filename().string();
    // The length test keeps the stamp length computed below from going under zero. The live file
    // does not match, having no underscore after the base name.
    if (name.size() < prefix.size() + kSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    rotated.emplace_back(name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size()),
                         entry.path());
  }
  std::sort(rotated.begin(), rotated.end());
  std::error_code ec;
  // Oldest come first, so of four files 0 and 1 go and 2 and 3 stay. Written as i + 2 because
  // size() - 2 would wrap for fewer than two files.
  for (std::size_t i = 0; i + 2 < rotated.size(); ++i) {
    std::filesystem::remove(rotated[i].second, ec);
  }
}

// REQUIRES: g_mu held.
void Rotate(Logger& logger) {
  const LogConfig& config = logger.config;
  ::close(logger.fd);
  // Cleared at once so that a failed reopen leaves no closed descriptor behind for Log to write
  // to.
  logger.fd = -1;
  PruneRotated(config);
  const std::tm t = UtcParts(Now(config));
  const std::filesystem::path target =
      config.dir / fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", config.base_name,
                               t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                               t.tm_sec);
  std::error_code ec;
  // Two rotations within one second get the same name; the earlier file moves aside so that the
  // rename below does not overwrite it.
  if (std::filesystem::exists(target, ec)) {
    std::filesystem::path backup = target;
    backup += ".bak";
    std::filesystem::rename(target, backup, ec);
  }
  // If this rename fails, OpenLive reopens the same full file and FileSize reports its real size,
  // so records are still appended and the next one tries to rotate again.
  std::filesystem::rename(LivePath(config), target, ec);
  auto fd = OpenLive(config);
  if (!fd) {
    // Goes to stderr because Log would lock g_mu again. With fd still -1, later records skip the
    // file until InstallLogger runs again.
    std::fprintf(stderr, "log: %s\n", fd.error().message.c_str());
    return;
  }
  logger.fd = *fd;
  logger.size = FileSize(*fd);
}

std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_in_panic{false};

std::string Demangle(const char* mangled) {
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Plain C names such as "main" are not mangled and come back as they are.
  if (status != 0 || plain == nullptr) return mangled;
  std::string out(plain);
  std::free(plain);
  return out;
}

// glibc writes frames as "object(symbol+0xoff) [0xaddr]"; only the symbol is
// worth demangling.
std::string DemangleFrame(std::string_view frame) {
  const auto open = frame.find('(');
  // The search starts at the parenthesis so that a plus in the object's path, as in
  // "/opt/c++/app(", is not taken for the offset.
  const auto plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  const std::string symbol(frame.substr(open + 1, plus - open - 1));
  // "app(_Z3foov+0x1c) [0x4011]" becomes "app(foo()+0x1c) [0x4011]"; a frame without a symbol,
  // "app(+0x1c)", was returned whole above.
  return fmt::format("{}({}{}", frame.substr(0, open), Demangle(symbol.c_str()),
                     frame.substr(plus));
}

std::string DescribeTermination() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "std::terminate called without an active exception";
  const std::type_info* type = abi::__cxa_current_exception_type();
  const std::string type_name = type != nullptr ? Demangle(type->name()) : "unknown type";
  try {
    // Rethrowing gives access to what() when the exception derives from std::exception; others are
    // described by type alone.
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return fmt::format("uncaught exception of type {}: {}", type_name, e.what());
  } catch (...) {
    return fmt::format("uncaught exception of type {}", type_name);
  }
}

[[noreturn]] void PanicHook() {
  // A fault while logging must not loop back here.
  if (!g_in_panic.exchange(true) && LoggerInstalled()) LogPanic(DescribeTermination());
  if (g_previous_terminate != nullptr) g_previous_terminate();
  // Covers a missing previous handler or one that returns, since a terminate handler must not
  // return.
  std::abort();
}

}  // namespace

std::string FormatLogLine(std::chrono::system_clock::time_point when, LogLevel level,
                          std::string_view target, std::string_view message) {
  const std::tm t = UtcParts(when);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, target,
                     LevelWord(level), message);
}

Result<void> InstallLogger(LogConfig config) {
  std::error_code ec;
  std::filesystem::create_directories(config.dir, ec);
  if (ec) {
    return Fail(fmt::format("could not create the log folder {}: {}", config.dir.string(),
                            ec.message()));
  }
  // Opened before the old logger is touched, so a failure here leaves that one working.
  const int fd = TRY(OpenLive(config));
  std::lock_guard lock(g_mu);
  if (g_logger && g_logger->fd >= 0) ::close(g_logger->fd);
  g_logger.emplace(Logger{std::move(config), fd, FileSize(fd)});
  return Ok();
}

bool LoggerInstalled() {
  std::lock_guard lock(g_mu);
  return g_logger.has_value();
}

void UninstallLogger() {
  std::lock_guard lock(g_mu);
  if (g_logger && g_logger->fd >= 0) ::close(g_logger->fd);
  g_logger.reset();
}

void Log(LogLevel level, std::string_view target, std::string_view message) {
  // Level numbers grow with detail: kInfo is 3, so kDebug (4) and kTrace (5) leave before any
  // locking or formatting.
  if (level > LogLevel::kInfo) return;
  std::lock_guard lock(g_mu);
  if (!g_logger) return;
  Logger& logger = *g_logger;
  // The time is read under the lock, so records are stamped in the order they are written.
  std::string line = FormatLogLine(Now(logger.config), level, target, message);
  line += '\n';
  if (logger.config.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // With max_bytes 100 and 90 bytes in the file, a 10-byte line still fits and an 11-byte line
  // rotates first. An empty file takes even an oversized line, as rotating it would gain nothing.
  if (logger.fd >= 0 && logger.size > 0 && logger.size + line.size() > logger.config.max_bytes) {
    Rotate(logger);
  }
  // Tested again because Rotate may have failed to reopen the file.
  if (logger.fd < 0) return;
  // A full disk must not take the program down; the record is lost.
  (void)WriteAll(logger.fd, line);
  logger.size += line.size();
}

std::string CaptureBacktrace() {
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    if (!out.empty()) out += '\n';
    const std::string frame =
        symbols != nullptr ? DemangleFrame(symbols[i]) : fmt::format("{}", frames[i]);
    out += fmt::format("{:4}: {}", i - 1, frame);
  }
  // backtrace_symbols returns the array and its strings as one block, so one free releases all of
  // it; null, its failure result, is fine here too.
  std::free(symbols);
  return out;
}

void LogPanic(std::string_view message) {
  // The backtrace is captured while the arguments are built, before Log takes the mutex.
  Log(LogLevel::kError, "panic", fmt::format("{}\n{}", message, CaptureBacktrace()));
}

void InstallPanicHook() {
  static std::once_flag once;
  // A second set_terminate would return PanicHook itself as the previous handler, and the hook
  // would then call itself without end.
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(PanicHook); });
}

}  // namespace rb
