/*
 * Decides which cue names may be used as files of the sound-effect library, and builds a path only
 * for those.
 */
#include "render_model/sfx_cue_file.h"

#include <string>

#include "core/text.h"

namespace rb {

bool sfx_cue_file_name_ok(std::string_view name) {
  if (!name.ends_with(".wav")) return false;
  // Single dots pass the character test below, so a double dot has to be refused separately.
  if (name.find("..") != std::string_view::npos) return false;
  for (const char c : name) {
    if (!IsAsciiAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

std::optional<std::filesystem::path> SfxCuePath(const std::filesystem::path& library,
                                                std::string_view name) {
  if (!sfx_cue_file_name_ok(name)) return std::nullopt;
  return library / std::string(name);
}

}  // namespace rb
