#include "core/commands.h"

namespace rb {

void RegisterKeychainCommands(CommandTable& table) { (void)table; }

}  // namespace rb
