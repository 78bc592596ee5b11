// Binds every subsystem's handlers and record checkers into a command table.
#pragma once

#include "core/command_table.h"

namespace rb {

// REQUIRES: before any call is dispatched against `table`.
void RegisterAllCommands(CommandTable& table);

// Shape-only checks for the records of rows still to be built, for those not
// bound by then; RegisterAllCommands ends with it.
void BindPendingRecordShapes(CommandTable& table);

}  // namespace rb
