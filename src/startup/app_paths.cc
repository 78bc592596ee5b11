/*
 * Works out the per-user data and log folders from environment variables, with the account
 * database as a last resort. The later paths build on the first, so its failure is passed up to
 * their callers.
 */
#include "startup/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace rb {
namespace {

std::string HomeFolder() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> UserDataDir() {
  // A relative value is ignored: "data" with HOME "/home/u" gives "/home/u/.local/share".
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  const std::string home = HomeFolder();
  if (home.empty()) return Fail("unknown path");
  return std::filesystem::path(home) / ".local" / "share";
}

Result<std::filesystem::path> AppDataDir() {
  return TRY(UserDataDir()) / std::string(kAppIdentifier);
}

Result<std::filesystem::path> LogDir() { return TRY(AppDataDir()) / "logs"; }

}  // namespace rb
