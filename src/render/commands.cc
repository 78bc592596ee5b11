#include "render/commands.h"

namespace rb {

void RegisterRenderCommands(CommandTable& table) { (void)table; }

}  // namespace rb
