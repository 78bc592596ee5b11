#include "projects/commands.h"

namespace rb {

void RegisterProjectsCommands(CommandTable& table) { (void)table; }

}  // namespace rb
