#pragma once

#include "core/command_table.h"

namespace rb {

// Binds the story-planning commands and the readers of their records.
void RegisterStoryCommands(CommandTable& table);

}  // namespace rb
