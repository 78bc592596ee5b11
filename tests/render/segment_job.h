// One scene's segment job with everything it points at, for the scene
// segment tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "render/scene_segment.h"

namespace rb::testing {

// Get() points job at this object's own members, so the result is usable only while this Job
// lives, and a copied Job needs its own Get() first.
struct Job {
  EncodeSettings settings;
  RenderScene scene;
  CaptionSpec caption;
  std::optional<LookSpec> look;
  ProgressStep step{"scenes", "Rendering scenes · CPU (x264)", 0.01, 0.5, 1};
  SceneSegmentJob job;

  Job(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint64_t ms) {
    settings.width = w;
    settings.height = h;
    settings.fps = fps;
    settings.preset = "veryfast";
    scene.duration_ms = ms;
    job.segment = "/seg/seg_000.mp4";
  }
  const SceneSegmentJob& Get(const AppContext* app = nullptr, RenderState* state = nullptr) {
    job.app = app;
    job.state = state;
    job.settings = &settings;
    job.scene = &scene;
    job.caption = &caption;
    // The pointer is chosen on each call, so setting or clearing look takes effect at the next
    // Get().
    job.look = look ? &*look : nullptr;
    job.step = &step;
    return job;
  }
  SegmentEncode Build() {
    // The probe fails whenever it is called, so a build that relies on it gets an error instead of
    // a length.
    return build_scene_segment(Get(), [](const std::filesystem::path&) -> Result<std::uint64_t> {
      return Fail("no probe here");
    });
  }
  std::vector<std::string> Args() { return segment_encode_args(Build(), settings); }
};

}  // namespace rb::testing
