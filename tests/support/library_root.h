// Points the library at a test's own folder for as long as the object lives.
#pragma once

#include <filesystem>

namespace rb::testing {

class ScopedLibraryRoot {
 public:
  explicit ScopedLibraryRoot(const std::filesystem::path& root);
  ~ScopedLibraryRoot();
  ScopedLibraryRoot(const ScopedLibraryRoot&) = delete;
  ScopedLibraryRoot& operator=(const ScopedLibraryRoot&) = delete;
};

}  // namespace rb::testing
