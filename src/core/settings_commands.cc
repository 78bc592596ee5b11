#include "core/commands.h"

namespace rb {

void RegisterSettingsCommands(CommandTable& table) { (void)table; }

}  // namespace rb
