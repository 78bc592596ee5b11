// The commands the dispatcher answers about the application itself:
// app_info, the interface's logging and the log folder.
#include <fmt/format.h>

#include "core/app_identity.h"
#include "core/install_kind.h"
#include "core/commands.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/user_dirs.h"

namespace rb {
namespace {

constexpr std::string_view kWebviewTarget = "webview";

std::string_view PlatformLabel(std::string_view kind) {
  // Kinds are matched exactly, and one that is neither of the two tested here falls through to the
  // .rpm label.
  if (kind == "linux-deb") return "Linux (.deb)";
  if (kind == "linux-appimage") return "Linux (AppImage)";
  return "Linux (.rpm)";
}

Result<Json> AppInfo(CommandContext& ctx, const Args&) {
  const AppContext& app = *ctx.app;
  Json info = Json::object();
  info["name"] = std::string(kProductName);
  info["version"] = std::string(kVersion);
  info["platform"] = std::string(PlatformLabel(install_kind(app.environment.appimage)));
  return info;
}

Result<Json> LogFrontend(CommandContext&, const Args& args) {
  const std::string level = args.Text("level");
  // Info is the fallback: an unknown level, or one in other letter case such as "Error", is still
  // logged, as info, rather than refused.
  LogLevel log_level = LogLevel::kInfo;
  if (level == "warn") log_level = LogLevel::kWarn;
  if (level == "error") log_level = LogLevel::kError;
  Log(log_level, kWebviewTarget, args.Text("message"));
  return Json();
}

// Gives the same log line as log_frontend with level "error", but reads no level argument.
Result<Json> LogFrontendError(CommandContext&, const Args& args) {
  Log(LogLevel::kError, kWebviewTarget, args.Text("message"));
  return Json();
}

Result<Json> SupportLogDir(CommandContext& ctx, const Args&) {
  auto dir = LogDir(ctx.app->environment.user_dirs);
  // The lookup's own message goes at the end, so the caller learns why the folder could not be
  // found.
  if (!dir) return Fail(fmt::format("could not find the log folder: {}", dir.error().message));
  return PathText(*dir);
}

}  // namespace

// The handlers are local to this file, so other code reaches them through the names bound here;
// renaming one breaks its callers.
void RegisterAppCommands(CommandTable& table) {
  table.Bind("app_info", AppInfo);
  table.Bind("log_frontend", LogFrontend);
  table.Bind("log_frontend_error", LogFrontendError);
  table.Bind("support_log_dir", SupportLogDir);
}

}  // namespace rb
