/*
 * Prepares the folders at start-up in two stages that share one Folders object. The first resolves
 * and creates the data root, settles the library root from the settings and creates the library
 * folder; the second passes the resulting folders to the asset scope. The order matters, because
 * the settings are consulted only after the data root is recorded, and the library grant uses
 * whatever library root the first stage left behind. The first failure ends the sequence and
 * leaves the earlier steps in place.
 */
#include "startup/setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/json.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/app_identity.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// The error_code overload doesn't throw, so a path that can't be examined counts as not being a
// folder.
bool IsFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The earlier edition's library: its stored "libraryRoot", else its own
// "projects" folder.
fs::path LegacyCandidate(const fs::path& legacy) {
  const fs::path fallback = legacy / "projects";
  Result<std::string> text = read_file_bytes(legacy / "settings.json");
  // Any unreadable, malformed or blank setting leads to the fallback, never to an error. The
  // result is only a candidate: the caller still has to check that it is a folder.
  if (!text || !IsValidUtf8(*text)) return fallback;
  Result<Json> parsed = ParseJson(*text);
  if (!parsed || !parsed->is_object()) return fallback;
  auto member = parsed->find("libraryRoot");
  if (member == parsed->end() || !member->is_string()) return fallback;
  const std::string text_value = member->get<std::string>();
  const std::string trimmed(TrimWhiteSpace(text_value));
  if (trimmed.empty()) return fallback;
  return fs::path(trimmed);
}

Result<void> GrantFolder(AssetScope& scope, const fs::path& dir, AssetScope::Depth depth,
                         std::string_view what) {
  Result<void> granted = scope.AllowDirectory(dir, depth);
  if (!granted) {
    return Fail(fmt::format("could not grant access to the {}: {}", what, granted.error().message));
  }
  return Ok();
}

}  // namespace

// Tries the deepest folder first and climbs only when a parent is missing. With only /a present,
// /a/b/c fails with ENOENT, the recursion creates /a/b, and the second mkdir creates /a/b/c.
Result<void> CreateFolderAll(const fs::path& dir) {
  if (dir.empty()) return Ok();
  if (::mkdir(dir.c_str(), 0777) == 0) return Ok();
  // Saved at once, because the folder check below makes system calls that can overwrite errno.
  const int error = errno;
  if (IsFolder(dir)) return Ok();
  if (error != ENOENT) return Fail(OsErrorText(error));
  const fs::path parent = dir.parent_path();
  // A root path is its own parent, so this ends the recursion.
  if (parent == dir) return Fail(OsErrorText(error));
  TRY_VOID(CreateFolderAll(parent));
  // Another process may have created the folder since the first attempt, which is as good as
  // creating it here.
  if (::mkdir(dir.c_str(), 0777) == 0 || IsFolder(dir)) return Ok();
  return Fail(OsErrorText(errno));
}

void adopt_legacy_library(Folders& folders) {
  const fs::path root = folders.data_root();
  const fs::path parent = root.parent_path();
  if (parent.empty() || parent == root) return;
  const fs::path legacy = parent / std::string(kLegacyAppIdentifier);
  if (!IsFolder(legacy)) return;
  const fs::path candidate = LegacyCandidate(legacy);
  if (!IsFolder(candidate)) return;
  // A failed write leaves the library in the data root; the next start tries again.
  (void)folders.write_setting_string("libraryRoot", PathText(candidate));
}

Result<void> PrepareFolders(const SetupEnv& env) {
  Result<fs::path> data_dir = env.app_data_dir();
  if (!data_dir) {
    return Fail(fmt::format("could not resolve the app data dir: {}", data_dir.error().message));
  }
  if (Result<void> made = CreateFolderAll(*data_dir); !made) {
    return Fail(fmt::format("failed to create app data dir: {}", made.error().message));
  }
  Folders& folders = *env.folders;
  folders.record_data_root(*data_dir);

  // A settings file that cannot be looked up counts as missing.
  std::error_code error;
  // Adoption must come before the read below, so that a library root it stores already takes
  // effect in this run.
  if (!fs::exists(folders.settings_path(), error)) adopt_legacy_library(folders);

  if (std::optional<std::string> stored = folders.read_setting_string("libraryRoot")) {
    // The guard lives only until the end of this block, so the lock is released before
    // projects_dir is called.
    LibraryRootGuard guard = TRY(folders.lock_library_root());
    *guard = fs::path(*stored);
  }

  if (Result<void> made = CreateFolderAll(folders.projects_dir()); !made) {
    return Fail(fmt::format("failed to create library dir: {}", made.error().message));
  }
  return Ok();
}

Result<void> GrantMediaFolders(const SetupEnv& env) {
  AssetScope& scope = *env.scope;
  TRY_VOID(GrantFolder(scope, env.folders->projects_dir(), AssetScope::Depth::kRecursive, "library"));
  if (std::optional<fs::path> fonts = fonts_dir(env.resource_dir)) {
    TRY_VOID(GrantFolder(scope, *fonts, AssetScope::Depth::kOneLevel, "fonts"));
  }
  if (!env.resource_dir.empty()) {
    const fs::path music = env.resource_dir / "resources" / "music";
    if (IsFolder(music)) TRY_VOID(GrantFolder(scope, music, AssetScope::Depth::kOneLevel, "music"));
  }
  if (std::optional<fs::path> sfx = find_sfx_library(env.resource_dir)) {
    TRY_VOID(GrantFolder(scope, *sfx, AssetScope::Depth::kOneLevel, "sound effects"));
  }
  return Ok();
}

Result<void> setup_hook(const SetupEnv& env) {
  TRY_VOID(PrepareFolders(env));
  return GrantMediaFolders(env);
}

}  // namespace rb
