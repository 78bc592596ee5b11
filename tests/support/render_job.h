// A render job of plain colour scenes with captions off, the smallest job
// that runs every stage of a render.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/json.h"

namespace rb::testing {

// Ten frames a second; one scene per entry of `scene_ms`, written to `out`.
Json ColourRenderJob(const std::filesystem::path& out, std::uint32_t width, std::uint32_t height,
                     const std::vector<std::uint64_t>& scene_ms);

}  // namespace rb::testing
