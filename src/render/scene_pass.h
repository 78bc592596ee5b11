// The scene pass of a render: every scene into its own segment with its
// transition handle. With a hardware encoder the scenes go one after the
// other, each handle made with its scene, and a scene whose encoder fell back
// to the CPU starts the pass again. With the CPU encoder the scenes go two
// (the stages' scene_workers) at a time: a handle that can be made by a run of
// its own is, so the next scene waits only for that short run; the scenes'
// progress goes into one bar that never goes back; a failure stops the scenes
// running beside it and the render's cancel kills every child at once.
//
// Thread contract: run_scene_pass blocks its thread until the pass ends,
// calling the scene and handle stages from threads of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/error.h"
#include "render/render_stages.h"
#include "render/still_copy.h"

namespace rb {

// A share of the progress bar.
struct Span {
  double start = 0;
  double end = 0;
};

// Whether scene i opens with a blending transition fed by a handle of the
// previous scene, and how many seconds it blends.
struct HandlePlan {
  bool on = false;
  double seconds = 0;
  bool operator==(const HandlePlan&) const = default;
};

// The segments in scene order and the frames each keeps.
struct ScenePassResult {
  std::vector<std::filesystem::path> segments;
  std::vector<std::uint64_t> frames;
};

// What every scene of one pass shares.
struct ScenePassContext {
  const AppContext* app;
  RenderState* state;
  const RenderRequest* req;
  const RenderStages* stages;
  EncodeSettings* settings;
  Span span;
  const std::vector<HandlePlan>* plan;
  std::filesystem::path dir;  // the segments folder
  StillCopies* copies;
  std::string caption_font;
  double caption_size;
  std::uint64_t total_ms;
  // The finish and captions the segments draw, when they draw them.
  std::optional<std::string> finish;
  std::vector<std::uint64_t> frame_plan;
  std::vector<std::uint64_t> first_frames;  // each scene's first frame in the joined video
  std::vector<std::uint64_t> before_ms;     // the scenes' lengths before each
  // Added to the niceness of the scenes' ffmpeg runs: the sound, made beside
  // them on one core, would otherwise end well after the picture.
  int niceness = 0;
};

// Renders every scene; answers the segments in scene order and the frames
// each keeps. Failure: the first failing scene's text, or "cancelled".
Result<ScenePassResult> run_scene_pass(ScenePassContext c);

}  // namespace rb
