#include "startup/wiring.h"

#include <mutex>

#include "capcut/commands.h"
#include "core/commands.h"
#include "narration/commands.h"
#include "projects/commands.h"
#include "render/commands.h"
#include "render_model/commands.h"
#include "stock/commands.h"

namespace rb {

void RegisterAllCommands() {
  static std::once_flag once;
  std::call_once(once, [] {
    CommandTable& table = CommandTable::Get();
    RegisterCoreCommands(table);
    RegisterRenderModelCommands(table);
    RegisterProjectsCommands(table);
    RegisterRenderCommands(table);
    RegisterNarrationCommands(table);
    RegisterStockCommands(table);
    RegisterCapcutCommands(table);
  });
}

}  // namespace rb
