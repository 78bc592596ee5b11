/*
 * Ties the command names to the functions that carry them out, in the table the caller hands in.
 * Fonts, updates and thumbs bind their own groups; the library, project and support commands are
 * lambdas here that pull their arguments out by key and pass them on with the folders or the app
 * from the context. These lambdas dereference ctx.app, so it must be set before one of them runs.
 */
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
  table.Bind("library_info", [](CommandContext& ctx, const Args&) -> Result<Json> {
    return build_library_info(*ctx.app->folders).ToJson();
  });
  table.Bind("library_set_root", [](CommandContext& ctx, const Args& args) {
    return LibrarySetRoot(*ctx.app->folders, args.OptionalText("path"), args.Flag("moveExisting"),
                          ctx.app->asset_scope);
  });
  table.Bind("project_save", [](CommandContext& ctx, const Args& args) {
    return ProjectSave(*ctx.app, args.Text("id"), args.Value("project"),
                       args.Value("summary"));
  });
  table.Bind("project_load", [](CommandContext& ctx, const Args& args) {
    return ProjectLoad(*ctx.app->folders, args.Text("id"));
  });
  table.Bind("project_list", [](CommandContext& ctx, const Args&) -> Result<Json> {
    return ProjectList(*ctx.app->folders);
  });
  table.Bind("project_delete", [](CommandContext& ctx, const Args& args) {
    return ProjectDelete(*ctx.app->folders, args.Text("id"));
  });
  table.Bind("project_dir_path", [](CommandContext& ctx, const Args& args) {
    return ProjectDirPath(*ctx.app->folders, args.Text("id"));
  });
  table.Bind("support_info", [](CommandContext& ctx, const Args&) -> Result<Json> {
    auto log_dir = LogDir(ctx.app->environment.user_dirs);
    std::optional<std::filesystem::path> known;
    // A log folder that can't be found doesn't fail the command: `known` stays empty and the
    // report is still built.
    if (log_dir) known = *log_dir;
    const AppContext* app = ctx.app;
    // The job gets copies of the app pointer and the path, so it holds no reference to this
    // handler's locals; the app itself must outlive it.
    return RunBlocking<Json>(
        [app, known] { return Result<Json>(build_support_report(*app, kVersion, known)); });
  });
  table.Bind("project_render_path", [](CommandContext& ctx, const Args& args) {
    return ProjectRenderPath(*ctx.app->folders, args.Text("id"), args.Text("name"));
  });
}

}  // namespace rb
