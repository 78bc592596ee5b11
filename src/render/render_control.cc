/*
 * Both calls only delegate: cancelling goes through the shared render state, and a preview name
 * varies only with the clock's millisecond reading.
 */
#include "render/render_control.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/settings.h"
#include "core/text.h"

namespace rb {

void CancelRender(RenderState& state) {
  state.Cancel();
}

Result<std::string> PreviewScratchPath(const AppContext& app) {
  const std::filesystem::path path =
      TRY(app.folders->scratch_path(fmt::format("preview_{}.mp4", app.clock->UnixMs())));
  return PathText(path);
}

}  // namespace rb
