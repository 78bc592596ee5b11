// For tests and developer tools only: points the companion-executable lookup
// at a folder of their own. The program itself never calls this; nothing a
// user controls (environment, files) reaches it.
#pragma once

#include <filesystem>
#include <optional>

namespace rb {

// Process-wide; none restores the lookup beside the running program.
void SetCompanionDirForTesting(std::optional<std::filesystem::path> dir);

// Sets the folder for a scope and restores the lookup afterwards.
class ScopedCompanionDir {
 public:
  explicit ScopedCompanionDir(std::filesystem::path dir) {
    SetCompanionDirForTesting(std::move(dir));
  }
  ~ScopedCompanionDir() { SetCompanionDirForTesting(std::nullopt); }
  ScopedCompanionDir(const ScopedCompanionDir&) = delete;
  ScopedCompanionDir& operator=(const ScopedCompanionDir&) = delete;
};

}  // namespace rb
