// How the program was installed, for the application info, the update check
// and the diagnostics report. Thread-safe: reads the environment and the file
// system on every call.
#pragma once

#include <filesystem>
#include <string>

namespace rb {

// "linux-appimage", "linux-deb" or "linux-rpm".
std::string install_kind();

// install_kind() with the package manager's path given: "linux-appimage" when
// APPIMAGE is set (to anything, the empty text included), else "linux-deb"
// when `dpkg` exists (any kind of entry, links followed), else "linux-rpm".
std::string install_kind_with_dpkg(const std::filesystem::path& dpkg);

}  // namespace rb
