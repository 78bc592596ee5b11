// The command dispatcher: every call of the interface enters here. Inline
// commands are answered on the calling thread before InvokeHandler returns;
// task commands are started detached on the task pool and answer later.
// Thread contract: InvokeHandler is called on the window's main thread (or the
// invoke tool's); responders may fire from any thread.
#pragma once

#include "core/command.h"
#include "core/command_table.h"

namespace rb {

// Dispatches against the table of the call's services context (call.app,
// which must be set).
// True when the name is in the table; the call then belongs to the command.
// False when it is not: the call is dropped unanswered and the caller rejects
// it with "Command {} not found".
bool InvokeHandler(CommandCall call);

// Runs one row's argument reading and handler synchronously and answers the
// call. Used by InvokeHandler for both kinds.
void RunCommand(const CommandEntry& entry, CommandCall& call, std::any arrival = {});

// "Command {} not found"
std::string CommandNotFoundText(std::string_view name);

}  // namespace rb
