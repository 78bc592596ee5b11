/*
 * Turns a scene's phase into pieces of ffmpeg filter text, each worked out afresh from `phase_us`
 * and `fps`; at phase 0 the builders that alter a chain or counter add nothing to it.
 */
#include "render/scene_clock.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/number_text.h"

namespace rb {

std::string micros_seconds_text(std::uint64_t us) {
  // 1500000 gives "1.500"; 23333 is no whole millisecond and gives "0.023333" below, so no
  // microsecond is lost.
  if (us % 1000 == 0) return fmt::format("{}.{:03}", us / 1000000, us / 1000 % 1000);
  return fmt::format("{}.{:06}", us / 1000000, us % 1000000);
}

std::string SceneClock::FramesText() const {
  // 23333 µs at 30 fps is 0.69999 frames; an `fps` of 0 counts as 1.
  return ShortestText(static_cast<double>(phase_us) * std::max<std::uint32_t>(fps, 1) / 1e6);
}

double SceneClock::Frames() const {
  if (Zero()) return 0;
  return std::strtod(FramesText().c_str(), nullptr);
}

std::string SceneClock::Counter(std::string_view name) const {
  if (Zero()) return std::string(name);
  return fmt::format("({}+{})", name, FramesText());
}

std::string SceneClock::ClipShift() const {
  if (Zero()) return std::string();
  // With phase 23333, clip frames at 0 and 40000 µs move to -23333 and 16667.
  return fmt::format("settb=AVTB,setpts=PTS-{},", phase_us);
}

std::string SceneClock::ClipRounding() const { return Zero() ? std::string() : ":round=up:start_time=0"; }

std::string SceneClock::SecondsText() const {
  return fmt::format("{}.{:06}", phase_us / 1000000, phase_us % 1000000);
}

std::string SceneClock::Shifted(std::string_view chain) const {
  if (Zero()) return std::string(chain);
  // In a time base of microseconds the phase is a whole count, added and
  // taken away exactly; the frame grid's own (one frame) would round it away.
  return fmt::format("{},settb=AVTB,setpts=PTS+{}", chain, phase_us);
}

std::string SceneClock::Unshifted(std::string_view chain) const {
  if (Zero()) return std::string(chain);
  // The time base is set again because a filter in `chain` may have changed it, and the phase
  // counts microseconds.
  return fmt::format("{},settb=AVTB,setpts=PTS-{}", chain, phase_us);
}

}  // namespace rb
