#include "stock/commands.h"

namespace rb {

void RegisterStockCommands(CommandTable& table) { (void)table; }

}  // namespace rb
