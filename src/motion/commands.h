// The motion subsystem's entry in the command table: the commands that take
// in a rendered motion graphic frame by frame and its sound, finish it into a
// video of the project (or discard it), analyse a voice for the avatar's
// mouth, and read and save character files. Registration runs once, at
// start-up, before any call; the handlers it binds are thread-safe.
#pragma once

namespace rb {

class CommandTable;

// Binds the motion and character commands.
void RegisterMotionCommands(CommandTable& table);

}  // namespace rb
