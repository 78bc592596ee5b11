/*
 * Sets the shared library root under its lock and later clears it. The destructor does not restore
 * an earlier root, so these objects must not be nested.
 */
#include "support/library_root.h"

#include <gtest/gtest.h>

#include "core/settings.h"

namespace rb::testing {

ScopedLibraryRoot::ScopedLibraryRoot(const std::filesystem::path& root) {
  auto guard = lock_library_root();
  EXPECT_TRUE(guard.has_value()) << "the library root lock is poisoned";
  if (guard) **guard = root;
}

ScopedLibraryRoot::~ScopedLibraryRoot() {
  auto guard = lock_library_root();
  if (guard) **guard = std::nullopt;
}

}  // namespace rb::testing
