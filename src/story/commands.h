// The story subsystem's entry in the command table: the commands that plan a
// video from its narration with a chat model (the key's limits plan, the run
// estimate, the scene director, the story bible and the visual prompts) and
// the readers of their request records. Registration runs once, at start-up,
// before any call; the handlers take everything they use from the services
// context, and the planners block on their chat calls, never on the window.
#pragma once

#include "core/command_table.h"

namespace rb {

// Binds the story-planning commands and the readers of their records.
void RegisterStoryCommands(CommandTable& table);

}  // namespace rb
