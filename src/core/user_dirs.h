// The per-user folders the program resolves by itself: the user's data folder
// (XDG rules), the application's data folder in it and the log folder below
// that. Nothing here creates or tests a folder. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace rb {

// Where the user's data folder comes from; production reads the environment
// and the account database.
struct UserDirsSource {
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
  std::optional<std::string> home;           // HOME
  // The home folder of the user's account entry, asked only when needed.
  std::function<std::optional<std::string>()> account_home;
};

UserDirsSource SystemUserDirsSource();

// XDG_DATA_HOME when it begins with '/', else ".local/share" in HOME (an
// empty HOME counts as unset), else in the account entry's home folder.
// Failure: "unknown path".
Result<std::filesystem::path> UserDataDir(const UserDirsSource& source);
Result<std::filesystem::path> UserDataDir();

// The user's data folder joined with the application identifier.
// Failure: "unknown path".
Result<std::filesystem::path> AppDataDir();

// The application's log folder: the application data folder joined with
// "logs". Failure: "unknown path".
Result<std::filesystem::path> LogDir(const UserDirsSource& source);
Result<std::filesystem::path> LogDir();

}  // namespace rb
