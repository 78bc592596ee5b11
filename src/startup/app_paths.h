// Where this program's per-user files live: the application identifier, the
// identifier of the earlier edition whose library is adopted on first start,
// the per-user data folder and the log folder. Thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace rb {

inline constexpr std::string_view kAppIdentifier = "app.reelbinder.desktop";
inline constexpr std::string_view kLegacyAppIdentifier = "app.reelbinder.studio";

// The user's data folder: XDG_DATA_HOME when it is set and absolute, else
// ".local/share" in the home folder (HOME, else the account's home folder).
// Failure: "unknown path".
Result<std::filesystem::path> UserDataDir();
// UserDataDir() joined with the application identifier.
Result<std::filesystem::path> AppDataDir();
// AppDataDir() joined with "logs"; neither created nor tested.
Result<std::filesystem::path> LogDir();

}  // namespace rb
