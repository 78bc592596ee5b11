#include "shell/asset_scope.h"

#include <algorithm>
#include <system_error>

#include "core/files.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// The grant's own folder in canonical form; a folder that does not exist yet
// keeps its lexical normal form (it can only be matched once it exists, and
// then requests resolve through the same links).
Result<fs::path> CanonicalGrant(const fs::path& path) {
  if (!path.is_absolute()) return Fail("path must be absolute: " + path.string());
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(path, error);
  if (error) return Fail(error.message());
  return canonical;
}

}  // namespace

Result<void> GrantScope::AllowDirectory(const fs::path& dir, Depth depth) {
  fs::path canonical = TRY(CanonicalGrant(dir));
  std::lock_guard lock(mu_);
  grants_.push_back(
      {std::move(canonical), depth == Depth::kRecursive ? Grant::Kind::kTree : Grant::Kind::kChildren});
  return Ok();
}

Result<void> GrantScope::AllowFile(const fs::path& file) {
  fs::path canonical = TRY(CanonicalGrant(file));
  std::lock_guard lock(mu_);
  grants_.push_back({std::move(canonical), Grant::Kind::kFile});
  return Ok();
}

bool GrantScope::Allows(const fs::path& canonical) const {
  // "**/reelbinder/**": a folder of that name somewhere above the file.
  const fs::path parent = canonical.parent_path();
  if (std::any_of(parent.begin(), parent.end(), [](const fs::path& part) { return part == "reelbinder"; })) {
    return true;
  }
  std::lock_guard lock(mu_);
  for (const Grant& grant : grants_) {
    switch (grant.kind) {
      case Grant::Kind::kFile:
        if (canonical == grant.path) return true;
        break;
      case Grant::Kind::kTree:
        if (IsPathWithin(canonical, grant.path, FolderItself::kWithin)) return true;
        break;
      case Grant::Kind::kChildren:
        if (canonical == grant.path || parent == grant.path) return true;
        break;
    }
  }
  return false;
}

std::optional<fs::path> GrantScope::Resolve(const fs::path& requested) const {
  if (!requested.is_absolute()) return std::nullopt;
  std::error_code error;
  fs::path canonical = fs::canonical(requested, error);
  if (error || !fs::is_regular_file(canonical, error) || error) return std::nullopt;
  if (!Allows(canonical)) return std::nullopt;
  return canonical;
}

}  // namespace rb
