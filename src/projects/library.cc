/*
 * Reports on the library folder and switches it to another one. A switch creates the target, tries
 * it with a probe file, moves the project folders if asked, and only then changes the root in
 * memory and in the settings. The move tries a rename for each folder and otherwise copies it and
 * removes the source. The root in use is state shared through Folders and is changed under its
 * lock.
 */
#include "projects/library.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"
#include "projects/project_store.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

// Splits a path for comparison by text alone: "/a/./b/" gives "/", "a", "b", because a trailing
// separator leaves an empty component. Links and ".." stay as written.
std::vector<std::string> Components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

// The absolute, link-resolved form as far as it exists, for the containment
// test that keeps a move from copying the library into itself.
fs::path ResolvedForContainment(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  // The target may not exist yet: weakly_canonical resolves links in the part that exists and
  // keeps the rest, where canonical would fail.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

// Moves the folders directly under the library, including links to folders and names beginning
// with '.'; loose files stay. A library that cannot be opened counts as having nothing to move.
Result<void> MoveLibrary(const fs::path& current, const fs::path& target) {
  std::error_code ec;
  fs::directory_iterator it(current, ec);
  if (ec) return Ok();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    const fs::path source = it->path();
    const fs::path destination = target / source.filename();
    // A name already taken in the target, even by a dangling link, is neither merged nor
    // overwritten; that folder stays in the old library. This also stops a move between two paths
    // that lead to one folder.
    if (fs::exists(fs::symlink_status(destination, entry_ec))) continue;
    // A rename cannot cross file systems, so a failure here falls through to copy and remove.
    fs::rename(source, destination, entry_ec);
    if (!entry_ec) continue;
    std::error_code link_ec;
    if (fs::is_symlink(fs::symlink_status(source, link_ec))) {
      // A link to a project folder elsewhere moves as a link.
      fs::copy_symlink(source, destination, link_ec);
      if (link_ec) {
        return Fail(fmt::format("failed to copy {}: {}", PathText(source), OsErrorText(link_ec)));
      }
    } else {
      TRY_VOID(copy_dir_recursive(source, destination));
    }
    // For a link, remove_all deletes the link itself and leaves the folder it points to.
    fs::remove_all(source, entry_ec);
    if (entry_ec) {
      return Fail(fmt::format("moved '{}' but could not remove the original: {}",
                              PathText(destination), OsErrorText(entry_ec)));
    }
  }
  return Ok();
}

}  // namespace

Json LibraryInfo::ToJson() const {
  Json out = Json::object();
  out["root"] = PathText(root);
  out["defaultRoot"] = PathText(default_root);
  out["isCustom"] = is_custom;
  out["projectCount"] = project_count;
  return out;
}

fs::path default_library_root(const Folders& folders) { return folders.data_root() / "projects"; }

bool library_is_custom(Folders& folders) {
  auto guard = folders.lock_library_root();
  if (!guard) return false;
  return (**guard).has_value();
}

// Goes by type and name without looking inside: "p1", ".trash" and "notes.txt" give 1.
std::uint64_t build_library_info_count(const fs::path& dir) {
  auto entries = ListFolder(dir);
  if (!entries) return 0;
  std::uint64_t count = 0;
  for (const fs::directory_entry& entry : *entries) {
    std::error_code entry_ec;
    if (!entry.is_directory(entry_ec) || entry_ec) continue;
    if (entry.path().filename().native().starts_with('.')) continue;
    ++count;
  }
  return count;
}

LibraryInfo build_library_info(Folders& folders) {
  LibraryInfo info;
  info.root = folders.projects_dir();
  info.default_root = default_library_root(folders);
  info.is_custom = library_is_custom(folders);
  info.project_count = build_library_info_count(info.root);
  return info;
}

bool SameFolder(const fs::path& a, const fs::path& b) { return Components(a) == Components(b); }

Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return Fail(fmt::format("failed to create {}: {}", PathText(destination), OsErrorText(ec)));
  fs::directory_iterator it(source, ec);
  if (ec) return Fail(fmt::format("failed to read {}: {}", PathText(source), OsErrorText(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The source folder is removed once its copy is complete, so a listing
    // that breaks off must not pass for a complete copy.
    if (ec) return Fail(fmt::format("failed to read {}: {}", PathText(source), OsErrorText(ec)));
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    std::error_code entry_ec;
    const fs::file_status own = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    // Tested on the entry's own status and before is_directory: following a link to a parent
    // folder would recurse without end.
    if (fs::is_symlink(own)) {
      fs::copy_symlink(from, to, entry_ec);
    } else if (fs::is_directory(own)) {
      TRY_VOID(copy_dir_recursive(from, to));
      continue;
    } else {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, entry_ec);
      if (!entry_ec) {
        const fs::file_status copied = fs::status(from, entry_ec);
        if (!entry_ec) fs::permissions(to, copied.permissions(), entry_ec);
      }
    }
    if (entry_ec) {
      return Fail(fmt::format("failed to copy {}: {}", PathText(from), OsErrorText(entry_ec)));
    }
  }
  return Ok();
}

// A missing or blank path selects the default folder. Choosing the folder already in use changes
// nothing on disk or in the settings, but still grants access and returns the current info.
Result<Json> LibrarySetRoot(Folders& folders, std::optional<std::string> path, bool move_existing,
                            AssetScope* scope) {
  std::optional<fs::path> chosen;
  if (path) {
    const std::string_view trimmed = TrimWhiteSpace(*path);
    if (!trimmed.empty()) chosen = fs::path(std::string(trimmed));
  }
  const fs::path current = folders.projects_dir();
  const fs::path target = chosen ? *chosen : default_library_root(folders);

  if (!SameFolder(target, current)) {
    if (move_existing &&
        IsPathWithin(ResolvedForContainment(target), ResolvedForContainment(current),
                     FolderItself::kOutside)) {
      return Fail(fmt::format("cannot move the library into a folder inside it: {}",
                              PathText(target)));
    }
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return Fail(fmt::format("cannot use that folder: {}", OsErrorText(ec)));
    // Creating the folder proves nothing about one that already existed, so a small file is
    // written before projects move.
    const fs::path probe = target / ".reelbinder-write-test";
    if (auto written = write_file_bytes(probe, "ok"); !written) {
      return Fail(fmt::format("that folder is not writable: {}", written.error().message));
    }
    (void)remove_file_path(probe);
    if (move_existing) TRY_VOID(MoveLibrary(current, target));
    {
      // The root changes only after the move has succeeded, so an error above leaves the old
      // folder in use. The block drops the lock before the setting is written.
      auto guard = TRY(folders.lock_library_root());
      *guard = chosen;
    }
    TRY_VOID(folders.write_setting_string("libraryRoot", chosen ? PathText(*chosen) : ""));
  }
  if (scope != nullptr) {
    // The new root is already in force here; a failed grant is reported, not undone.
    if (auto granted = scope->AllowDirectory(target, AssetScope::Depth::kRecursive); !granted) {
      return Fail(fmt::format("library moved, but granting media access failed: {}",
                              granted.error().message));
    }
  }
  return build_library_info(folders).ToJson();
}

}  // namespace rb
