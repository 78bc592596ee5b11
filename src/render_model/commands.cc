#include "render_model/commands.h"

#include "render_model/render_request.h"
#include "render_model/scene.h"

namespace rb {
namespace {

template <typename T>
RecordChecker CheckerFor() {
  return [](const Json& value) -> Result<void> {
    TRY(ReadValue(value, TypeOf<T>()));
    return Ok();
  };
}

}  // namespace

void RegisterRenderModelCommands(CommandTable& table) {
  table.BindRecord("RenderRequest", CheckerFor<RenderRequest>());
  table.BindRecord("RenderScene", CheckerFor<RenderScene>());
}

}  // namespace rb
