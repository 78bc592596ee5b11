/*
 * Counts the links in /proc/self/fd that point below a folder. The folder is resolved first
 * because those links show real paths, and the added slash keeps "/tmp/ab" from counting as part
 * of "/tmp/a".
 */
#include "support/open_files.h"

#include <string>
#include <system_error>

#include "core/settings.h"

namespace rb::testing {

namespace fs = std::filesystem;

std::size_t OpenFilesBelow(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(folder, ec);
  if (ec) real = folder;
  const std::string prefix = real.string() + "/";
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(entry.path(), unreadable);
    if (!unreadable && target.string().starts_with(prefix)) ++count;
  }
  return count;
}

std::size_t OpenScratchFiles() { return OpenFilesBelow(workspace_root() / "tmp"); }

}  // namespace rb::testing
