// Where a sound-effect cue's file lies in the sound-effect library. A cue names
// its sound by a bare file name; the job comes from the page, so a name must
// not be able to reach outside the library folder. The render check and the
// render pipeline's sound-effect track both go through SfxCuePath, so a name
// the check accepts is exactly a name the track will play.
// Thread-safe: stateless.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace rb {

// True when `name` is a plain WAV file name of the library: it ends in ".wav"
// (lower case), holds no "..", and every character is an ASCII letter, an
// ASCII digit, '-', '.' or '_' (so no folder separator and no absolute path).
bool sfx_cue_file_name_ok(std::string_view name);

// The library folder joined with `name`; none when the name breaks the rule
// above, in which case the cue has no sound.
std::optional<std::filesystem::path> SfxCuePath(const std::filesystem::path& library,
                                                std::string_view name);

}  // namespace rb
