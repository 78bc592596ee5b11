// The font catalogue: the TrueType and OpenType files of the fonts folder
// installed with the program, each with its family, the writing systems it
// can show and whether it is variable. Nothing is cached: every scan reads
// the folder again. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_table.h"
#include "core/error.h"
#include "core/json.h"

namespace rb {

struct FontInfo {
  std::string family;
  std::filesystem::path path;
  std::vector<std::string> scripts;
  bool rtl = false;
  bool variable = false;
  Json ToJson() const;
};

// Scans `dir` (none: an empty list). Failure: "failed to read fonts dir {}: {}".
Result<std::vector<FontInfo>> scan_fonts_in(const std::filesystem::path* dir);
// Scans the installed fonts folder (fonts_dir of the resource folder).
Result<std::vector<FontInfo>> scan_fonts(const std::filesystem::path& resource_dir);

// Parses one font file held in memory; none when it is not a font.
std::optional<FontInfo> ParseFontFile(std::string_view bytes, const std::filesystem::path& path);

// Binds list_fonts.
void BindFontCommands(CommandTable& table);

}  // namespace rb
