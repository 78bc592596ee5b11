// Small pictures of the library's media for the page: a thumbnail of a picture
// (fitted to 256 x 256, JPEG) and a still frame of a video at a given time.
// Both are kept as files in the library's ".thumbs" folder (frames in its
// "frames" sub-folder) under a name derived from the source's canonical path,
// size and modification time, so an unchanged source is answered from the
// cache and an edited, renamed or moved one gets a new file. Old files are
// never removed here.
//
// Paths come from the page, so only files that lie inside the library folder
// once every link is resolved are read.
//
// Thread-safe: requests share nothing but the two folders. Each request writes
// through a temporary file whose name is its own and renames it into place,
// so two requests for the same source never answer a part-written file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/command_table.h"
#include "core/error.h"
#include "core/settings.h"

namespace rb {

// projects_dir()/".thumbs", links not resolved; not created here.
std::filesystem::path thumbs_dir(Folders& folders);

// The cache name of a source: the first 16 bytes of the SHA-256 of its
// canonical path (as lossy UTF-8), its size (8 bytes little-endian) and, when
// not before 1970, its modification time in whole milliseconds (16 bytes
// little-endian), in lower-case hex, then ".jpg".
std::string thumb_file_name(const std::filesystem::path& canonical_path, const struct stat& status);

// The path of the picture's thumbnail, made when not cached yet. Failure: one
// sentence naming the step that failed ("no such visual: {}", "only visuals in
// the library can be thumbnailed", "could not decode the picture: {}", ...).
Result<std::filesystem::path> make_thumbnail(Folders& folders, const std::filesystem::path& path);

// The path of the video's frame at `at_ms`, grabbed by ffmpeg when not cached
// yet. Blocks while ffmpeg runs. Failure: one sentence ("no such video: {}",
// "only videos in the library can be read", run_ffmpeg's own sentences,
// "could not read a frame of that video: {}" with ffmpeg's last log line, ...).
Result<std::filesystem::path> video_frame(const AppContext& app, const std::filesystem::path& path,
                                          std::uint64_t at_ms);

// The last line of an ffmpeg log: lines end at line feeds, each without a
// carriage return just before its line feed, and a final line feed starts no
// further line; empty for an empty log.
std::string_view LastLogLine(std::string_view log);

// Binds "visual_thumb" and "video_frame".
// REQUIRES: start-up, before any call arrives.
void BindThumbCommands(CommandTable& table);

}  // namespace rb
