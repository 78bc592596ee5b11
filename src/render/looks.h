// How a scene looks rather than what it shows, as filter text appended to
// the scene's chain: a looping atmosphere clip laid over the picture, the
// job's colour grade blended in at its strength, and the light effects at a
// scene's start and end (a drifting light leak, a bloom, a white flash, a
// colour-split glitch).
//
// Each stage takes the chain built so far and answers the new chain; a stage
// that does not apply answers the chain unchanged. The pad labels are fixed
// (ab/at, gro/grg/grd, li*, lo*), so a scene graph holds each stage once.
// Pure text builders; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "render/scene_clock.h"
#include "render_model/render_request.h"
#include "render_model/scene.h"

namespace rb {

// The two lengths in seconds of a light effect kind: `first` for an effect
// at the scene's end, `second` for one at its start. None for an unknown
// kind (compared byte for byte), which has no effect.
struct LightTiming {
  double first;
  double second;
};
std::optional<LightTiming> light_timing(std::string_view kind);

// The atmosphere clip (input `input_index`, already looped from its offset)
// scaled to the frame and laid over the chain.
std::string atmosphere_overlay(std::string_view chain, const AtmosLayerSpec& atmosphere,
                               std::uint32_t input_index, std::uint32_t width,
                               std::uint32_t height);

// The look's grade appended to the chain, or blended over it at the look's
// strength. The grade text has been checked before the render started and is
// spliced as it stands. Unchanged without a look, without a grade, or at a
// strength of 0.001 or less.
std::string apply_grade(std::string_view chain, const std::optional<LookSpec>& look);

// The light effect at the scene's start (held, then fading out) or at its
// end (fading in over its last part), for a chain whose frames carry the
// scene's own times (`clock`). Unchanged for an unknown kind or a strength
// below 0.01. The effect at the start is taken at the scene's times (its
// generated layer is put on the scene's clock); the one at the end starts on
// a clock of its own, after black up to its start counted from the scene's
// first frame.
std::string light_in(std::string_view chain, const LightFxSpec& light, std::uint32_t width,
                     std::uint32_t height, std::uint32_t fps, double scene_s,
                     const SceneClock& clock = {});
std::string light_out(std::string_view chain, const LightFxSpec& light, std::uint32_t width,
                      std::uint32_t height, std::uint32_t fps, double scene_s,
                      const SceneClock& clock = {});

// A generated light-leak picture of `duration_s` seconds: a half-size window
// drifting across a radial gradient of the variant's palette, `offset_s`
// into a drift that lasts `span_s`, scaled up to the frame; its frames on
// `clock`.
std::string light_leak_source(std::uint32_t variant, std::uint32_t width, std::uint32_t height,
                              std::uint32_t fps, double duration_s, double offset_s,
                              double span_s, const SceneClock& clock = {});

// Blur and brighten: the bloomed copy of a frame `width` pixels wide.
std::string bloom_filter(std::uint32_t width);

// The layer chain screen-blended over the chain under pads named after
// `label`; `ends_early` lets the blend continue once the layer has ended.
std::string screen_blend(std::string_view chain, std::string_view label, std::string_view layer,
                         double opacity, bool ends_early);

}  // namespace rb
