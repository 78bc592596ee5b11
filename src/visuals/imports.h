// The user's own pictures, clips and sounds copied into a project: into
// "media" (every import adds a file) or into "visuals" as one scene's picture
// or clip, replacing that scene's earlier files. The source is checked and
// opened before any folder is made, so a refused file leaves the project as
// it was. Thread-safe; the file work runs on the blocking pool.
#pragma once

#include <string_view>

#include "core/command.h"
#include "core/error.h"
#include "core/json.h"

namespace rb {

// Answers {"kind","path","label"}. Failure: "no such file: {}", "unsupported
// file type: .{}", the project folder's sentences, "failed to import that
// file: {}" ("not a regular file" for a pipe, device or folder).
Result<Json> media_import(const AppContext& app, std::string_view project_id, std::string_view src_path);

// Answers the MediaItem {kind, "upload", path}. Failure: those of
// media_import, and "that is an audio file — drop it on an audio layer
// instead".
Result<Json> visual_import(const AppContext& app, std::string_view project_id, std::string_view scene_id,
                           std::string_view src_path);

}  // namespace rb
