// Binds every subsystem's handlers and record checkers into a command table.
#pragma once

#include "core/command_table.h"

namespace rb {

// REQUIRES: before any call is dispatched against `table`.
void RegisterAllCommands(CommandTable& table);

}  // namespace rb
