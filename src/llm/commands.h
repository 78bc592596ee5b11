// Binds the language-model commands into the command table.
#pragma once

#include "core/command_table.h"

namespace rb {

void RegisterLlmCommands(CommandTable& table);

}  // namespace rb
