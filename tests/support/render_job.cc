/*
 * Fills a fixed JSON template with the size, the output path and the scenes; durations of 250 and
 * 1000 ms give two scenes in that order.
 */
#include "support/render_job.h"

namespace rb::testing {

Json ColourRenderJob(const std::filesystem::path& out, std::uint32_t width, std::uint32_t height,
                     const std::vector<std::uint64_t>& scene_ms) {
  // Dereferenced unchecked because the text is constant; the zeros and empty values are
  // overwritten below, except that no durations leave "scenes" empty.
  Json job = *ParseJson(R"({
    "fps": 10, "width": 0, "height": 0, "outPath": "", "scenes": [],
    "caption": {"enabled": false, "font": "DejaVu Sans", "size": 48, "color": "#ffffff",
                "outlineColor": "#000000", "outlineSize": 2, "position": "bottom",
                "wordsPerCaption": 3, "highlightCurrentWord": false, "highlightStyle": "color",
                "highlightColor": "#ffcc00", "highlightBgColor": "#000000"}
  })");
  job["width"] = width;
  job["height"] = height;
  job["outPath"] = out.string();
  for (std::uint64_t ms : scene_ms) {
    job["scenes"].push_back(Json::object({{"visualKind", "image"}, {"durationMs", ms}}));
  }
  return job;
}

}  // namespace rb::testing
