// Small values several render tests build the same way: a light effect, a
// sound-effect cue, a caption word of a JSON job and a big-endian field.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/json.h"
#include "render_model/scene.h"
#include "render_model/sound_layers.h"

namespace rb::testing {

inline LightFxSpec Light(const char* kind, double strength, std::uint64_t hold_ms = 0,
                         std::uint32_t variant = 0) {
  LightFxSpec light;
  light.kind = kind;
  light.strength = strength;
  light.hold_ms = hold_ms;
  light.variant = variant;
  return light;
}

inline SfxCueSpec Cue(std::string file, std::uint64_t start_ms) {
  SfxCueSpec cue;
  cue.file = std::move(file);
  cue.start_ms = start_ms;
  return cue;
}

// One word of a scene's "words" in a JSON render job.
inline Json Word(const std::string& text, std::uint64_t start_ms, std::uint64_t end_ms) {
  return Json::object({{"word", text}, {"startMs", start_ms}, {"endMs", end_ms}});
}

// Two bytes, high first, as JPEG segment lengths are written.
inline std::string Be16(unsigned v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

}  // namespace rb::testing
