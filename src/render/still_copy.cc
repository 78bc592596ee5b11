#include "render/still_copy.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/number_text.h"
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

std::optional<fs::path> WriteCopy(const std::string& bytes, const fs::path& out) {
  if (!write_file_bytes(out, bytes)) {
    (void)remove_file_path(out);
    return std::nullopt;
  }
  return out;
}

std::optional<fs::path> WritePpm(const RgbPicture& picture, const fs::path& out) {
  std::string bytes = fmt::format("P6\n{} {}\n255\n", picture.width, picture.height);
  bytes.append(reinterpret_cast<const char*>(picture.rgb.data()), picture.rgb.size());
  return WriteCopy(bytes, out);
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
  // Upright already: moved, not copied (a photograph is tens of megabytes).
  if (orientation == 1) return Upright{std::move(*decoded), always};
  return Upright{orient_picture(*decoded, orientation), always};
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
                                        std::uint32_t frame_height, const fs::path& out) {
  if (frame_width == 0 || frame_height == 0) return std::nullopt;
  std::optional<Upright> upright = DecodeUpright(
      path,
      [&](PictureSize shown) {
        return LargerThan(shown, cover_size(shown.width, shown.height, frame_width, frame_height));
      },
      true);
  if (!upright) return std::nullopt;
  Picture& picture = upright->picture;
  const PictureSize cover = cover_size(picture.width, picture.height, frame_width, frame_height);
  if (upright->always && !LargerThan({picture.width, picture.height}, cover)) {
    return WritePpm(DropAlpha(picture), out);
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
  return WritePpm(cut, out);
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
  return WriteCopy(bytes, out);
}

StillCopies::StillCopies(const std::vector<RenderScene>& scenes, std::uint32_t width,
                         std::uint32_t height, fs::path dir)
    : dir_(std::move(dir)) {
  keys_.resize(scenes.size());
  if (width == 0 || height == 0) return;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const RenderScene& scene = scenes[i];
    if (!scene.visual_path || scene.visual_kind == "video") continue;
    Use(i, Key{*scene.visual_path, width, height}, i);
  }
}

StillCopies::StillCopies(const std::vector<OverlaySpec>& overlays, std::uint32_t frame_width,
                         std::uint64_t total_ms, fs::path dir)
    : dir_(std::move(dir)) {
  keys_.resize(overlays.size());
  for (std::size_t i = 0; i < overlays.size(); ++i) {
    const OverlaySpec& o = overlays[i];
    if (o.kind == "video") continue;
    const std::uint64_t end = std::min(SaturatingAdd(o.start_ms, o.duration_ms), total_ms);
    Use(i, Key{o.path, overlay_width(o.scale, frame_width), 0}, end);
  }
}

void StillCopies::Use(std::size_t use, Key key, std::uint64_t last) {
  auto [entry, fresh] = entries_.try_emplace(key);
  if (fresh) entry->second.first_use = use;
  entry->second.last = std::max(entry->second.last, last);
  keys_[use] = std::move(key);
}

StillCopies::~StillCopies() {
  for (auto& [key, entry] : entries_) {
    if (entry.copy) (void)remove_file_path(*entry.copy);
  }
}

std::optional<fs::path> StillCopies::For(std::size_t use) {
  if (use >= keys_.size() || !keys_[use]) return std::nullopt;
  const Key& key = *keys_[use];
  Entry& entry = entries_.at(key);
  if (!entry.tried || (entry.copy && !fs::exists(*entry.copy))) {
    entry.tried = true;
    entry.copy = key.height == 0
                     ? make_overlay_copy(key.picture, key.width,
                                         dir_ / fmt::format("overlay_{:03}.pam", entry.first_use))
                     : make_still_copy(key.picture, key.width, key.height,
                                       dir_ / fmt::format("still_{:03}.ppm", entry.first_use));
  }
  return entry.copy;
}

void StillCopies::Done(std::uint64_t until) {
  for (auto& [key, entry] : entries_) {
    if (entry.copy && entry.last <= until && fs::exists(*entry.copy)) {
      (void)remove_file_path(*entry.copy);
    }
  }
}

}  // namespace rb
