// The update commands. `update_check` asks the maker's update server whether
// a newer version exists and answers what the interface needs to offer it;
// `update_download` refuses, because Linux builds are fetched from the website
// by the user. Nothing is kept between checks: each one asks afresh with a
// client of its own.
//
// Thread contract: the handlers are thread-safe and share nothing, so several
// checks may run at once. The test seam below is process-wide.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/command_table.h"

namespace rb {

// The maker's update server, built into the program.
inline constexpr std::string_view kUpdateServerBase = "https://updates.reelbinder.app";
inline constexpr std::string_view kUpdateDownloadRefusal =
    "This update has to be downloaded from the website.";

// Binds `update_check` and `update_download`.
// REQUIRES: start-up, before any call arrives.
void BindUpdateCommands(CommandTable& table);

// For tests only: sends update checks to `base` instead of the built-in
// server; none restores it. The program never calls this, and nothing a user
// controls (environment, files) reaches it.
void SetUpdateServerForTesting(std::optional<std::string> base);

// Points update checks at `base` for a scope and restores the built-in server
// afterwards.
class ScopedUpdateServer {
 public:
  explicit ScopedUpdateServer(std::string base) { SetUpdateServerForTesting(std::move(base)); }
  ~ScopedUpdateServer() { SetUpdateServerForTesting(std::nullopt); }
  ScopedUpdateServer(const ScopedUpdateServer&) = delete;
  ScopedUpdateServer& operator=(const ScopedUpdateServer&) = delete;
};

}  // namespace rb
