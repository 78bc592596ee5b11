// Changes the working folder of the test process for as long as the object
// lives. Not thread-safe: use it in a test's own thread, outside of any
// concurrent work.
#pragma once

#include <filesystem>

namespace rb::testing {

class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::filesystem::path& dir);
  ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace rb::testing
