// Where a scene's new picture or clip lands and which older files of that
// scene it replaces. Every producer (image generation, the visual import, the
// stock download, the graphics recorder) lands through LandSceneFile, the only
// code that names, writes and prunes scene files: it writes a hidden sibling
// temp, moves it to "{stem}_{ms}.{ext}" without replacing anything and then
// deletes the scene's other files, all under one lock per (folder, stem), so
// two producers of one scene never prune each other's new file. Slow work (a
// download, an encode) happens before, never under that lock.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "picture/picture_file.h"

namespace rb {

// One picture or clip that landed in a project.
struct MediaItem {
  std::string kind;    // "image" or "video"
  std::string source;  // service id, stock source id, "upload" or "graphic"
  std::string path;    // full path as text
  std::optional<std::string> attribution;
  std::optional<std::string> license;
  std::optional<std::string> source_url;
};

// {"kind","source","path"} then the optional keys that are set, in that order.
Json MediaItemJson(const MediaItem& item);
// The compact JSON text of MediaItemJson.
std::string media_item_to_json(const MediaItem& item);

struct VisualFilePath {
  std::filesystem::path folder;  // the project's "visuals" folder
  std::string stem;              // the cleaned stem
  std::filesystem::path path;    // "{stem}_{ms}.{ext}" in that folder
};

// Makes sure the visuals folder exists and names a new file after the scene at
// the clock's time. Failure: "missing project id", "failed to create project
// dir: {}", "failed to create visuals dir: {}".
Result<VisualFilePath> visual_file_path(Clock& clock, std::string_view project_id,
                                        std::string_view stem, std::string_view extension);

// Whether a file stem is one of the scene's: the stem itself, the stem and a
// trailing '_', or the stem, '_' and one or more ASCII digits (the names
// producers write). "s3_b_100" is another scene's and never the stem "s3"'s.
bool FileStemBelongsToScene(std::string_view file_stem, std::string_view stem);

// Opens `path` for writing (created when missing, `extra_flags` such as
// O_TRUNC or O_EXCL added) and holds it under an exclusive flock until the
// descriptor is closed. Producers that write a scene's file in its visuals
// folder before landing it (a download's ".part", an encode's hidden
// temporary) hold it so: the prune then tells a partial file a running
// producer owns (held) from one a killed producer left (not held), also
// across copies of the program. Failure: the system's error text.
Result<int> OpenHeldPartial(const std::filesystem::path& path, int extra_flags);

// Deletes every other regular file (links followed) of the scene in `folder`
// except `new_file` and the `keep` paths (compared as text with '\' read as
// '/'). The scene's partial files (its ".part" downloads and its hidden
// temporaries, IsOwnHiddenTemporary) are deleted only when no producer holds
// them (OpenHeldPartial). Never fails; a folder that can't be listed deletes
// nothing.
void prune_scene_visuals(const std::filesystem::path& folder, std::string_view cleaned_stem,
                         const std::filesystem::path& new_file,
                         const std::vector<std::string>& keep);

// A source file opened for copying through the one safe opener of
// src/picture: opened without waiting (a named pipe answers at once) and
// checked to be a regular file on the open descriptor, so what is copied is
// what was checked.
class SourceFile {
 public:
  // Failure: "not a regular file" for anything else (a pipe, a device, a
  // folder), the system's error text when it can't be opened.
  static Result<SourceFile> Open(const std::filesystem::path& path);
  int fd() const { return file_.fd(); }

 private:
  explicit SourceFile(PictureFile file) : file_(std::move(file)) {}
  PictureFile file_;
};

// What lands: bytes in memory, an opened file to copy, a scratch file to
// copy, or a finished hidden file (name beginning with '.') in the landing
// folder, moved in without a copy.
struct LandBytes {
  std::string_view bytes;
};
struct LandCopy {
  const SourceFile* file;
};
struct LandScratch {
  const ScratchFile* file;
};
struct LandHidden {
  std::filesystem::path temp;
};
using LandContent = std::variant<LandBytes, LandCopy, LandScratch, LandHidden>;

// Writes the content to a hidden temp in `folder` (synced) and moves it to
// "{stem}_{ms}.{ext}" without replacing anything, trying ms + 1 while the name
// is taken; syncs the folder. `stem` and `extension` are already cleaned. A
// failure removes the temp (a LandHidden temp too) and leaves the folder as it
// was. Failure: the system's error text. No lock, no prune: for folders whose
// older files stay ("media", "refs").
Result<std::filesystem::path> LandFileExclusive(Clock& clock, const std::filesystem::path& folder,
                                                std::string_view stem,
                                                std::string_view extension,
                                                const LandContent& content);

// The landing step of a scene file: visual_file_path, then under the lock of
// (visuals folder, cleaned stem) LandFileExclusive and the prune with `keep`;
// answers the new path. Failure: visual_file_path's sentences unchanged, a
// write failure as `write_failure_prefix` followed by the system's error text.
Result<std::filesystem::path> LandSceneFile(Clock& clock, std::string_view project_id,
                                            std::string_view stem, std::string_view extension,
                                            const LandContent& content,
                                            const std::vector<std::string>& keep,
                                            std::string_view write_failure_prefix);

}  // namespace rb
