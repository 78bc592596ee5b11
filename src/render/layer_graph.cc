#include "render/layer_graph.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/ffmpeg.h"
#include "core/number_text.h"
#include "core/text.h"
#include "render/colour.h"
#include "render/filter_expr.h"

namespace rb {
namespace {

std::string F3(double v) { return FixedText(v, 3); }
std::string F4(double v) { return FixedText(v, 4); }
std::string F1(double v) { return FixedText(v, 1); }
double Clamp(double v, double low, double high) {
  if (std::isnan(v)) return low;
  return std::clamp(v, low, high);
}
double Secs(std::uint64_t ms) { return static_cast<double>(ms) / 1000.0; }

// The frame rate ffmpeg gives a picture read as a looped input.
constexpr int kStillRate = 25;

bool KnownEntrance(std::string_view preset) {
  for (std::string_view p : {"fade", "fade-up", "fade-down", "slide-left", "slide-right", "pop", "zoom-in"}) {
    if (preset == p) return true;
  }
  return false;
}

void AddOverlay(LayerGraph& graph, const LayerPass& pass, const LayerStyle& style,
                const OverlaySpec& o, const std::optional<std::string>& copy, std::size_t k) {
  const double ws = pass.window_start, we = pass.window_end;
  const double s = Secs(o.start_ms);
  const double e = std::min(Secs(SaturatingAdd(o.start_ms, o.duration_ms)), style.total_s);
  const double j = std::max(s, ws);
  const double end = std::min(e, we);
  const double visible = std::max(end - j, 0.05);
  const double head = std::max(j - ws, 0.0);
  const bool still = o.kind != "video";
  if (!still) {
    const double seek = (j - s) + Secs(o.source_in_ms);
    if (seek > 0.0005) graph.args.insert(graph.args.end(), {"-ss", F3(seek)});
    graph.args.insert(graph.args.end(), {"-t", F3(visible)});
  }
  const std::string& source = copy ? *copy : o.path;
  for (std::string& arg : input_decoder_args(source)) graph.args.push_back(std::move(arg));
  graph.args.insert(graph.args.end(), {"-i", FfmpegInputPath(source)});

  std::vector<std::string> chain = {
      fmt::format("scale={}:-2:flags=bicubic", overlay_width(o.scale, style.width)), "format=rgba"};
  const double opacity = Clamp(o.opacity, 0.0, 1.0);
  if (opacity < 0.999) chain.push_back(fmt::format("colorchannelmixer=aa={}", F3(opacity)));
  const double fade = std::min(Secs(o.fade_ms), std::max(e - s, 0.05) * 0.5);
  double a = s, out = std::max(e - fade, s);
  if (pass.relative) {
    a -= ws;
    out -= ws;
  }
  // A fade already under way when the pass starts is drawn by geq, which
  // reads the picture's red, green and blue.
  const bool rgb_fades = fade > 0.01 && (a < 0 || out < 0);
  if (still) {
    // The still is read, scaled and turned into the overlay's own pixel
    // format once, then repeated, frame for frame as a looped picture input
    // would give it (25 a second over its visible time): no frame is read,
    // scaled or converted again for each frame of the video.
    if (!rgb_fades) chain.push_back("format=yuva420p");
    // Its visible time as the input's "-t" read it, to the millisecond.
    const double shown = std::round(visible * 1000.0) / 1000.0;
    const double frames = std::ceil(shown * kStillRate - 1e-9);
    chain.push_back(fmt::format("loop=loop={}:size=1:start=0,setpts=N/{}/TB",
                                SaturatingCast<std::int64_t>(std::max(frames, 1.0)) - 1, kStillRate));
  }
  // The overlay's frames are moved to where it starts in the pass and made
  // for its own time only: before its first frame and after its end the
  // picture passes through untouched, so no transparent frames are made,
  // faded or blended over the rest of the pass. One transparent frame after
  // its last keeps that last frame on screen for its whole length: the
  // overlay lets the picture pass from the moment it learns its input ended.
  chain.push_back(fmt::format("tpad=stop=1:stop_mode=add:color=black@0.0,setpts=PTS+{}/TB", F3(head)));
  if (fade > 0.01) {
    if (a >= 0) {
      chain.push_back(fmt::format("fade=t=in:st={}:d={}:alpha=1", F3(a), F3(fade)));
    } else if (a + fade > 0) {
      chain.push_back(fmt::format(
          "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*clip((T-({}))/{},0,1)'", F3(a),
          F3(fade)));
    }
    if (out >= 0) {
      chain.push_back(fmt::format("fade=t=out:st={}:d={}:alpha=1", F3(out), F3(fade)));
    } else {
      chain.push_back(fmt::format(
          "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*clip(({}-T)/{},0,1)'",
          F3(out + fade), F3(fade)));
    }
  }
  graph.chains.push_back(fmt::format("[{}:v]{}[ov{}]", k, JoinTexts(chain, ","), k));
  const double shift = pass.relative ? ws : 0.0;
  const std::string next = fmt::format("v{}", k);
  graph.chains.push_back(fmt::format(
      "[{}][ov{}]overlay=x='(main_w*{})-(overlay_w/2)':y='(main_h*{})-(overlay_h/2)':"
      "enable='between(t,{},{})':eof_action=pass:format=auto[{}]",
      graph.label, k, F4(Clamp(o.x, 0, 1)), F4(Clamp(o.y, 0, 1)), F3(s - shift), F3(e - shift),
      next));
  graph.label = next;
}

void AddGraphic(LayerGraph& graph, const LayerPass& pass, const LayerStyle& style,
                const GraphicLayerSpec& g, std::size_t i) {
  const double o0 = pass.relative ? pass.window_start : 0.0;
  const double s = std::max(Secs(g.start_ms), 0.0) - o0;
  const double e = std::min(Secs(SaturatingAdd(g.start_ms, g.duration_ms)), style.total_s) - o0;
  const double len = std::max(e - s, 0.05);
  const std::string preset = KnownEntrance(g.preset) ? g.preset : "fade";
  const double d = std::min(len * 0.5, 0.4);
  const std::string enable = fmt::format("between(t,{},{})", F3(s), F3(e));
  std::string filter;
  if (g.kind == "shape") {
    const std::string xb = fmt::format("(in_w*{})", F4(Clamp(g.x, 0, 1)));
    const std::string yb = fmt::format("(in_h*{})", F4(Clamp(g.y, 0, 1)));
    const std::string colour = layer_colour(g.shape_color, style.default_colour);
    const double alpha = Clamp(g.opacity, 0, 1);
    const double bw = std::max(Clamp(g.scale, 0.02, 1.0) * style.width, 2.0);
    double bh = bw * 0.5;
    if (g.shape_kind == std::optional<std::string>("line")) {
      bh = g.thickness ? std::max<double>(*g.thickness, 1.0) : 6.0;
    }
    filter = fmt::format(
        "drawbox=x='{}-({}/2)':y='{}-({}/2)':w={}:h={}:color='{}@{}':t=fill:"
        "enable='between(t,{},{})'",
        xb, F1(bw), yb, F1(bh), F1(bw), F1(bh), colour, F3(alpha), F3(s + 0.3 * d), F3(e));
  } else {
    const std::string xb = fmt::format("(w*{})", F4(Clamp(g.x, 0, 1)));
    const std::string yb = fmt::format("(h*{})", F4(Clamp(g.y, 0, 1)));
    const std::string t = fmt::format("(t-{})", F3(s));
    const std::string eased = smoothstep_expr(t, d);
    const auto [xo, yo] = entrance_offsets(preset, t, eased, d, style.width, style.height);
    const double fout = std::min(Secs(g.fade_ms), len * 0.5);
    const std::string fade_out =
        fout > 0.01 ? fmt::format("min(1,({}-t)/{})", F3(e), F3(fout)) : std::string("1");
    const std::string alpha = fmt::format("({}*{}*{})", F3(Clamp(g.opacity, 0, 1)), eased, fade_out);
    const std::string raw = g.text.value_or("");
    std::string align = "-(tw/2)";
    if (g.align == std::optional<std::string>("left")) align = "0";
    if (g.align == std::optional<std::string>("right")) align = "-tw";
    const double size = fit_text_size(
        raw, style.width, Clamp(std::max(g.scale, 0.02) / 0.7, 0.2, 4.0) * style.base_size);
    filter = fmt::format(
        "drawtext=fontfile='{}':text='{}':fontsize={}:fontcolor='{}':x='{}+({})+{}':"
        "y='{}-(th/2)+{}':alpha='{}':enable='{}'",
        escape_filter_path(style.font), escape_drawtext_text(raw), F1(size),
        layer_colour(g.color, style.default_colour), xb, align, xo, yb, yo, alpha, enable);
  }
  const std::string next = fmt::format("g{}", i);
  graph.chains.push_back(fmt::format("[{}]{}[{}]", graph.label, filter, next));
  graph.label = next;
}

}  // namespace

std::string layer_colour(const std::optional<std::string>& own, std::string_view fallback) {
  if (own && is_filter_colour(*own)) return *own;
  if (is_filter_colour(fallback)) return std::string(fallback);
  return "white";
}

std::uint32_t overlay_width(double scale, std::uint32_t frame_width) {
  std::uint64_t w = SaturatingCast<std::uint64_t>(
      std::trunc(Clamp(scale, 0.02, 1.0) * static_cast<double>(frame_width)));
  if (w % 2 == 1) ++w;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(w, 2, UINT32_MAX - 1));
}

LayerGraph build_layer_graph(const LayerPass& pass, const LayerStyle& style) {
  LayerGraph graph;
  graph.args = {"-y"};
  graph.args.insert(graph.args.end(), pass.inputs.begin(), pass.inputs.end());
  for (std::size_t k = 0; k < pass.overlays.size(); ++k) {
    const std::optional<std::string> none;
    const std::optional<std::string>& copy = k < pass.overlay_copies.size() ? pass.overlay_copies[k] : none;
    AddOverlay(graph, pass, style, *pass.overlays[k], copy, k + 1);
  }
  for (std::size_t i = 0; i < pass.graphics.size(); ++i) {
    AddGraphic(graph, pass, style, *pass.graphics[i], i);
  }
  if (pass.finish) {
    graph.chains.push_back(fmt::format("[{}]{}[fin]", graph.label, *pass.finish));
    graph.label = "fin";
  }
  if (pass.captions) {
    graph.chains.push_back(fmt::format("[{}]{}[vout]", graph.label, *pass.captions));
    graph.label = "vout";
  }
  return graph;
}

}  // namespace rb
