#include "startup/wiring.h"

#include <string_view>

#include "capcut/commands.h"
#include "core/commands.h"
#include "llm/commands.h"
#include "motion/commands.h"
#include "narration/commands.h"
#include "projects/commands.h"
#include "render/commands.h"
#include "render_model/commands.h"
#include "stock/commands.h"
#include "story/commands.h"
#include "visuals/commands.h"

namespace rb {

void RegisterAllCommands(CommandTable& table) {
  RegisterCoreCommands(table);
  RegisterRenderModelCommands(table);
  RegisterProjectsCommands(table);
  RegisterRenderCommands(table);
  RegisterNarrationCommands(table);
  RegisterLlmCommands(table);
  RegisterStoryCommands(table);
  RegisterStockCommands(table);
  RegisterVisualsCommands(table);
  RegisterMotionCommands(table);
  RegisterCapcutCommands(table);
  BindPendingRecordShapes(table);
}

void BindPendingRecordShapes(CommandTable& table) {
  // The records of rows whose subsystems are not built yet. A subsystem that
  // binds its reader in its Register function replaces the shape check.
  static constexpr std::string_view kPending[] = {
      "StockPickRequest",
  };
  for (std::string_view record : kPending) table.BindRecordShape(record);
}

}  // namespace rb
