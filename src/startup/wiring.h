// Binds every subsystem's handlers into the command table, once.
#pragma once

namespace rb {

// Thread-safe; later calls do nothing.
void RegisterAllCommands();

}  // namespace rb
