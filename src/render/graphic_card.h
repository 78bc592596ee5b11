// Graphic cards: a short text (a statement, a figure, a quote, a title) set
// big over a scene in one of 16 named templates, each with its own entrance
// and its own bar, box, frame, quote mark or second line, as one chain of
// drawtext and drawbox filters; and the plain background of a card scene
// that has no picture.
// Pure text builders; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "render_model/scene.h"

namespace rb {

// The accent a card draws with: its own `accentColor` when that is a safe
// filter colour, else the default accent when that is, else "white".
std::string card_accent(const GraphicCardSpec& graphic, std::string_view default_accent);

// The card's background for ffmpeg's color source ("0xRRGGBB"): its own
// background colour, else a dark tint of the accent, else "0x0F1116".
std::string card_background(const GraphicCardSpec& graphic, std::string_view accent);

// The card's filter chain (never empty) for a frame of width x height, a
// scene of `scene_s` seconds, base font size `base_size`, the font file
// `font_path` as it is on disk (escaped here; may be empty) and the job's
// default accent.
std::string graphic_card_filters(const GraphicCardSpec& graphic, std::uint32_t width,
                                 std::uint32_t height, double scene_s, double base_size,
                                 std::string_view font_path, std::string_view default_accent);

}  // namespace rb
