// Where the program keeps its files: the data root, the settings file in it,
// the library root override, the workspace under the system temp folder, the
// folders installed with the program, the install kind, the clocks and two
// thin file operations. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/files.h"  // ReplaceFileContents, for the settings writers
#include "core/poisonable_mutex.h"

namespace rb {

// The folders one program works in: the data root with the settings file in
// it, the library folder (with its override) and the workspace under the
// system temp folder. Start-up (src/startup) resolves them once from the
// settings and the environment; the services context holds them, and each
// test makes its own. Thread-safe.
class Folders {
 public:
  // `temp_dir`: the system temp folder, which the workspace lies in and which
  // stands for the data root until one is recorded.
  explicit Folders(std::filesystem::path temp_dir,
                   std::optional<std::filesystem::path> data_root = std::nullopt);
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;

  // The data root: recorded once by the setup step; later records are ignored.
  void record_data_root(const std::filesystem::path& dir);
  // The recorded data root, or the system temp folder before one is recorded.
  std::filesystem::path data_root() const;
  std::filesystem::path settings_path() const;

  // The trimmed string value of one key; none when missing, not a string or
  // blank.
  std::optional<std::string> read_setting_string(std::string_view key) const;
  // Writers take turns, and each writes a sibling temporary file that
  // replaces the settings file by a rename, so no reader ever meets a
  // half-written file. Failure: "failed to encode settings: {}" or "failed to
  // save settings: {}".
  Result<void> write_setting_string(std::string_view key, std::string_view value);

  // The optional library folder override, behind a lock that is poisoned when
  // a holder fails while holding it. Failure: "library lock poisoned".
  using LibraryRootGuard = PoisonableMutex<std::optional<std::filesystem::path>>::Guard;
  Result<LibraryRootGuard> lock_library_root();
  // The library folder in use: the override, else data_root()/"projects".
  std::filesystem::path projects_dir();

  // The workspace is shared by every user of the machine's temp folder, so it
  // is made private: workspace_dir creates it with mode 0700 and refuses it
  // when it is a symbolic link or belongs to another user.
  std::filesystem::path workspace_root() const;
  // `sub` may name nested folders ("graphics/job"); it must stay below the
  // workspace (no absolute path, no ".." component).
  // Failure: "failed to create workspace dir: {}".
  Result<std::filesystem::path> workspace_dir(std::string_view sub) const;
  // Failure: as workspace_dir.
  Result<std::filesystem::path> scratch_path(std::string_view name) const;

 private:
  const std::filesystem::path temp_dir_;
  mutable std::mutex data_root_mu_;
  std::optional<std::filesystem::path> data_root_;
  PoisonableMutex<std::optional<std::filesystem::path>> library_root_;
  std::mutex settings_write_mu_;
};
using LibraryRootGuard = Folders::LibraryRootGuard;

// The system temp folder named by a TMPDIR value: the value when it is set
// and not empty, else /tmp. (std::filesystem::temp_directory_path would also
// read TMP, TEMP and TEMPDIR, and refuses a TMPDIR that is not a folder yet,
// which the workspace creates with its missing parents.) An empty TMPDIR
// would put the workspace in the working folder, so it counts as unset.
std::filesystem::path SystemTempDir(const std::optional<std::string>& tmpdir);

// Folders installed with the program; resource_dir is the application's
// resource folder (empty when it cannot be resolved).
std::optional<std::filesystem::path> fonts_dir(const std::filesystem::path& resource_dir);
std::optional<std::filesystem::path> find_sfx_library(const std::filesystem::path& resource_dir);

// Seconds and milliseconds since the UNIX epoch of a given instant (64 bits
// last 584 million years); 0 before the epoch.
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
