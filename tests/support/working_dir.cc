/*
 * Remembers the current folder, switches to another, and switches back on destruction without
 * throwing if that fails.
 */
#include "support/working_dir.h"

#include <system_error>

namespace rb::testing {

ScopedWorkingDir::ScopedWorkingDir(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

}  // namespace rb::testing
