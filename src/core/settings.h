// Where the program keeps its files: the data root, the settings file in it,
// the library root override, the workspace under the system temp folder, the
// folders installed with the program, the install kind, the clocks and two
// thin file operations. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/poisonable_mutex.h"

namespace rb {

// DATA_ROOT: recorded once by the setup step; later records are ignored.
void record_data_root(const std::filesystem::path& dir);
// The recorded data root, or the system temp folder before one is recorded.
std::filesystem::path data_root();
std::filesystem::path settings_path();

// The trimmed string value of one key; none when missing, not a string or blank.
std::optional<std::string> read_setting_string(std::string_view key);
// Failure: "failed to encode settings: {}" or "failed to save settings: {}".
Result<void> write_setting_string(std::string_view key, std::string_view value);

// LIBRARY_ROOT: the optional library folder override, behind a lock that is
// poisoned when a holder fails while holding it.
using LibraryRootGuard = PoisonableMutex<std::optional<std::filesystem::path>>::Guard;
// Failure: "library lock poisoned".
Result<LibraryRootGuard> lock_library_root();
// The library folder in use: the override, else data_root()/"projects".
std::filesystem::path projects_dir();

std::filesystem::path workspace_root();
// Failure: "failed to create workspace dir: {}".
Result<std::filesystem::path> workspace_dir(std::string_view sub);
// Failure: as workspace_dir.
Result<std::filesystem::path> scratch_path(std::string_view name);

// Folders installed with the program; resource_dir is the application's
// resource folder (empty when it cannot be resolved).
std::optional<std::filesystem::path> fonts_dir(const std::filesystem::path& resource_dir);
std::optional<std::filesystem::path> find_sfx_library(const std::filesystem::path& resource_dir);

// "linux-appimage", "linux-deb" or "linux-rpm".
std::string install_kind();

std::uint64_t unix_now_secs();
// Milliseconds since the UNIX epoch (the 128-bit width of the original is not
// needed: 64 bits last 584 million years).
std::uint64_t now_unix_ms();

// Failure: the system's error text, "{} (os error {})".
Result<void> write_file_bytes(const std::filesystem::path& path, std::string_view bytes);
Result<void> remove_file_path(const std::filesystem::path& path);

}  // namespace rb
