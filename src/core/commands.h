// Binds the core's own command handlers (application info, interface logging,
// the key store, cancelling, the update-install refusal) into the table.
#pragma once

#include "core/command_table.h"

namespace rb {

// REQUIRES: start-up, before any call arrives.
void RegisterCoreCommands(CommandTable& table);

// The parts, each beside the code it serves.
void RegisterAppCommands(CommandTable& table);       // app_commands.cc
void RegisterKeychainCommands(CommandTable& table);  // keychain_commands.cc
void RegisterSettingsCommands(CommandTable& table);  // settings_commands.cc

}  // namespace rb
