// The asset scheme's scope: which local files the page may load. Always open:
// any path with a folder named "reelbinder" above it; granted while the
// program runs: folders (everything below them, or one level deep) and single
// files. Grants are kept in canonical form, and every request is resolved to
// its canonical form before it is matched, so neither ".." nor a symbolic link
// can lead out of a grant. Folder names are compared as path components,
// never as patterns. Thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "core/command.h"

namespace rb {

class GrantScope : public AssetScope {
 public:
  Result<void> AllowDirectory(const std::filesystem::path& dir, Depth depth) override;
  Result<void> AllowFile(const std::filesystem::path& file) override;

  // The canonical path of an existing regular file the scope allows; none
  // when the path is not absolute, cannot be resolved, is no regular file or
  // lies outside every grant.
  std::optional<std::filesystem::path> Resolve(const std::filesystem::path& requested) const;

 private:
  bool Allows(const std::filesystem::path& canonical) const;
  struct Grant {
    std::filesystem::path path;
    enum class Kind { kTree, kChildren, kFile } kind;
  };
  mutable std::mutex mu_;
  std::vector<Grant> grants_;  // guarded by mu_
};

}  // namespace rb
