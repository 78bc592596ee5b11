// Camera motion of a scene as ffmpeg filter text: the Ken Burns pan and zoom
// over a still picture (linear, or eased through up to eight camera keys),
// the slow push-in on the held last frame of a short clip, the punch-in at a
// scene's start, and the centred zooms of the zoom transitions. All of them
// are one perspective filter in "source" sense that maps a moving rectangle
// (the frame divided by a zoom) onto the whole frame, evaluated per frame.
//
// Pure text builders: the same inputs give the same bytes. The only outside
// look is the held clip's length, taken through the probe the caller hands
// in. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "render/scene_clock.h"
#include "render_model/scene.h"

namespace rb {

// A clip's length in milliseconds, and whether its file told it: one that
// did not (a raw stream, a file written through a pipe) was read to its last
// frame, and may have no index to seek by either.
struct ClipLength {
  // NOLINTNEXTLINE: a bare length is one its file told.
  ClipLength(std::uint64_t length_ms, bool file_told = true) : ms(length_ms), told(file_told) {}
  std::uint64_t ms = 0;
  bool told = true;
};

// Reads a clip's length (held_clip_length in the program; a fake in
// tests).
using ClipLengthProbe = std::function<Result<ClipLength>(const std::filesystem::path&)>;

// The base chain of a picture scene with camera motion (fps, scale/crop to
// width x height, then the moving perspective) over a scene of `scene_s`
// seconds at `fps`, its frames taken on the scene's `clock`.
std::string ken_burns_chain(const KenBurnsSpec& ken_burns, std::uint32_t width,
                            std::uint32_t height, std::uint32_t fps, double scene_s,
                            const SceneClock& clock = {});

// The rectangle of the picture the camera shows on one frame, by its edges in
// the picture's pixels, as the camera's perspective filter reads its four
// corners: left = x0, top = y0, right = x0 + w, bottom = y0 + h.
struct CameraRect {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// The camera of ken_burns_chain in numbers, for frames the program draws
// itself: the same path, with the same numbers and order of operations as
// ffmpeg evaluates the filter text. The filter's frame counter starts at 1 on
// the first frame, so output frame k (from 0) is taken at k + 1, as ffmpeg
// draws it, plus the phase of the scene's clock in frames.
class CameraPath {
 public:
  CameraPath(const KenBurnsSpec& ken_burns, std::uint32_t fps, double scene_s,
             const SceneClock& clock = {});
  ~CameraPath();
  CameraPath(CameraPath&&) noexcept;
  CameraPath& operator=(CameraPath&&) noexcept;

  // The rectangle shown on output frame `frame` of a `width` x `height` picture.
  CameraRect RectAt(std::int64_t frame, double width, double height) const;

 private:
  struct Values;
  std::unique_ptr<Values> values_;
};

// The base chain of a video scene that holds its last frame: the clip plays
// once, its last frame repeats for `total_s` seconds; in scenes longer than
// 2 s whose held part lasts 2 s or more the held frames get a slow push-in.
// Only then is the clip's length probed; a failed probe keeps the plain hold.
// On a `clock` off the frame grid the clip comes moved back by its phase
// (SceneClock::ClipShift), and its last frame repeats that much longer.
std::string held_clip_chain(const RenderScene& scene, std::uint32_t width, std::uint32_t height,
                            std::uint32_t fps, double scene_s, double total_s,
                            const ClipLengthProbe& probe, const SceneClock& clock = {});

// The perspective filter of a punch-in: the frame starts up to 30 % closer
// and eases back over 0.22 s of frames.
std::string punch_filter(double punch, std::uint32_t fps, const SceneClock& clock = {});

// A perspective filter showing the centre of the frame at zoom `zoom_expr`.
std::string centre_zoom(std::string_view zoom_expr);

// The same rectangle in the spaced layout the "zoom" intro transition uses.
std::string zoom_intro_perspective(std::string_view zoom_expr);

// Zoom expressions of the transitions over `frames` frames: the outgoing
// handle of "zoom-through" (1 up to 2.6), its incoming scene (1.3 down to 1)
// and the "zoom" intro (1.06 down to 1), counted on the incoming scene's
// `clock`.
std::string zoom_through_handle_zoom(std::int64_t frames, const SceneClock& clock = {});
std::string zoom_through_scene_zoom(std::int64_t frames, const SceneClock& clock = {});
std::string zoom_intro_zoom(std::int64_t frames, const SceneClock& clock = {});

}  // namespace rb
