// A run of scenes whose every frame the program draws: pictures under a
// camera, joined by cuts and plain dissolves. The frames go raw to one
// ffmpeg, which draws the finish and the captions over them, encodes them
// with a key frame at each scene's first frame and writes each scene's
// frames into that scene's own segment. One encoder then serves the whole
// run, where scene by scene each scene and each dissolve's handle paid for a
// process and an encoder of its own; a dissolve is mixed here from the two
// scenes' drawn frames, as xfade mixes it, with no handle file between them.
//
// Thread contract: a call blocks its thread until ffmpeg ends; the job's
// picture and release functions are called from the run's writing thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "render/render_jobs.h"

namespace rb {

// The argument list of the run (without the runner's fixed options).
std::vector<std::string> scene_run_args(const SceneRunJob& job);

// How many of a scene's first frames a dissolve of `seconds` mixes with the
// previous scene's tail (those before its progress reaches 0), at most the
// scene's `frames`; the dissolve starts `phase_frames` (its clock's phase,
// in frames) before the scene's first frame.
std::uint64_t dissolve_frames(double seconds, std::uint32_t fps, std::uint64_t frames,
                              double phase_frames = 0);

// Renders the run's segments.
// Failure: "could not read the picture of scene {n}" (n from 1) when a
// scene's picture cannot be read as the camera reads it, or the runner's
// texts.
Result<void> render_scene_run(const SceneRunJob& job);

}  // namespace rb
