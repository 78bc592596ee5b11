// How the program was installed, for the application info, the update check
// and the diagnostics report. Thread-safe: looks at the file system on every
// call.
#pragma once

#include <filesystem>
#include <string>

namespace rb {

// "linux-appimage" when the program runs from an AppImage (start-up saw
// APPIMAGE set), else "linux-deb" or "linux-rpm".
std::string install_kind(bool appimage);

// install_kind() with the package manager's path given: "linux-appimage" when
// `appimage`, else "linux-deb" when `dpkg` exists (any kind of entry, links
// followed), else "linux-rpm".
std::string install_kind_with_dpkg(bool appimage, const std::filesystem::path& dpkg);

}  // namespace rb
