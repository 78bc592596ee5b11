#include "capcut/commands.h"

namespace rb {

void RegisterCapcutCommands(CommandTable& table) { (void)table; }

}  // namespace rb
