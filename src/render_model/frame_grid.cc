#include "render_model/frame_grid.h"

#include <algorithm>
#include <limits>

namespace rb {
namespace {

__extension__ typedef unsigned __int128 U128;

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// ceil(ms × fps ÷ 1000); `ms` is at most kMost, so the product cannot wrap.
std::uint64_t FrameAtOrAfter(U128 ms, std::uint32_t fps) {
  return static_cast<std::uint64_t>(std::min<U128>((ms * fps + 999) / 1000, kMost));
}

}  // namespace

std::uint32_t render_fps(std::uint32_t fps) { return fps == 0 ? 1 : fps; }

std::uint64_t frame_at_or_after(std::uint64_t ms, std::uint32_t fps) {
  return FrameAtOrAfter(ms, render_fps(fps));
}

std::vector<std::uint64_t> scene_frame_plan(const std::vector<RenderScene>& scenes, std::uint32_t fps) {
  const std::uint32_t f = render_fps(fps);
  std::vector<std::uint64_t> plan;
  plan.reserve(scenes.size());
  // The clock stops at the largest length a count can hold; a job that long
  // is refused before it renders.
  U128 clock_ms = 0;
  std::uint64_t before = 0;
  for (const RenderScene& scene : scenes) {
    clock_ms = std::min<U128>(clock_ms + scene.duration_ms, kMost);
    const std::uint64_t end = FrameAtOrAfter(clock_ms, f);
    plan.push_back(end - before);
    before = end;
  }
  // A timeline of 0 ms has no frame time inside it; the video still shows
  // one frame, of what is on screen at its end.
  if (before == 0 && !plan.empty()) plan.back() = 1;
  return plan;
}

std::uint64_t video_length_ms(std::uint64_t timeline_ms, std::uint32_t fps) {
  const std::uint32_t f = render_fps(fps);
  const U128 frames = std::max<std::uint64_t>(FrameAtOrAfter(timeline_ms, f), 1);
  return static_cast<std::uint64_t>(std::min<U128>((frames * 1000 + f - 1) / f, kMost));
}

std::uint64_t frame_phase_us(std::uint64_t start_ms, std::uint32_t fps) {
  const std::uint32_t f = render_fps(fps);
  const std::uint64_t first = FrameAtOrAfter(start_ms, f);
  // first × 1000 − start × fps lies in 0 … 999 (a first frame past the
  // largest count has no time of its own: it is read as on the start).
  const U128 ahead = static_cast<U128>(first) * 1000;
  const U128 behind = static_cast<U128>(start_ms) * f;
  if (ahead < behind || ahead - behind >= 1000) return 0;
  // (ahead − behind) ÷ (1000 × fps) seconds, in microseconds.
  return static_cast<std::uint64_t>(((ahead - behind) * 2000 + f) / (2 * static_cast<U128>(f)));
}

}  // namespace rb
