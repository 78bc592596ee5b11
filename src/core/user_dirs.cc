/*
 * Works out per-user folders from the values the caller passes in. AppDataDir and LogDir both
 * extend UserDataDir, so its failure ends them too.
 */
#include "core/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "core/app_identity.h"

namespace rb {

std::optional<std::string> AccountHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small for the entry, so it doubles and the lookup runs
    // again; once it has reached 1 MiB the function gives up and returns none.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }
}

Result<std::filesystem::path> UserDataDir(const UserDirsSource& source) {
  // The XDG rules count a relative path as invalid, so one falls through to the home folder just
  // as an unset value does.
  if (source.xdg_data_home && source.xdg_data_home->starts_with('/')) {
    return std::filesystem::path(*source.xdg_data_home);
  }
  std::optional<std::string> home = source.home;
  if (!home || home->empty()) home = source.account_home ? source.account_home() : std::nullopt;
  if (!home || home->empty()) return Fail("unknown path");
  return std::filesystem::path(*home) / ".local" / "share";
}

Result<std::filesystem::path> AppDataDir(const UserDirsSource& source) {
  return TRY(UserDataDir(source)) / std::string(kAppIdentifier);
}

Result<std::filesystem::path> LogDir(const UserDirsSource& source) {
  return TRY(UserDataDir(source)) / std::string(kAppIdentifier) / "logs";
}

}  // namespace rb
