// The library folder: what is in use, and moving it to a folder the user
// picks, optionally with the projects. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/command.h"
#include "core/error.h"
#include "core/json.h"
#include "core/settings.h"

namespace rb {

struct LibraryInfo {
  std::filesystem::path root;
  std::filesystem::path default_root;
  bool is_custom = false;
  std::uint64_t project_count = 0;
  Json ToJson() const;
};

std::filesystem::path default_library_root(const Folders& folders);
// False also when the library-root lock is poisoned.
bool library_is_custom(Folders& folders);
LibraryInfo build_library_info(Folders& folders);
// The folders of `dir` (links followed) whose names do not begin with '.';
// 0 when it cannot be listed.
std::uint64_t build_library_info_count(const std::filesystem::path& dir);

// Copies a folder with its contents and permission bits. Symbolic links are
// copied as links, never followed, so a copy cannot reach outside the library.
// Failure: "failed to create {}: {}", "failed to read {}: {}", "failed to copy {}: {}".
Result<void> copy_dir_recursive(const std::filesystem::path& source,
                                const std::filesystem::path& destination);

// Two paths name the same folder when their components match, ignoring
// repeated separators, a trailing separator and "." components.
bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b);

// The library_set_root body. `scope` receives the grant of the new folder;
// null skips the grant.
Result<Json> LibrarySetRoot(Folders& folders, std::optional<std::string> path, bool move_existing,
                            AssetScope* scope);

}  // namespace rb
