/*
 * Tells a deb system from an rpm one by whether dpkg exists, once the AppImage flag has been ruled
 * out.
 */
#include "core/install_kind.h"

#include <system_error>

namespace rb {

std::string install_kind_with_dpkg(bool appimage, const std::filesystem::path& dpkg) {
  if (appimage) return "linux-appimage";
  std::error_code ec;
  // With the error code overload a failed look does not throw; it answers false and so gives
  // "linux-rpm".
  if (std::filesystem::exists(dpkg, ec)) return "linux-deb";
  return "linux-rpm";
}

std::string install_kind(bool appimage) { return install_kind_with_dpkg(appimage, "/usr/bin/dpkg"); }

}  // namespace rb
