#include "render/camera_frames.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/settings.h"

namespace rb {
namespace {

constexpr int kSubBits = 8;
constexpr int kSub = 1 << kSubBits;

// One column (or row) of the frame: the first of the two source samples it
// blends and the weight of the second, in 1/256. Edge positions are made a
// blend that gives the edge sample alone (the filter's clamped cases).
struct Tap {
  std::int32_t index = 0;
  std::int32_t weight = 0;
};

Tap MakeTap(std::int32_t position, std::int32_t size) {
  const std::int32_t weight = position & (kSub - 1);
  const std::int32_t index = position >> kSubBits;  // floor, as the filter shifts
  if (size < 2) return {0, 0};
  if (static_cast<std::uint32_t>(index) < static_cast<std::uint32_t>(size - 1)) return {index, weight};
  // Clamped: the edge sample alone, whatever the fraction.
  if (index < 0) return {0, 0};
  return {size - 2, kSub};
}

// The filter's source positions of one frame in 1/256 pixel: one per luma
// column and one per luma row. An upright rectangle makes its perspective
// terms exactly zero, so the position of a column does not depend on the row
// (and the other way round).
void LumaPositions(const CameraRect& r, std::uint32_t width, std::uint32_t height,
                   std::vector<std::int32_t>& columns, std::vector<std::int32_t>& rows) {
  const double w = width, h = height;
  // The perspective filter's own terms, written with the rectangle's
  // corners in its order (top left, top right, bottom left, bottom right) so
  // they can be checked against it line by line. Its first product takes the
  // x of the two right corners and the y of the two bottom ones, so it is
  // zero for an upright rectangle.
  const double q = (r.right - r.right) * (r.bottom - r.bottom) - (r.left - r.right) * (r.top - r.bottom);
  const double x0 = q * (r.right - r.left) * h;
  const double x2 = q * r.left * w * h;
  const double x4 = q * (r.bottom - r.top) * w;
  const double x5 = q * r.top * w * h;
  const double x8 = q * w * h;
  columns.resize(width);
  rows.resize(height);
  for (std::uint32_t x = 0; x < width; ++x) {
    columns[x] = static_cast<std::int32_t>(std::lrint(kSub * (x0 * x + x2) / x8));
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    rows[y] = static_cast<std::int32_t>(std::lrint(kSub * (x4 * y + x5) / x8));
  }
}

// One plane: every output row blends two source rows, each first blended
// across its two columns (kept unrounded, so the result rounds once as the
// filter's two-way blend does). Consecutive output rows mostly share their
// source rows, so the blended rows are kept.
void DrawPlane(const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
               const std::vector<Tap>& columns, const std::vector<Tap>& rows, std::uint8_t* out) {
  std::vector<std::uint16_t> cache[2] = {std::vector<std::uint16_t>(width),
                                         std::vector<std::uint16_t>(width)};
  std::int64_t cached[2] = {-1, -1};
  auto blended = [&](std::int32_t row) -> const std::uint16_t* {
    for (int k = 0; k < 2; ++k) {
      if (cached[k] == row) return cache[k].data();
    }
    // Replace the slot not holding the row just below this one.
    const int k = cached[0] == row - 1 ? 1 : 0;
    cached[k] = row;
    const std::uint8_t* line = src + std::size_t{static_cast<std::uint32_t>(row)} * width;
    std::uint16_t* to = cache[k].data();
    if (width < 2) {
      to[0] = static_cast<std::uint16_t>(line[0] * kSub);
      return to;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      const Tap t = columns[x];
      to[x] = static_cast<std::uint16_t>((kSub - t.weight) * line[t.index] + t.weight * line[t.index + 1]);
    }
    return to;
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    const Tap t = rows[y];
    const std::uint32_t top_weight = static_cast<std::uint32_t>(kSub - t.weight);
    const std::uint32_t bottom_weight = static_cast<std::uint32_t>(t.weight);
    const std::uint16_t* a = blended(height < 2 ? 0 : t.index);
    const std::uint16_t* b = height < 2 ? a : blended(t.index + 1);
    std::uint8_t* line = out + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) {
      line[x] = static_cast<std::uint8_t>((top_weight * a[x] + bottom_weight * b[x] + (1u << 15)) >> 16);
    }
  }
}

std::vector<Tap> Taps(const std::vector<std::int32_t>& positions, std::size_t count, int shift,
                      std::int32_t size) {
  std::vector<Tap> taps(count);
  for (std::size_t i = 0; i < count; ++i) taps[i] = MakeTap(positions[i << shift] >> shift, size);
  return taps;
}

std::optional<std::size_t> ReadHeaderNumber(const std::string& bytes, std::size_t& at) {
  while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
  std::size_t value = 0;
  const std::size_t start = at;
  while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') {
    value = value * 10 + static_cast<std::size_t>(bytes[at] - '0');
    if (value > (1u << 20)) return std::nullopt;
    ++at;
  }
  if (at == start) return std::nullopt;
  return value;
}

// The stream without its last guard: a failed drawing is thrown here once
// every drawing thread has ended.
bool StreamFrames(const YuvPicture& picture, const CameraPath& path, std::int64_t first,
                  std::int64_t count, unsigned threads, const StdinWrite& write,
                  const CameraFrameDraw& draw) {
  if (count <= 0) return true;
  threads = std::max(1u, threads);
  const std::size_t slots = threads + 1;
  const std::size_t bytes = picture.FrameBytes();
  std::vector<PixelBytes> buffers(slots, PixelBytes(bytes));
  std::vector<std::int64_t> ready(slots, -1);  // the frame each buffer holds, drawn
  std::mutex mu;
  std::condition_variable_any changed;
  std::int64_t next = first;     // the next frame to draw
  std::int64_t written = first;  // the next frame to write
  std::exception_ptr fault;      // the first drawing that failed
  const std::int64_t end = first + count;
  const auto slot_of = [&](std::int64_t frame) {
    return static_cast<std::size_t>(frame - first) % slots;
  };

  // A drawer ends when the frames run out, when its stop is requested (the
  // stream ended: its thread is being joined), or when it fails.
  auto drawer = [&](std::stop_token stop) {
    try {
      for (;;) {
        std::int64_t frame;
        {
          std::unique_lock lock(mu);
          if (stop.stop_requested() || fault || next >= end) return;
          frame = next++;
          // Its buffer is free once the frame `slots` before it is written.
          if (!changed.wait(lock, stop, [&] {
                return fault || frame < written + static_cast<std::int64_t>(slots);
              })) {
            return;
          }
          if (fault) return;
        }
        const std::size_t slot = slot_of(frame);
        draw(picture, path.RectAt(frame, picture.width, picture.height), buffers[slot].data());
        std::lock_guard lock(mu);
        ready[slot] = frame;
        changed.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mu);
      if (!fault) fault = std::current_exception();
      changed.notify_all();
    }
  };

  bool all = true;
  {
    // Declared after everything the drawers use, so they are stopped and
    // joined first, also when a thread fails to start or the writing throws.
    std::vector<std::jthread> drawers;
    drawers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) drawers.emplace_back(drawer);

    for (std::int64_t frame = first; frame < end; ++frame) {
      const std::size_t slot = slot_of(frame);
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return fault || ready[slot] == frame; });
        if (ready[slot] != frame) break;  // a failed drawing: this frame never comes
      }
      const bool taken =
          write(std::string_view(reinterpret_cast<const char*>(buffers[slot].data()), bytes));
      std::lock_guard lock(mu);
      ready[slot] = -1;
      written = frame + 1;
      changed.notify_all();
      if (!taken) {
        all = false;
        break;
      }
    }
  }
  if (fault) std::rethrow_exception(fault);
  return all;
}

}  // namespace

std::optional<YuvPicture> read_pgmyuv(const std::filesystem::path& file) {
  Result<std::string> read = read_file_bytes(file);
  if (!read || !read->starts_with("P5")) return std::nullopt;
  const std::string& bytes = *read;
  std::size_t at = 2;
  const std::optional<std::size_t> width = ReadHeaderNumber(bytes, at);
  const std::optional<std::size_t> rows = ReadHeaderNumber(bytes, at);
  const std::optional<std::size_t> maxval = ReadHeaderNumber(bytes, at);
  if (!width || !rows || maxval != 255 || at >= bytes.size()) return std::nullopt;
  ++at;  // the one blank after the header
  const std::size_t height = *rows / 3 * 2;
  if (*width == 0 || *width % 2 != 0 || height == 0 || height % 2 != 0 || *rows != height / 2 * 3 ||
      bytes.size() - at != *width * *rows) {
    return std::nullopt;
  }
  YuvPicture picture;
  picture.width = static_cast<std::uint32_t>(*width);
  picture.height = static_cast<std::uint32_t>(height);
  picture.planes.resize(picture.FrameBytes());
  const std::size_t luma = *width * height;
  const std::size_t half = *width / 2;
  const auto* from = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
  std::copy_n(from, luma, picture.planes.begin());
  // Each chroma row of the file holds the Cb half, then the Cr half.
  std::uint8_t* cb = picture.planes.data() + luma;
  std::uint8_t* cr = cb + luma / 4;
  for (std::size_t y = 0; y < height / 2; ++y) {
    const std::uint8_t* row = from + luma + y * *width;
    std::copy_n(row, half, cb + y * half);
    std::copy_n(row + half, half, cr + y * half);
  }
  return picture;
}

std::optional<YuvPicture> yuv_picture_from_raw(std::string bytes, std::uint32_t width,
                                               std::uint32_t height) {
  YuvPicture picture;
  picture.width = width;
  picture.height = height;
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 ||
      bytes.size() != picture.FrameBytes()) {
    return std::nullopt;
  }
  picture.planes.assign(bytes.begin(), bytes.end());
  return picture;
}

void draw_camera_frame(const YuvPicture& picture, const CameraRect& rect, std::uint8_t* out) {
  const std::uint32_t w = picture.width, h = picture.height;
  std::vector<std::int32_t> columns, rows;
  LumaPositions(rect, w, h, columns, rows);
  const std::uint8_t* src = picture.planes.data();
  DrawPlane(src, w, h, Taps(columns, w, 0, static_cast<std::int32_t>(w)),
            Taps(rows, h, 0, static_cast<std::int32_t>(h)), out);
  // Chroma takes the luma position of its first pixel, halved (the filter's
  // shift, which floors).
  const std::uint32_t cw = w / 2, ch = h / 2;
  const std::vector<Tap> chroma_columns = Taps(columns, cw, 1, static_cast<std::int32_t>(cw));
  const std::vector<Tap> chroma_rows = Taps(rows, ch, 1, static_cast<std::int32_t>(ch));
  const std::size_t luma = std::size_t{w} * h;
  const std::size_t quarter = luma / 4;
  DrawPlane(src + luma, cw, ch, chroma_columns, chroma_rows, out + luma);
  DrawPlane(src + luma + quarter, cw, ch, chroma_columns, chroma_rows, out + luma + quarter);
}

void dissolve_into(const std::uint8_t* handle, std::uint8_t* frame, std::size_t bytes, float progress) {
  const float rest = 1.f - progress;
  for (std::size_t i = 0; i < bytes; ++i) {
    frame[i] = static_cast<std::uint8_t>(static_cast<float>(handle[i]) * progress +
                                         static_cast<float>(frame[i]) * rest);
  }
}

Result<bool> stream_camera_frames(const YuvPicture& picture, const CameraPath& path,
                                  std::int64_t first, std::int64_t count, unsigned threads,
                                  const StdinWrite& write, const CameraFrameDraw& draw) {
  // Runs on a child's input thread, where an exception would end the program.
  try {
    return StreamFrames(picture, path, first, count, threads, write, draw);
  } catch (const std::exception& e) {
    return Fail(e.what());
  } catch (...) {
    return Fail("the camera's frames could not be drawn");
  }
}

}  // namespace rb
