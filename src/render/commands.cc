/*
 * Binds the render, scratch file and GPU commands to their handlers, which call the render code
 * and answer JSON. render_video works in two steps: an arrival step arms a cancel token as the
 * call comes in, and the handler picks that token up later from the context. Failures leave a
 * handler early through TRY.
 */
#include "render/commands.h"

#include <fmt/format.h>

#include "core/settings.h"
#include "render/encoder_choice.h"
#include "render/render_command.h"
#include "render/render_control.h"
#include "render/render_state.h"
#include "render/subtitles.h"
#include "render_model/encoder_status.h"
#include "render_model/render_request.h"

namespace rb {

void RegisterRenderCommands(CommandTable& table) {
  table.Bind("render_cancel", [](CommandContext& context, const Args&) -> Result<Json> {
    if (context.app != nullptr && context.app->render_state != nullptr) {
      CancelRender(*context.app->render_state);
    }
    return Json(nullptr);
  });
  table.Bind("render_scratch_mp4", [](CommandContext& context, const Args&) -> Result<Json> {
    return Json(TRY(PreviewScratchPath(*context.app)));
  });
  table.Bind(
      "render_video",
      [](CommandContext& context, const Args& args) -> Result<Json> {
        std::optional<CancelToken> token;
        // The pointer form of any_cast gives null instead of throwing when the arrival step left
        // nothing, as it does without a render state; the token then stays empty.
        if (const auto* armed = std::any_cast<CancelToken>(&context.arrival)) token = *armed;
        const RenderRequest request = TRY(read_render_request_arg(context.name, args));
        return Json(TRY(run_render(*context.app, request, token)));
      },
      // The render's token is taken as the call comes in, so that a cancel
      // sent right after it reaches this render, whenever its task starts.
      [](AppContext& app) -> std::any {
        if (app.render_state == nullptr) return {};
        return app.render_state->Arm();
      });
  table.Bind("gpu_status", [](CommandContext& context, const Args& args) -> Result<Json> {
    return write_encoder_status(choose_encoder(*context.app, args.Flag("refresh")));
  });
  table.Bind("gpu_set_preference", [](CommandContext& context, const Args& args) -> Result<Json> {
    const std::string preference = args.Text("preference");
    if (!is_gpu_preference(preference)) {
      return Fail(fmt::format("unknown GPU preference '{}'", preference));
    }
    TRY_VOID(context.app->folders->write_setting_string("gpuPreference", preference));
    // Reached only once the preference is written, so a failed write leaves the current status
    // alone.
    clear_encoder_status(*context.app);
    return write_encoder_status(choose_encoder(*context.app, true));
  });
  BindSubtitleCommands(table);
}

}  // namespace rb
