#include "core/commands.h"

namespace rb {

void RegisterAppCommands(CommandTable& table) { (void)table; }

}  // namespace rb
