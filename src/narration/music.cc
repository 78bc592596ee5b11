#include "narration/music.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/settings.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

struct MusicTrack {
  const char* id;
  const char* title;
  const char* file;
};

constexpr std::array<MusicTrack, 5> MUSIC_TRACKS{{
    {"calm", "Calm Ambient", "calm_ambient.mp3"},
    {"relaxation", "Relaxation", "relaxation.mp3"},
    {"motivational", "Driving Ambition", "driving_ambition.mp3"},
    {"suspense", "Silent Descent", "silent_descent.mp3"},
    {"horror", "Horror", "horror.mp3"},
}};

constexpr std::array<std::string_view, 7> kMusicExtensions{"mp3", "wav", "m4a", "aac",
                                                           "ogg", "flac", "opus"};

// The extension of the final component, lower-cased; none when the name has
// no '.' after its first character or the extension is not UTF-8.
std::optional<std::string> ExtensionOf(const fs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!IsValidUtf8(ext)) return std::nullopt;
  return LowercaseUnicode(ext);
}

}  // namespace

Json ListMusic(const fs::path& resource_dir) {
  Json out = Json::array();
  if (resource_dir.empty()) return out;
  for (const MusicTrack& track : MUSIC_TRACKS) {
    const fs::path path = resource_dir / "resources" / "music" / track.file;
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) continue;
    Json row = Json::object();
    row["id"] = track.id;
    row["title"] = track.title;
    row["path"] = PathText(path);
    out.push_back(std::move(row));
  }
  return out;
}

Result<Json> AllowMusicFile(std::string_view path_text, AssetScope* scope) {
  if (path_text.starts_with("\\\\?\\")) path_text.remove_prefix(4);
  const fs::path path{std::string(path_text)};
  const auto refuse = [&] { return Fail(fmt::format("not a music file: {}", path_text)); };
  // The page may only read the file itself: a link named like music must not
  // open another file, so the real file is what is checked and granted.
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return refuse();
  for (const fs::path& name : {path, real}) {
    const auto ext = ExtensionOf(name);
    if (!ext || std::find(kMusicExtensions.begin(), kMusicExtensions.end(), *ext) ==
                    kMusicExtensions.end()) {
      return refuse();
    }
  }
  if (!fs::is_regular_file(real, ec)) return refuse();
  if (scope != nullptr) {
    if (auto granted = scope->AllowFile(real); !granted) {
      return Fail(fmt::format("could not open the music for reading: {}", granted.error().message));
    }
  }
  return Json();
}

Result<Json> SfxLibraryDir(const fs::path& resource_dir) {
  if (auto dir = find_sfx_library(resource_dir)) return Json(PathText(*dir));
  return Fail("the sound-effect library is missing from this install");
}

}  // namespace rb
