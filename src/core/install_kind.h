// How the program was installed, for the application info and the
// diagnostics report. install_kind() itself is declared in core/settings.h.
#pragma once

#include <filesystem>
#include <string>

namespace rb {

// install_kind() with the package manager's path given: "linux-appimage" when
// APPIMAGE is set (to anything, the empty text included), else "linux-deb"
// when `dpkg` exists (any kind of entry, links followed), else "linux-rpm".
std::string install_kind_with_dpkg(const std::filesystem::path& dpkg);

}  // namespace rb
