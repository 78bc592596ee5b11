// Minimal logger; the rotating file writer replaces this.
#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace rb {
namespace {
std::mutex g_mu;
bool g_installed = false;
}  // namespace

Result<void> InstallLogger(LogConfig) {
  std::lock_guard lock(g_mu);
  g_installed = true;
  return Ok();
}
bool LoggerInstalled() {
  std::lock_guard lock(g_mu);
  return g_installed;
}
void UninstallLogger() {
  std::lock_guard lock(g_mu);
  g_installed = false;
}
void Log(LogLevel level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mu);
  if (!g_installed || level > LogLevel::kInfo) return;
  std::fprintf(stdout, "[%.*s] %.*s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
}
std::string CaptureBacktrace() { return {}; }
void LogPanic(std::string_view message) { Log(LogLevel::kError, "panic", message); }
void InstallPanicHook() {}
}  // namespace rb
