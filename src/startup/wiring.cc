#include "startup/wiring.h"

#include "capcut/commands.h"
#include "core/commands.h"
#include "narration/commands.h"
#include "projects/commands.h"
#include "render/commands.h"
#include "render_model/commands.h"
#include "stock/commands.h"
#include "visuals/commands.h"

namespace rb {

void RegisterAllCommands(CommandTable& table) {
  RegisterCoreCommands(table);
  RegisterRenderModelCommands(table);
  RegisterProjectsCommands(table);
  RegisterRenderCommands(table);
  RegisterNarrationCommands(table);
  RegisterStockCommands(table);
  RegisterVisualsCommands(table);
  RegisterCapcutCommands(table);
}

}  // namespace rb
