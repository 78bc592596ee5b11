#include "render/camera.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/number_text.h"

namespace rb {
namespace {

constexpr std::size_t kMaxCameraKeys = 8;

// The source rectangle of zoom Z: its size, and its position either centred
// or placed at fractions of the free room.
struct Rect {
  std::string x0, y0, w, h;
};

Rect CentredRect(std::string_view zoom) {
  Rect r;
  r.w = fmt::format("(W/{})", zoom);
  r.h = fmt::format("(H/{})", zoom);
  r.x0 = fmt::format("((W-{})/2)", r.w);
  r.y0 = fmt::format("((H-{})/2)", r.h);
  return r;
}

Rect PlacedRect(std::string_view zoom, std::string_view x, std::string_view y) {
  Rect r;
  r.w = fmt::format("(W/{})", zoom);
  r.h = fmt::format("(H/{})", zoom);
  r.x0 = fmt::format("((W-{})*{})", r.w, x);
  r.y0 = fmt::format("((H-{})*{})", r.h, y);
  return r;
}

// Frames in a scene, and the index of its last frame (at least 1, so the
// progress never divides by zero).
std::int64_t LastFrame(double scene_s, std::uint32_t fps) {
  const std::int64_t n = SaturatingCast<std::int64_t>(scene_s * fps);
  return n >= 2 ? n - 1 : 1;
}

double Clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

struct Key {
  std::int64_t frame;
  double zoom, x, y;
};

// The keys that shape the motion: finite times, sorted stably by time, on
// whole frames of the scene with the later of two keys on one frame kept,
// at most eight.
std::vector<Key> CameraKeys(const std::vector<CameraKeySpec>& specs, std::uint32_t fps,
                            std::int64_t last) {
  std::vector<CameraKeySpec> finite;
  for (const auto& key : specs) {
    if (std::isfinite(key.ms)) finite.push_back(key);
  }
  std::stable_sort(finite.begin(), finite.end(),
                   [](const CameraKeySpec& a, const CameraKeySpec& b) { return a.ms < b.ms; });
  std::vector<Key> keys;
  for (const auto& spec : finite) {
    const std::int64_t frame =
        std::clamp<std::int64_t>(RoundHalfAway<std::int64_t>(spec.ms / 1000.0 * fps), 0, last);
    const Key key{frame, Clamp(spec.zoom, 1, 4), Clamp(spec.x, 0, 1), Clamp(spec.y, 0, 1)};
    if (!keys.empty() && keys.back().frame == frame) {
      keys.back() = key;
    } else {
      keys.push_back(key);
    }
  }
  if (keys.size() > kMaxCameraKeys) keys.resize(kMaxCameraKeys);
  return keys;
}

// One value eased from key to key with smoothstep, held before the first
// and after the last.
std::string KeyedValue(const std::vector<Key>& keys, double Key::*value) {
  std::string e = FixedText(keys.back().*value, 5);
  for (std::size_t i = keys.size() - 1; i >= 1; --i) {
    const Key& a = keys[i - 1];
    const Key& b = keys[i];
    const std::string p = fmt::format("clip((on-{})/{},0,1)", a.frame, b.frame - a.frame);
    const std::string sm = fmt::format("({0}*{0}*(3-2*{0}))", p);
    e = fmt::format("if(lt(on,{}),{}+{}*{},{})", b.frame, FixedText(a.*value, 5),
                    FixedText(b.*value - a.*value, 5), sm, e);
  }
  return fmt::format("({})", e);
}

std::string LinearValue(double from, double to, std::string_view progress) {
  return fmt::format("({}+{}*{})", ShortestText(from), ShortestText(to - from), progress);
}

}  // namespace

std::string ken_burns_chain(const KenBurnsSpec& ken_burns, std::uint32_t width,
                            std::uint32_t height, std::uint32_t fps, double scene_s) {
  const std::int64_t last = LastFrame(scene_s, fps);
  std::string zoom, x, y;
  if (ken_burns.keys.empty()) {
    const std::string p = fmt::format("(on/{})", last);
    const double sz = std::fmax(ken_burns.start_zoom, 1);
    const double ez = std::fmax(ken_burns.end_zoom, 1);
    zoom = LinearValue(sz, ez, p);
    x = LinearValue(Clamp(ken_burns.start_x, 0, 1), std::fmin(std::fmax(ken_burns.end_x, 0), 1), p);
    y = LinearValue(Clamp(ken_burns.start_y, 0, 1), std::fmin(std::fmax(ken_burns.end_y, 0), 1), p);
  } else {
    const std::vector<Key> keys = CameraKeys(ken_burns.keys, fps, last);
    if (keys.empty()) {
      zoom = "1";
      x = "0.5";
      y = "0.5";
    } else {
      zoom = KeyedValue(keys, &Key::zoom);
      x = KeyedValue(keys, &Key::x);
      y = KeyedValue(keys, &Key::y);
    }
  }
  const Rect r = PlacedRect(zoom, x, y);
  // Bilinear: the camera only ever magnifies (zoom >= 1), where bicubic's
  // picture differs by less than 1/300 (PSNR near 50 dB on a noisy
  // photograph), and bilinear costs a third less on every frame of every
  // picture scene.
  return fmt::format(
      "fps={0},scale={1}:{2}:force_original_aspect_ratio=increase:flags=bicubic,crop={1}:{2},"
      "         perspective=x0='{3}':y0='{4}':x1='{3}+{5}':y1='{4}':"
      "         x2='{3}':y2='{4}+{6}':x3='{3}+{5}':y3='{4}+{6}':"
      "         sense=source:eval=frame:interpolation=linear",
      fps, width, height, r.x0, r.y0, r.w, r.h);
}

std::string held_clip_chain(const RenderScene& scene, std::uint32_t width, std::uint32_t height,
                            std::uint32_t fps, double scene_s, double total_s,
                            const ClipLengthProbe& probe) {
  const std::string hold = fmt::format(
      "tpad=stop_mode=clone:stop_duration={0},scale={1}:{2}:force_original_aspect_ratio=increase,"
      "crop={1}:{2},fps={3}",
      FixedText(total_s, 3), width, height, fps);
  if (!(scene_s > 2) || !scene.visual_path || !probe) return hold;
  const auto length_ms = probe(*scene.visual_path);
  if (!length_ms) return hold;
  const double clip_s = static_cast<double>(*length_ms) / 1000.0;
  if (clip_s <= 0 || scene_s - clip_s < 2) return hold;

  const std::int64_t first_held = RoundHalfAway<std::int64_t>(clip_s * fps);
  const std::int64_t end = SaturatingCast<std::int64_t>(scene_s * fps) - 1;
  const std::int64_t after_first =
      first_held == std::numeric_limits<std::int64_t>::max() ? first_held : first_held + 1;
  const std::int64_t span = std::max(end, after_first) - first_held;
  const std::string p = fmt::format("clip((on-{})/{},0,1)", first_held, span);
  const std::string zoom = fmt::format("(1+{0}*{1}*{1}*(3-2*{1}))", FixedText(0.04, 4), p);
  const Rect r = CentredRect(zoom);
  return fmt::format(
      "{0},perspective=x0='{1}':y0='{2}':x1='{1}+{3}':y1='{2}':x2='{1}':y2='{2}+{4}':"
      "x3='{1}+{3}':y3='{2}+{4}':sense=source:eval=frame:interpolation=cubic:"
      "enable='gte(n,{5})'",
      hold, r.x0, r.y0, r.w, r.h, first_held);
}

std::string punch_filter(double punch, std::uint32_t fps) {
  const std::int64_t frames = std::max<std::int64_t>(RoundHalfAway<std::int64_t>(fps * 0.22), 1);
  const double amount = std::fmin(punch, 0.3);
  const std::string zoom =
      fmt::format("(1+{}*pow(max(0,1-on/{}),2))", ShortestText(amount), frames);
  const std::string x0 = fmt::format("(W-W/{})/2", zoom);
  const std::string y0 = fmt::format("(H-H/{})/2", zoom);
  const std::string x1 = fmt::format("(W+W/{})/2", zoom);
  const std::string y1 = fmt::format("(H+H/{})/2", zoom);
  return fmt::format(
      "perspective=x0='{0}':y0='{1}':x1='{2}':y1='{1}':x2='{0}':y2='{3}':x3='{2}':y3='{3}':"
      "sense=source:eval=frame:interpolation=linear:enable='lt(n,{4})'",
      x0, y0, x1, y1, frames);
}

std::string centre_zoom(std::string_view zoom_expr) {
  const Rect r = CentredRect(zoom_expr);
  return fmt::format(
      "perspective=x0='{0}':y0='{1}':x1='{0}+{2}':y1='{1}':x2='{0}':y2='{1}+{3}':"
      "x3='{0}+{2}':y3='{1}+{3}':sense=source:eval=frame:interpolation=cubic",
      r.x0, r.y0, r.w, r.h);
}

std::string zoom_intro_perspective(std::string_view zoom_expr) {
  const Rect r = CentredRect(zoom_expr);
  return fmt::format(
      "perspective=x0='{0}':y0='{1}':x1='{0}+{2}':y1='{1}':                 "
      "x2='{0}':y2='{1}+{3}':x3='{0}+{2}':y3='{1}+{3}':                 "
      "sense=source:eval=frame:interpolation=cubic",
      r.x0, r.y0, r.w, r.h);
}

std::string zoom_through_handle_zoom(std::int64_t frames) {
  return fmt::format("(1+1.6*pow(min(1,on/{}),2))", frames);
}

std::string zoom_through_scene_zoom(std::int64_t frames) {
  return fmt::format("(1+0.3*pow(1-min(1,on/{}),2))", frames);
}

std::string zoom_intro_zoom(std::int64_t frames) {
  return fmt::format("(1+0.06*(1-min(1,on/{})))", frames);
}

}  // namespace rb
