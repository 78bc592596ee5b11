#include "narration/commands.h"

namespace rb {

void RegisterNarrationCommands(CommandTable& table) { (void)table; }

}  // namespace rb
