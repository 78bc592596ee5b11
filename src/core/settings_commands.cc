// The core's quick commands about settings and jobs: `visuals_cancel` and the
// update-install refusal. Both answer inline, on the calling thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/commands.h"
#include "core/settings.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// A path's components as written: the root, then every non-empty segment
// except "." after the first; ".." and links are kept, not resolved.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Whether the leading components of `path` are those of `folder`.
bool LiesInside(std::string_view path, const fs::path& folder) {
  const std::vector<std::string_view> inner = Components(path);
  const std::string& folder_text = folder.native();
  const std::vector<std::string_view> outer = Components(folder_text);
  if (inner.size() < outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

Result<Json> UpdateInstall(CommandContext& context, const Args& args) {
  const std::string path = args.Text("path");
  if (context.app != nullptr && context.app->render_running && context.app->render_running()) {
    return Fail("A video is rendering. The update can be installed once it finishes.");
  }
  const fs::path updates = TRY(context.app->folders->workspace_dir("updates"));
  std::error_code ec;
  if (LiesInside(path, updates) && fs::is_regular_file(path, ec)) {
    return Fail("Updates install themselves only on Windows. Download this one from the website.");
  }
  return Fail("The downloaded update is missing. Check for updates again.");
}

}  // namespace

void RegisterSettingsCommands(CommandTable& table) {
  table.Bind("visuals_cancel", [](CommandContext& context, const Args& args) -> Result<Json> {
    context.app->cancels->Cancel(args.Text("tag"));
    return Json(nullptr);
  });
  table.Bind("update_install", UpdateInstall);
}

}  // namespace rb
