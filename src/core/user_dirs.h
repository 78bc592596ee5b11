// The per-user folders the program resolves by itself from what start-up read
// of the environment: the user's data folder (XDG rules), the application's
// data folder in it and the log folder below that. Nothing here creates or
// tests a folder. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/environment.h"
#include "core/error.h"

namespace rb {

// The home folder of this user's account entry; none when it has none.
std::optional<std::string> AccountHome();

// XDG_DATA_HOME when it begins with '/', else ".local/share" in HOME (an
// empty HOME counts as unset), else in the account entry's home folder.
// Failure: "unknown path".
Result<std::filesystem::path> UserDataDir(const UserDirsSource& source);

// The user's data folder joined with the application identifier.
// Failure: "unknown path".
Result<std::filesystem::path> AppDataDir(const UserDirsSource& source);

// The application's log folder: the application data folder joined with
// "logs". Failure: "unknown path".
Result<std::filesystem::path> LogDir(const UserDirsSource& source);

}  // namespace rb
