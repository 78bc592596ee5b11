// `graphic_finish`: a graphics job's frames encoded by the companion ffmpeg
// into a clip of the scene (H.264 MP4, or VP9 WebM with alpha), landed in the
// project's visuals folder through the one landing step of scene files. The
// job folder goes only once the clip has landed: after a failure its frames
// stay, so the page can send what is missing and finish again. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/error.h"

namespace rb {

struct GraphicFinishRequest {
  std::string project_id;
  std::string scene_id;
  std::string job;
  std::uint32_t fps = 0;
  std::vector<std::string> keep;
  bool alpha = false;
};

// "png" when frame 0 is a regular PNG file, else "jpg" when it is a regular
// JPEG file, else none.
std::optional<std::string_view> FrameTypeOf(const std::filesystem::path& job_folder);

// The first number missing from 0..M, M the highest frame of the type; none
// when the frames are whole.
std::optional<std::uint32_t> FirstMissingFrame(const std::filesystem::path& job_folder,
                                               std::string_view type);

// The image-sequence pattern of the frames: the folder with every '%'
// doubled, so ffmpeg reads only our "%05d" as a pattern.
std::string FramePattern(const std::filesystem::path& job_folder, std::string_view type);

// The encoder's whole argument list.
std::vector<std::string> GraphicEncodeArgs(std::uint32_t rate, const std::string& input, bool alpha,
                                           const std::string& out);

// The last four lines of a log, blank ones included, joined by " | ".
std::string EncodeLogTail(std::string_view log);

// The command. Failure: see the .cc.
Result<Json> graphic_finish(const AppContext& app, const GraphicFinishRequest& request);

}  // namespace rb
