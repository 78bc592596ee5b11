// The filter graph of one layer pass: the joined picture (or one time chunk
// of it) as input 0, every picture or video overlay as a further input that
// is scaled, faded and laid over the picture in turn, every text or shape
// layer drawn with drawtext or drawbox, then the look's finish and the
// captions. Pure text: it reads no files and cannot fail, so graphs are
// compared with golden texts.
//
// Thread-safe: a pure function of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render_model/sound_layers.h"

namespace rb {

struct LayerPass {
  std::vector<std::string> inputs;  // what opens the base picture as input 0
  std::vector<const OverlaySpec*> overlays;
  // Per overlay, when set: a reduced copy of its still picture, read instead
  // of the picture.
  std::vector<std::optional<std::string>> overlay_copies;
  std::vector<const GraphicLayerSpec*> graphics;
  std::optional<std::string> captions;  // a ready caption filter, drawn last
  double window_start = 0;
  double window_end = 0;
  std::optional<std::string> finish;
  bool relative = false;  // the base picture starts at window_start
};

struct LayerGraph {
  std::vector<std::string> args;    // "-y", the pass inputs, each overlay's input
  std::vector<std::string> chains;  // joined with ";"
  std::string label = "0:v";        // the last output pad
};

struct LayerStyle {
  std::string font;            // the font file of text layers, as on disk
  std::string default_colour;  // the caption's colour
  double base_size = 0;        // the caption size scaled to the frame
  double total_s = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A colour that can stand in a quoted filter option: the layer's own, else
// the default, else "white".
std::string layer_colour(const std::optional<std::string>& own, std::string_view fallback);

// The width an overlay of `scale` is drawn at: trunc(scale × W), made even,
// at least 2.
std::uint32_t overlay_width(double scale, std::uint32_t frame_width);

LayerGraph build_layer_graph(const LayerPass& pass, const LayerStyle& style);

}  // namespace rb
