#include "render/render_control.h"

#include <fmt/format.h>

#include "core/settings.h"
#include "core/text.h"

namespace rb {

void CancelRender(RenderState& state) {
  state.Cancel();
}

Result<std::string> PreviewScratchPath() {
  const std::filesystem::path path = TRY(scratch_path(fmt::format("preview_{}.mp4", now_unix_ms())));
  return PathText(path);
}

}  // namespace rb
