// Where the program keeps its files: the data root, the settings file in it,
// the library root override, the workspace under the system temp folder, the
// folders installed with the program, the install kind, the clocks and two
// thin file operations. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/files.h"  // ReplaceFileContents, for the settings writers
#include "core/poisonable_mutex.h"

namespace rb {

// DATA_ROOT: recorded once by the setup step; later records are ignored.
void record_data_root(const std::filesystem::path& dir);
// The recorded data root, or the system temp folder before one is recorded.
std::filesystem::path data_root();
std::filesystem::path settings_path();

// The trimmed string value of one key; none when missing, not a string or blank.
std::optional<std::string> read_setting_string(std::string_view key);
// Writers take turns, and each writes a sibling temporary file that replaces
// the settings file by a rename, so no reader ever meets a half-written file.
// Failure: "failed to encode settings: {}" or "failed to save settings: {}".
Result<void> write_setting_string(std::string_view key, std::string_view value);

// LIBRARY_ROOT: the optional library folder override, behind a lock that is
// poisoned when a holder fails while holding it.
using LibraryRootGuard = PoisonableMutex<std::optional<std::filesystem::path>>::Guard;
// Failure: "library lock poisoned".
Result<LibraryRootGuard> lock_library_root();
// The library folder in use: the override, else data_root()/"projects".
std::filesystem::path projects_dir();

// The workspace is shared by every user of the machine's temp folder, so it is
// made private: workspace_dir creates it with mode 0700 and refuses it when it
// is a symbolic link or belongs to another user.
std::filesystem::path workspace_root();
// `sub` may name nested folders ("graphics/job"); it must stay below the
// workspace (no absolute path, no ".." component).
// Failure: "failed to create workspace dir: {}".
Result<std::filesystem::path> workspace_dir(std::string_view sub);
// Failure: as workspace_dir.
Result<std::filesystem::path> scratch_path(std::string_view name);

// Folders installed with the program; resource_dir is the application's
// resource folder (empty when it cannot be resolved).
std::optional<std::filesystem::path> fonts_dir(const std::filesystem::path& resource_dir);
std::optional<std::filesystem::path> find_sfx_library(const std::filesystem::path& resource_dir);

std::uint64_t unix_now_secs();
// Milliseconds since the UNIX epoch; 64 bits hold 584 million years of them.
std::uint64_t now_unix_ms();
// The same readings of a given instant; 0 before the epoch.
std::uint64_t UnixSecsAt(std::chrono::system_clock::time_point when);
std::uint64_t UnixMsAt(std::chrono::system_clock::time_point when);

// All of `bytes` to an open file, going on after interrupted writes.
// Failure: the system's error text, "{} (os error {})".
Result<void> WriteAll(int fd, std::string_view bytes);
// The whole file, opened by the input rule (InputFile). Failure: the system's
// error text, "{} (os error {})", or the reason it is not a regular file.
Result<std::string> read_file_bytes(const std::filesystem::path& path);
// Failure: the system's error text, "{} (os error {})".
Result<void> write_file_bytes(const std::filesystem::path& path, std::string_view bytes);
Result<void> remove_file_path(const std::filesystem::path& path);
// A folder's entries in listing order; a listing that breaks off yields the
// entries read before it. Failure: the folder cannot be opened, the system's
// error text.
Result<std::vector<std::filesystem::directory_entry>> ListFolder(const std::filesystem::path& dir);

}  // namespace rb
