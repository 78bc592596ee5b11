// Binds the visuals subsystem's command handlers into the table.
#pragma once

#include "core/command_table.h"

namespace rb {

// REQUIRES: start-up, before any call arrives.
void RegisterVisualsCommands(CommandTable& table);

}  // namespace rb
