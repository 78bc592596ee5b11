// The files this process holds open, for tests that check a failed exchange
// kept nothing: a scratch file has no name, so only its descriptor shows it.
#pragma once

#include <cstddef>
#include <filesystem>

namespace rb::testing {

// This process's open descriptors on files below `folder`, removed files
// counted by the folder they were in.
std::size_t OpenFilesBelow(const std::filesystem::path& folder);
// OpenFilesBelow the workspace's scratch folder.
std::size_t OpenScratchFiles();

}  // namespace rb::testing
