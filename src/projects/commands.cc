#include "projects/commands.h"

#include "core/app_identity.h"
#include "core/pool.h"
#include "core/user_dirs.h"
#include "projects/fonts.h"
#include "projects/library.h"
#include "projects/project_store.h"
#include "projects/support.h"
#include "projects/thumbs.h"
#include "projects/update.h"

namespace rb {

void RegisterProjectsCommands(CommandTable& table) {
  BindFontCommands(table);
  BindUpdateCommands(table);
  BindThumbCommands(table);
  table.Bind("library_info", [](CommandContext&, const Args&) -> Result<Json> {
    return build_library_info().ToJson();
  });
  table.Bind("library_set_root", [](CommandContext& ctx, const Args& args) {
    return LibrarySetRoot(args.OptionalText("path"), args.Flag("moveExisting"),
                          ctx.app ? ctx.app->asset_scope : nullptr);
  });
  table.Bind("project_save", [](CommandContext&, const Args& args) {
    return ProjectSave(args.Text("id"), args.Value("project"), args.Value("summary"));
  });
  table.Bind("project_load",
             [](CommandContext&, const Args& args) { return ProjectLoad(args.Text("id")); });
  table.Bind("project_list",
             [](CommandContext&, const Args&) -> Result<Json> { return ProjectList(); });
  table.Bind("project_delete",
             [](CommandContext&, const Args& args) { return ProjectDelete(args.Text("id")); });
  table.Bind("project_dir_path",
             [](CommandContext&, const Args& args) { return ProjectDirPath(args.Text("id")); });
  table.Bind("support_info", [](CommandContext&, const Args&) -> Result<Json> {
    auto log_dir = LogDir();
    std::optional<std::filesystem::path> known;
    if (log_dir) known = *log_dir;
    return RunBlocking<Json>(
        [known] { return Result<Json>(build_support_report(kVersion, known)); });
  });
  table.Bind("project_render_path", [](CommandContext&, const Args& args) {
    return ProjectRenderPath(args.Text("id"), args.Text("name"));
  });
}

}  // namespace rb
