/*
 * Connects the command names of the visuals subsystem to the functions that do the work. The
 * handlers take the app from the command context, read their arguments out of `args` and pass both
 * on. Preview and generation first turn the arguments into an ImageGenRequest and stop with its
 * error if that fails. The three imports run through RunBlocking, while the other handlers call
 * their function directly.
 */
#include "visuals/commands.h"

#include <string>

#include "core/pool.h"
#include "visuals/generate.h"
#include "visuals/image_server.h"
#include "visuals/imports.h"
#include "visuals/models.h"
#include "visuals/refs.h"
#include "visuals/request.h"

namespace rb {

void RegisterVisualsCommands(CommandTable& table) {
  // The value is read only to learn whether it can be read; the record itself is dropped.
  table.BindRecord("ImageGenRequest", [](const Json& value) -> Result<void> {
    TRY(Read<ImageGenRequest>(value));
    return Ok();
  });
  table.Bind("image_prompt_preview", [](CommandContext& context, const Args& args) -> Result<Json> {
    const ImageGenRequest request = TRY(ReadImageGenRequest(args));
    return Json(image_prompt_preview(*context.app, request));
  });
  table.Bind("image_generate", [](CommandContext& context, const Args& args) -> Result<Json> {
    const ImageGenRequest request = TRY(ReadImageGenRequest(args));
    return image_generate(*context.app, request);
  });
  table.Bind("image_list_models", [](CommandContext& context, const Args& args) {
    return image_list_models(*context.app, args.Text("provider"));
  });
  // The connection test gives up after its own 8 s; no tag cancels it.
  table.Bind("reelbinder_image_check", [](CommandContext& context, const Args&) {
    return reelbinder_image_check(*context.app, CancelToken::Never());
  });
  table.Bind("media_import", [](CommandContext& context, const Args& args) {
    const AppContext& app = *context.app;
    // The arguments are read here, before the work is handed over, so the lambda does not touch
    // `args`. The app is held by reference and has to outlive the work.
    return RunBlocking<Json>([&app, project = args.Text("projectId"),
                              src = args.Text("srcPath")] {
      return media_import(app, project, src);
    });
  });
  table.Bind("visual_import", [](CommandContext& context, const Args& args) {
    const AppContext& app = *context.app;
    return RunBlocking<Json>([&app, project = args.Text("projectId"),
                              scene = args.Text("sceneId"), src = args.Text("srcPath")] {
      return visual_import(app, project, scene, src);
    });
  });
  table.Bind("reference_import", [](CommandContext& context, const Args& args) {
    const AppContext& app = *context.app;
    return RunBlocking<Json>([&app, project = args.Text("projectId"),
                              src = args.Text("srcPath"), name = args.Text("name")] {
      return reference_import(app, project, src, name);
    });
  });
  table.Bind("reference_remove", [](CommandContext& context, const Args& args) {
    return reference_remove(*context.app, args.Text("projectId"), args.Text("path"));
  });
}

}  // namespace rb
