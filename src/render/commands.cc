#include "render/commands.h"

#include "render/render_state.h"
#include "render/render_control.h"
#include "render/subtitles.h"

namespace rb {

void RegisterRenderCommands(CommandTable& table) {
  table.Bind("render_cancel", [](CommandContext& context, const Args&) -> Result<Json> {
    if (context.app != nullptr && context.app->render_state != nullptr) {
      CancelRender(*context.app->render_state);
    }
    return Json(nullptr);
  });
  table.Bind("render_scratch_mp4", [](CommandContext&, const Args&) -> Result<Json> {
    return Json(TRY(PreviewScratchPath()));
  });
  BindSubtitleCommands(table);
}

}  // namespace rb
