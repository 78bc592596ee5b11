// Camera frames drawn by the program. ffmpeg's perspective filter, which the
// camera's filter text uses, rebuilds its table of source positions for every
// frame on one thread and then samples every pixel through it; on a large
// frame that costs several times the encode. A camera only ever shows an
// upright rectangle of the picture, so its source positions split into one
// per column and one per row, and the frames are drawn here instead, from
// the frame-sized picture in the graphs' own pixel format (yuv420p), on a few
// threads, and streamed raw to the scene's ffmpeg, which keeps the rest of
// the scene's graph.
//
// The drawing follows the filter's own arithmetic: positions in 1/256 pixel
// rounded as it rounds them, chroma positions taken from the luma ones, and
// its bilinear weights and rounding, clamped at the edges as it clamps; so a
// frame drawn here is the frame the filter draws (to a rounding tie).
//
// Thread-safe: a picture is only read; each stream uses its own buffers and
// owns its drawing threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "picture/picture.h"
#include "render/camera.h"

namespace rb {

// A picture in yuv420p: the luma plane, then the Cb and Cr planes, each
// plane's rows one after another. Both sides are even. Pictures and frames
// live in pixel memory that goes back to the system when freed: they are
// several megabytes, made and freed on threads that come and go.
struct YuvPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBytes planes;
  std::size_t FrameBytes() const { return std::size_t{width} * height / 2 * 3; }
};

// Reads a one-frame "pgmyuv" file (the still copies' form); none when the
// file is not one or cannot be read.
std::optional<YuvPicture> read_pgmyuv(const std::filesystem::path& file);

// A raw yuv420p frame of `width` x `height` (ffmpeg's rawvideo) as a picture;
// none when the size does not match.
std::optional<YuvPicture> yuv_picture_from_raw(std::string bytes, std::uint32_t width,
                                               std::uint32_t height);

// Draws `rect` of `picture` over a frame of the picture's own size into `out`
// (FrameBytes() bytes, yuv420p).
void draw_camera_frame(const YuvPicture& picture, const CameraRect& rect, std::uint8_t* out);

// A dissolve's frame as ffmpeg's xfade "fade" mixes it: every sample of
// `frame` becomes handle·progress + frame·(1 − progress), cut to an integer.
void dissolve_into(const std::uint8_t* handle, std::uint8_t* frame, std::size_t bytes, float progress);

// How a stream draws one frame: draw_camera_frame in the program (a seam for
// the tests of a drawing that fails). Called on the drawing threads.
using CameraFrameDraw =
    std::function<void(const YuvPicture& picture, const CameraRect& rect, std::uint8_t* out)>;

// Draws frames `first` … `first + count - 1` of `path` over `picture` on
// `threads` threads and writes them in order through `write`. Answers true
// when every frame went out, false when the reader stopped taking them (the
// child ended) before the last one. The drawing threads have ended when it
// answers, whatever ended the stream.
// Failure: the exception's text when a frame could not be drawn (memory ran
// out) or a drawing thread could not be started; no frame after it was
// written.
Result<bool> stream_camera_frames(const YuvPicture& picture, const CameraPath& path,
                                  std::int64_t first, std::int64_t count, unsigned threads,
                                  const StdinWrite& write,
                                  const CameraFrameDraw& draw = draw_camera_frame);

}  // namespace rb
