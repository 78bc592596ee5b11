/*
 * Binds the commands that check a render job and its media paths, together with the readers for
 * the two record types; a failed step in the job check ends the command with that failure.
 */
#include "render_model/commands.h"

#include <string>
#include <vector>

#include "core/pool.h"
#include "render_model/render_check.h"
#include "render_model/render_request.h"
#include "render_model/scene.h"

namespace rb {
namespace {

Result<Json> RenderCheck(CommandContext& context, const Args& args) {
  const RenderRequest request = TRY(read_render_request_arg(context.name, args));
  // A context may come without an app; the check then gets an empty resource path.
  const std::filesystem::path resource_dir =
      context.app != nullptr ? context.app->resource_dir : std::filesystem::path();
  const std::vector<CheckItem> rows = TRY(run_render_check(request, resource_dir));
  return CheckItemsJson(rows);
}

// Each path is tested afresh: a bad path given twice is answered twice.
Result<Json> RenderMissingFiles(CommandContext&, const Args& args) {
  // The lambda holds its own list of paths, so it does not depend on args when it runs.
  return RunBlocking<Json>([paths = args.TextList("paths")]() -> Result<Json> {
    Json missing = Json::array();
    for (const std::string& path : paths) {
      // A result that tests true marks the path as bad, and the answer keeps the order given.
      if (check_media_file(path)) missing.push_back(path);
    }
    return missing;
  });
}

}  // namespace

void RegisterRenderModelCommands(CommandTable& table) {
  table.BindRecordReader("RenderRequest", ReadsRecord<RenderRequest>());
  table.BindRecordReader("RenderScene", ReadsRecord<RenderScene>());
  table.Bind("render_check", RenderCheck);
  table.Bind("render_missing_files", RenderMissingFiles);
}

}  // namespace rb
