/*
 * Fills the command table by running each area's registration in turn.
 */
#include "core/commands.h"

namespace rb {

void RegisterCoreCommands(CommandTable& table) {
  RegisterAppCommands(table);
  RegisterKeychainCommands(table);
  RegisterSettingsCommands(table);
}

}  // namespace rb
