#include "render/render_control.h"

#include <fmt/format.h>

#include "core/settings.h"
#include "core/text.h"

namespace rb {

void CancelRender(RenderState& state) {
  // The flag goes first: a render step that starts after the child was taken
  // sees it and does not start another child.
  state.cancel.store(true);
  if (std::shared_ptr<ChildProcess> child = state.TakeChild()) child->Kill();
}

Result<std::string> PreviewScratchPath() {
  const std::filesystem::path path = TRY(scratch_path(fmt::format("preview_{}.mp4", now_unix_ms())));
  return PathText(path);
}

}  // namespace rb
