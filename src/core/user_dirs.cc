#include "core/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/app_identity.h"

namespace rb {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> AccountHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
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

}  // namespace

UserDirsSource SystemUserDirsSource() {
  return UserDirsSource{Env("XDG_DATA_HOME"), Env("HOME"), AccountHome};
}

Result<std::filesystem::path> UserDataDir(const UserDirsSource& source) {
  if (source.xdg_data_home && source.xdg_data_home->starts_with('/')) {
    return std::filesystem::path(*source.xdg_data_home);
  }
  std::optional<std::string> home = source.home;
  if (!home || home->empty()) home = source.account_home ? source.account_home() : std::nullopt;
  if (!home || home->empty()) return Fail("unknown path");
  return std::filesystem::path(*home) / ".local" / "share";
}

Result<std::filesystem::path> UserDataDir() { return UserDataDir(SystemUserDirsSource()); }

Result<std::filesystem::path> AppDataDir() {
  return TRY(UserDataDir()) / std::string(kAppIdentifier);
}

Result<std::filesystem::path> LogDir(const UserDirsSource& source) {
  return TRY(UserDataDir(source)) / std::string(kAppIdentifier) / "logs";
}

Result<std::filesystem::path> LogDir() { return LogDir(SystemUserDirsSource()); }

}  // namespace rb
