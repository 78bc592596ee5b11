// The music tracks and sound-effect library installed with the program, and
// the grant that lets the page play one music file of the user's choice.
// Thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/command.h"
#include "core/error.h"
#include "core/json.h"

namespace rb {

// The installed tracks whose files exist, in table order.
Json ListMusic(const std::filesystem::path& resource_dir);

// Grants one music file to the asset scope. Failure: "not a music file: {}",
// "could not open the music for reading: {}".
Result<Json> AllowMusicFile(std::string_view path, AssetScope* scope);

// Failure: "the sound-effect library is missing from this install".
Result<Json> SfxLibraryDir(const std::filesystem::path& resource_dir);

}  // namespace rb
