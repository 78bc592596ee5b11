// The update commands. `update_check` asks the maker's update server whether
// a newer version exists and answers what the interface needs to offer it;
// `update_download` refuses, because Linux builds are fetched from the website
// by the user. Nothing is kept between checks: each one asks afresh with a
// client of its own.
//
// The server's address is the services context's base "update".
// Thread contract: the handlers are thread-safe and share nothing, so several
// checks may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/command_table.h"

namespace rb {

inline constexpr std::string_view kUpdateDownloadRefusal =
    "This update has to be downloaded from the website.";

// Binds `update_check` and `update_download`.
// REQUIRES: start-up, before any call arrives.
void BindUpdateCommands(CommandTable& table);

}  // namespace rb
