#include "core/install_kind.h"

#include <cstdlib>
#include <system_error>

namespace rb {

std::string install_kind_with_dpkg(const std::filesystem::path& dpkg) {
  if (std::getenv("APPIMAGE") != nullptr) return "linux-appimage";
  std::error_code ec;
  if (std::filesystem::exists(dpkg, ec)) return "linux-deb";
  return "linux-rpm";
}

std::string install_kind() { return install_kind_with_dpkg("/usr/bin/dpkg"); }

}  // namespace rb
