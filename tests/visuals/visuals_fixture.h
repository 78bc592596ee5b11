// A test program whose library lives in a fresh folder, for the visuals
// tests that land files in project folders.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb::testing {

// The file names in a folder, sorted; empty when it does not exist.
inline std::vector<std::string> FolderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class VisualsTest : public ::testing::Test {
 protected:
  std::filesystem::path Project(const std::string& id) { return library_ / id; }
  static std::vector<std::string> Names(const std::filesystem::path& folder) {
    return FolderNames(folder);
  }
  // The virtual clock's reading in UNIX milliseconds, as written in names.
  std::string Ms(std::uint64_t plus = 0) { return std::to_string(program_.clock().UnixMs() + plus); }

  TempDir temp_;
  std::filesystem::path library_ = temp_.path() / "lib";
  TestProgram program_{LibraryAt(library_)};

 private:
  static TestProgramOptions LibraryAt(const std::filesystem::path& library) {
    TestProgramOptions options;
    options.library_root = library;
    return options;
  }
};

}  // namespace rb::testing
