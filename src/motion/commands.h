#pragma once

namespace rb {

class CommandTable;

// Binds the motion and character commands.
void RegisterMotionCommands(CommandTable& table);

}  // namespace rb
