// The whole render job as the interface sends it: frame size and rate, the
// output path, the scenes, the soundtrack, the layers, the captions, the
// loudness treatment and the colour look. The back end only reads it; the
// render check, the render pipeline and the CapCut export each take it whole
// through the same reader.
// Thread-safe: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/record_reader.h"
#include "render_model/scene.h"
#include "render_model/sound_layers.h"

namespace rb {

// The colour look (3 fields). An empty object is a look with strength 1.0,
// which differs from no look at all.
struct LookSpec {
  std::optional<std::string> grade;  // applies to scenes whose grade flag is set
  double strength = 1.0;
  std::optional<std::string> finish;
  static const RecordSpec<LookSpec>& Spec();
};

// The whole job (17 fields); fps, width, height, outPath, scenes and caption
// are required.
struct RenderRequest {
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string out_path;
  std::vector<RenderScene> scenes;
  CaptionSpec caption;
  std::optional<NarrationSpec> narration;  // when present, narration_clips are not checked
  std::vector<NarrationClipSpec> narration_clips;
  std::vector<std::uint32_t> silent_scenes;  // scene numbers as written
  std::optional<MusicSpec> music;
  std::vector<OverlaySpec> overlays;
  std::vector<GraphicLayerSpec> graphics;
  std::vector<AudioClipSpec> audio_clips;
  std::optional<SfxSpec> sfx;
  std::vector<PenClipSpec> pen_clips;
  bool loudness = false;
  std::optional<LookSpec> look;
  static const RecordSpec<RenderRequest>& Spec();
};

// Reads a job from one JSON value. Failure: the reader's text of the first
// fault ("missing field `caption`", ...).
Result<RenderRequest> ReadRenderRequest(const Json& value);

// Takes the job from a command's arguments under "req"; other keys are not
// looked at. Failure: "invalid args `req` for command `{command}`: {reason}",
// the reason being "command {command} missing required key req" when "req"
// is absent, else the reader's text.
Result<RenderRequest> read_render_request_arg(std::string_view command, const Json& arguments);
// The same for arguments that the command table has already read.
Result<RenderRequest> read_render_request_arg(std::string_view command, const Args& args);

}  // namespace rb
