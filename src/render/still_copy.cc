#include "render/still_copy.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "core/number_text.h"
#include "core/pool.h"
#include "core/settings.h"
#include "render/layer_graph.h"
#include "picture/picture_file.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// Markers and Exif blocks before a JPEG's frame header fit well inside this.
constexpr std::size_t kJpegHeadBytes = 1 << 20;

std::uint32_t Be16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
         static_cast<unsigned char>(b[at + 1]);
}

// The orientation tag of IFD0 in an Exif block's TIFF data; 1 without one.
int ExifOrientation(std::string_view tiff) {
  if (tiff.size() < 8) return 1;
  const bool little = tiff.substr(0, 2) == "II";
  if (!little && tiff.substr(0, 2) != "MM") return 1;
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(tiff[at]);
    const auto b = static_cast<unsigned char>(tiff[at + 1]);
    return little ? (a | (b << 8)) : ((a << 8) | b);
  };
  auto u32 = [&](std::size_t at) -> std::uint64_t {
    const std::uint64_t hi = u16(at), lo = u16(at + 2);
    return little ? (lo << 16 | hi) : (hi << 16 | lo);
  };
  if (u16(2) != 42) return 1;
  const std::uint64_t ifd = u32(4);
  if (ifd + 2 > tiff.size()) return 1;
  const std::uint32_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t entry = ifd + 2 + std::uint64_t{i} * 12;
    if (entry + 12 > tiff.size()) return 1;
    if (u16(entry) != 0x0112) continue;
    if (u16(entry + 2) != 3) return 1;  // a SHORT, or not read
    const std::uint32_t value = u16(entry + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

// A PNG's size from its header chunk.
std::optional<PictureSize> PngSize(std::string_view head) {
  if (head.size() < 24 || head.substr(12, 4) != "IHDR") return std::nullopt;
  auto u32 = [&](std::size_t at) { return Be16(head, at) << 16 | Be16(head, at + 2); };
  return PictureSize{u32(16), u32(20)};
}

bool LargerThan(PictureSize picture, PictureSize box) {
  return picture.width > box.width || picture.height > box.height;
}

std::optional<fs::path> WriteCopyBytes(const std::string& bytes, const fs::path& out) {
  if (!write_file_bytes(out, bytes)) {
    (void)remove_file_path(out);
    return std::nullopt;
  }
  return out;
}

// Limited-range BT.601, as ffmpeg's scale filter turns RGB into yuv420p, in
// 16-bit fixed point; chroma is the mean of each 2x2 block.
std::uint8_t LumaOf(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return static_cast<std::uint8_t>((16829 * r + 33039 * g + 6416 * b + (16u << 16) + (1u << 15)) >> 16);
}

std::uint8_t ChromaOf(std::int64_t r4, std::int64_t g4, std::int64_t b4, std::int64_t kr,
                      std::int64_t kg, std::int64_t kb) {
  // r4, g4, b4: sums of four pixels; the result stays within 16 … 240.
  return static_cast<std::uint8_t>((kr * r4 + kg * g4 + kb * b4 + (128 << 18) + (1 << 17)) >> 18);
}

// The copy in the pixel format the scene graphs work in, so that ffmpeg
// converts nothing per frame: a one-frame yuv420p picture (ffmpeg's "pgmyuv":
// the luma plane, then per chroma row the Cb and Cr halves side by side).
// Both sides must be even.
std::optional<fs::path> WritePgmYuv(const RgbPicture& picture, const fs::path& out) {
  const std::size_t w = picture.width, h = picture.height;
  std::string bytes = fmt::format("P5\n{} {}\n255\n", w, h / 2 * 3);
  const std::size_t header = bytes.size();
  bytes.resize(header + w * h / 2 * 3);
  auto* luma = reinterpret_cast<std::uint8_t*>(bytes.data() + header);
  const std::uint8_t* rgb = picture.rgb.data();
  for (std::size_t i = 0; i < w * h; ++i) {
    luma[i] = LumaOf(rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]);
  }
  std::uint8_t* chroma = luma + w * h;
  for (std::size_t y = 0; y < h / 2; ++y) {
    const std::uint8_t* top = rgb + y * 2 * w * 3;
    const std::uint8_t* bottom = top + w * 3;
    std::uint8_t* row = chroma + y * w;
    for (std::size_t x = 0; x < w / 2; ++x) {
      std::int64_t sum[3];
      for (std::size_t c = 0; c < 3; ++c) {
        sum[c] = top[x * 6 + c] + top[x * 6 + 3 + c] + bottom[x * 6 + c] + bottom[x * 6 + 3 + c];
      }
      row[x] = ChromaOf(sum[0], sum[1], sum[2], -9714, -19070, 28784);
      row[w / 2 + x] = ChromaOf(sum[0], sum[1], sum[2], 28784, -24103, -4681);
    }
  }
  return WriteCopyBytes(bytes, out);
}

std::optional<fs::path> WritePpm(const RgbPicture& picture, const fs::path& out) {
  std::string bytes = fmt::format("P6\n{} {}\n255\n", picture.width, picture.height);
  bytes.append(reinterpret_cast<const char*>(picture.rgb.data()), picture.rgb.size());
  return WriteCopyBytes(bytes, out);
}

std::optional<fs::path> WriteCopy(const RgbPicture& picture, const fs::path& stem) {
  if (picture.width % 2 == 0 && picture.height % 2 == 0) {
    return WritePgmYuv(picture, fs::path(stem.string() + ".pgmyuv"));
  }
  return WritePpm(picture, fs::path(stem.string() + ".ppm"));
}

struct Upright {
  Picture picture;
  bool always = false;  // a GIF or WebP, copied whatever its size
};

// The picture decoded and turned as its Exif orientation says, when `serves`
// accepts its upright size: a JPEG of one or three components or a PNG; and,
// with `gif_webp`, every GIF or WebP. None when it is better read as it is or
// cannot be decoded here.
template <typename Serves>
std::optional<Upright> DecodeUpright(const fs::path& path, Serves serves, bool gif_webp) {
  Result<PictureFile> file = PictureFile::Open(path);
  if (!file) return std::nullopt;
  Result<std::string> head = ReadPictureHead(*file, 32);
  if (!head) return std::nullopt;
  const std::optional<PictureFormat> format = DetectPictureFormat(*head);
  if (!format) return std::nullopt;
  int orientation = 1;
  bool always = false;
  switch (*format) {
    case PictureFormat::kJpeg: {
      Result<std::string> markers = ReadPictureHead(*file, kJpegHeadBytes);
      if (!markers) return std::nullopt;
      const std::optional<JpegHead> jpeg = read_jpeg_head(*markers);
      if (!jpeg || (jpeg->components != 1 && jpeg->components != 3)) return std::nullopt;
      orientation = jpeg->orientation;
      const PictureSize shown = orientation >= 5 ? PictureSize{jpeg->height, jpeg->width}
                                                 : PictureSize{jpeg->width, jpeg->height};
      if (!serves(shown)) return std::nullopt;
      break;
    }
    case PictureFormat::kPng: {
      const std::optional<PictureSize> size = PngSize(*head);
      if (!size || !serves(*size)) return std::nullopt;
      break;
    }
    case PictureFormat::kGif:
    case PictureFormat::kWebp:
      if (!gif_webp) return std::nullopt;
      always = true;
      break;
    default:
      return std::nullopt;
  }
  DecodeResult<Picture> decoded = DecodePictureFile(*file);
  if (!decoded) return std::nullopt;
  // Upright pictures are taken over as they are: a copy of a large
  // photograph costs more than its decoding.
  if (orientation >= 2 && orientation <= 8) return Upright{orient_picture(*decoded, orientation), always};
  return Upright{std::move(*decoded), always};
}

// A copy being made on a thread of its own: the path written, or none.
using CopyMaking = std::shared_future<std::optional<fs::path>>;

// The copy `making` answered, once it is done; none while it is still being
// made, when none was made, or when it was never started.
std::optional<fs::path> MadeCopy(const CopyMaking& making) {
  if (!making.valid() || making.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return std::nullopt;
  }
  return making.get();
}

// Whether a copy was made and has since been removed: a pass that starts
// over makes it again.
bool CopyRemoved(const CopyMaking& making) {
  const std::optional<fs::path> copy = MadeCopy(making);
  return copy && !fs::exists(*copy);
}

// Removes the copy `making` made, once it is done (waiting for it first
// when `wait`).
void RemoveCopy(const CopyMaking& making, bool wait) {
  if (wait && making.valid()) making.wait();
  const std::optional<fs::path> copy = MadeCopy(making);
  if (copy && fs::exists(*copy)) (void)remove_file_path(*copy);
}

}  // namespace

std::optional<JpegHead> read_jpeg_head(std::string_view b) {
  if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0xFF ||
      static_cast<unsigned char>(b[1]) != 0xD8) {
    return std::nullopt;
  }
  JpegHead head;
  bool exif_seen = false;
  std::size_t at = 2;
  for (;;) {
    if (at >= b.size() || static_cast<unsigned char>(b[at]) != 0xFF) return std::nullopt;
    while (at < b.size() && static_cast<unsigned char>(b[at]) == 0xFF) ++at;
    if (at >= b.size()) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b[at++]);
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9 || marker == 0xDA || at + 2 > b.size()) return std::nullopt;
    const std::uint32_t length = Be16(b, at);
    if (length < 2 || at + length > b.size()) return std::nullopt;
    const std::string_view data = b.substr(at + 2, length - 2);
    if (marker == 0xE1 && !exif_seen && data.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
      exif_seen = true;
      head.orientation = ExifOrientation(data.substr(6));
    }
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                       marker != 0xCC;
    if (frame) {
      if (data.size() < 6) return std::nullopt;
      head.height = Be16(data, 1);
      head.width = Be16(data, 3);
      head.components = static_cast<unsigned char>(data[5]);
      return head;
    }
    at += length;
  }
}

Picture orient_picture(const Picture& picture, int orientation) {
  if (orientation < 2 || orientation > 8) return picture;
  const std::uint32_t w = picture.width, h = picture.height;
  const bool swap = orientation >= 5;
  Picture out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.rgba.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      std::copy_n(&picture.rgba[(std::size_t{sy} * w + sx) * 4], 4,
                  &out.rgba[(std::size_t{y} * out.width + x) * 4]);
    }
  }
  return out;
}

PictureSize cover_size(std::uint32_t width, std::uint32_t height, std::uint32_t frame_width,
                       std::uint32_t frame_height) {
  if (width == 0 || height == 0) return {frame_width, frame_height};
  // av_rescale: a * b / c rounded to the nearest, halves up.
  auto rescale = [](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((a * b + c / 2) / c, UINT32_MAX));
  };
  return {std::max(rescale(frame_height, width, height), frame_width),
          std::max(rescale(frame_width, height, width), frame_height)};
}

std::optional<fs::path> make_still_copy(const fs::path& path, std::uint32_t frame_width,
                                        std::uint32_t frame_height, const fs::path& stem) {
  if (frame_width == 0 || frame_height == 0) return std::nullopt;
  std::optional<Upright> upright = DecodeUpright(
      path,
      [&](PictureSize shown) {
        return LargerThan(shown, cover_size(shown.width, shown.height, frame_width, frame_height));
      },
      true);
  if (!upright) return std::nullopt;
  Picture& picture = upright->picture;
  const bool always = upright->always;
  const PictureSize cover = cover_size(picture.width, picture.height, frame_width, frame_height);
  if (always && !LargerThan({picture.width, picture.height}, cover)) {
    return WriteCopy(DropAlpha(picture), stem);
  }
  const Picture scaled = ResizeArea(picture, cover);
  picture.rgba = PixelBytes();
  RgbPicture cut;
  cut.width = std::min(frame_width, scaled.width);
  cut.height = std::min(frame_height, scaled.height);
  cut.rgb.resize(std::size_t{cut.width} * cut.height * 3);
  const std::size_t left = (scaled.width - cut.width) / 2;
  const std::size_t top = (scaled.height - cut.height) / 2;
  for (std::size_t y = 0; y < cut.height; ++y) {
    const std::uint8_t* row = &scaled.rgba[((top + y) * scaled.width + left) * 4];
    std::uint8_t* to = &cut.rgb[y * cut.width * 3];
    for (std::size_t x = 0; x < cut.width; ++x) {
      to[x * 3] = row[x * 4];
      to[x * 3 + 1] = row[x * 4 + 1];
      to[x * 3 + 2] = row[x * 4 + 2];
    }
  }
  return WriteCopy(cut, stem);
}

StillCopies::StillCopies(const std::vector<RenderScene>& scenes, std::uint32_t width,
                         std::uint32_t height, fs::path dir, const std::vector<std::uint64_t>& frames)
    : width_(width), height_(height), dir_(std::move(dir)) {
  keys_.resize(scenes.size());
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const RenderScene& scene = scenes[i];
    if (!scene.visual_path || scene.visual_kind == "video") continue;
    if (i < frames.size() && frames[i] == 0) continue;
    keys_[i] = *scene.visual_path;
    auto [entry, fresh] = entries_.try_emplace(*scene.visual_path);
    if (fresh) entry->second.first_scene = i;
    entry->second.last_scene = i;
  }
}

StillCopies::~StillCopies() {
  for (auto& [key, entry] : entries_) RemoveCopy(entry.making, true);
}

fs::path StillCopies::Stem(const Entry& entry) const {
  return dir_ / fmt::format("still_{:03}", entry.first_scene);
}

StillCopies::Making StillCopies::Start(const std::string& picture, const Entry& entry) const {
  return std::async(std::launch::async, [this, picture, stem = Stem(entry), width = width_, height = height_] {
           // One copy at a time: a decoded photograph takes far more memory
           // than the scenes that wait for it, and copies are made well ahead.
           std::lock_guard making(making_mu_);
           try {
             return make_still_copy(picture, width, height, stem);
           } catch (const std::exception&) {
             return std::optional<fs::path>();  // out of memory here: ffmpeg reads the picture itself
           }
         }).share();
}

// Only the next pictures' copies: copies made further ahead would sit in the
// segments folder (often RAM) for no gain.
void StillCopies::MakeAhead(std::size_t from) {
  std::size_t started = 0;
  for (std::size_t next = from; next < keys_.size() && started < ahead_; ++next) {
    if (!keys_[next]) continue;
    Entry& entry = entries_.at(*keys_[next]);
    if (entry.tried) continue;
    entry.tried = true;
    entry.making = Start(*keys_[next], entry);
    ++started;
  }
}

void StillCopies::SetAhead(std::size_t ahead) {
  std::lock_guard lock(mu_);
  ahead_ = std::max<std::size_t>(ahead, 1);
}

std::optional<fs::path> StillCopies::For(std::size_t scene) {
  if (scene >= keys_.size() || !keys_[scene]) return std::nullopt;
  Making making;
  {
    std::lock_guard lock(mu_);
    Entry& entry = entries_.at(*keys_[scene]);
    // A copy removed after its last scene is made again for a pass that
    // starts over.
    if (!entry.tried || CopyRemoved(entry.making)) {
      entry.tried = true;
      entry.making = Start(*keys_[scene], entry);
    }
    making = entry.making;
    MakeAhead(scene + 1);
  }
  return making.get();
}

void StillCopies::Begin() {
  std::lock_guard lock(mu_);
  MakeAhead(0);
}

void StillCopies::Done(std::size_t scene) {
  std::lock_guard lock(mu_);
  for (auto& [key, entry] : entries_) {
    if (entry.last_scene <= scene) RemoveCopy(entry.making, false);
  }
}

PictureSize overlay_copy_size(PictureSize picture, std::uint32_t width) {
  if (picture.width == 0) return {width, 0};
  // av_rescale(width, h, w × 2) × 2: the nearest, halves up.
  const std::uint64_t twice = std::uint64_t{picture.width} * 2;
  const std::uint64_t half = (std::uint64_t{width} * picture.height + twice / 2) / twice;
  return {width, static_cast<std::uint32_t>(std::min<std::uint64_t>(half * 2, UINT32_MAX))};
}

std::optional<fs::path> make_overlay_copy(const fs::path& path, std::uint32_t width,
                                          const fs::path& out) {
  if (width == 0) return std::nullopt;
  std::optional<Upright> upright = DecodeUpright(
      path,
      [&](PictureSize shown) {
        return shown.width > width && overlay_copy_size(shown, width).height != 0;
      },
      false);
  if (!upright) return std::nullopt;
  Picture& picture = upright->picture;
  const PictureSize size = overlay_copy_size({picture.width, picture.height}, width);
  const Picture scaled = ResizeArea(picture, size);
  picture.rgba = PixelBytes();
  std::string bytes = fmt::format("P7\nWIDTH {}\nHEIGHT {}\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                                  scaled.width, scaled.height);
  bytes.append(reinterpret_cast<const char*>(scaled.rgba.data()), scaled.rgba.size());
  return WriteCopyBytes(bytes, out);
}

OverlayCopies::OverlayCopies(const std::vector<OverlaySpec>& overlays, std::uint32_t frame_width,
                             std::uint64_t total_ms, fs::path dir)
    : dir_(std::move(dir)) {
  keys_.resize(overlays.size());
  for (std::size_t i = 0; i < overlays.size(); ++i) {
    const OverlaySpec& o = overlays[i];
    if (o.kind == "video") continue;
    auto key = std::make_pair(o.path, overlay_width(o.scale, frame_width));
    auto [entry, fresh] = entries_.try_emplace(key);
    if (fresh) entry->second.first = i;
    entry->second.last_ms =
        std::max(entry->second.last_ms, std::min(SaturatingAdd(o.start_ms, o.duration_ms), total_ms));
    keys_[i] = std::move(key);
  }
}

OverlayCopies::~OverlayCopies() {
  for (auto& [key, entry] : entries_) RemoveCopy(entry.making, true);
}

fs::path OverlayCopies::CopyPath(const Entry& entry) const {
  return dir_ / fmt::format("overlay_{:03}.pam", entry.first);
}

OverlayCopies::Making OverlayCopies::Claim(
    const Key& key, std::optional<std::promise<std::optional<fs::path>>>& promise) {
  Entry& entry = entries_.at(key);
  // A copy removed after its last overlay is made again for a pass that
  // starts over.
  if (!entry.making.valid() || CopyRemoved(entry.making)) {
    promise.emplace();
    entry.making = promise->get_future().share();
  }
  return entry.making;
}

void OverlayCopies::Prepare(const std::vector<std::size_t>& overlays, unsigned threads) {
  struct Job {
    Key key;
    fs::path out;
    std::promise<std::optional<fs::path>> promise;
  };
  std::vector<Job> jobs;
  std::vector<Making> waits;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i : overlays) {
      if (i >= keys_.size() || !keys_[i]) continue;
      std::optional<std::promise<std::optional<fs::path>>> promise;
      waits.push_back(Claim(*keys_[i], promise));
      if (promise) jobs.push_back(Job{*keys_[i], CopyPath(entries_.at(*keys_[i])), std::move(*promise)});
    }
  }
  (void)RunEach(jobs.size(), threads, [&](std::size_t j) -> Result<void> {
    std::optional<fs::path> copy;
    try {
      copy = make_overlay_copy(jobs[j].key.first, jobs[j].key.second, jobs[j].out);
    } catch (const std::exception&) {
      copy.reset();  // the overlay then reads its picture as it is
    }
    jobs[j].promise.set_value(std::move(copy));
    return Ok();
  });
  // Copies another caller is making are waited for too.
  for (const Making& wait : waits) wait.wait();
}

std::optional<fs::path> OverlayCopies::For(std::size_t overlay) {
  if (overlay >= keys_.size() || !keys_[overlay]) return std::nullopt;
  Prepare({overlay}, 1);
  std::lock_guard lock(mu_);
  return entries_.at(*keys_[overlay]).making.get();
}

void OverlayCopies::Done(std::uint64_t ms) {
  std::lock_guard lock(mu_);
  for (auto& [key, entry] : entries_) {
    if (entry.last_ms <= ms) RemoveCopy(entry.making, false);
  }
}

}  // namespace rb
