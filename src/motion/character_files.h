// Character files: the page's description of a talking character, kept in a
// file the user picks, read and written whole as text and never parsed. Only
// the ".json" extension (any case), a size of at most 64 KiB and, on reading,
// valid UTF-8 are required. Thread-safe: no state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace rb {

inline constexpr std::size_t kCharacterFileLimit = 65536;

// Failure: "A character file ends in .json".
Result<std::filesystem::path> is_json_path(const std::string& path);

// The file's text. Only a regular file is read, and never more than one byte
// past the limit, so a link to a device or a named pipe answers at once.
// Failure: "A character file ends in .json", "Could not open {}: {}",
// "Could not read {}: not a regular file", "This file is too large to be a
// character", "Could not read {}: {}", "This file is not a character: it is
// not text".
Result<std::string> character_file_read(const std::string& path);

// Writes the text beside the file a link points to and renames it into place,
// keeping an existing file's mode, so a failed save leaves the old text whole.
// Failure: "A character file ends in .json", "That character is too large to
// save", "Could not save {}: {}".
Result<void> character_file_save(const std::string& path, const std::string& text);

}  // namespace rb
