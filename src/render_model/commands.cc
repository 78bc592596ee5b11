#include "render_model/commands.h"

namespace rb {

void RegisterRenderModelCommands(CommandTable& table) { (void)table; }

}  // namespace rb
