// Binds this subsystem's command handlers and record readers into the table.
#pragma once

#include "core/command_table.h"

namespace rb {

// REQUIRES: start-up, before any call arrives.
void RegisterNarrationCommands(CommandTable& table);

}  // namespace rb
