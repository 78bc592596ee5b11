// Our own BMP reader: the OS/2 core header and the Windows headers from
// BITMAPINFOHEADER on; 1, 4 and 8 bits through a palette, 16 and 32 bits
// with default or explicit bit masks, 24 bits; rows bottom-up or top-down.
// Run-length and embedded JPEG/PNG compression are refused.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "picture/codecs.h"
#include "picture/picture.h"

namespace rb {
namespace {

using picture_internal::DecodeFailure;

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;
constexpr uint32_t kBiAlphaBitfields = 6;

uint32_t U16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// One channel described by a bit mask, scaled to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint64_t max = 0;

  explicit Channel(uint32_t bits) : mask(bits) {
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    max = (uint64_t{1} << std::popcount(mask)) - 1;
  }
  uint8_t Read(uint32_t value, uint8_t when_absent) const {
    if (mask == 0) return when_absent;
    const uint64_t raw = (value & mask) >> shift;
    return static_cast<uint8_t>(std::min<uint64_t>(255, (raw * 255 + max / 2) / max));
  }
};

std::unexpected<DecodeError> Damaged(std::string what) {
  return DecodeFailure(DecodeFault::kDamaged, "damaged BMP data: " + what);
}

}  // namespace

namespace picture_internal {

DecodeResult<Picture> DecodeBmp(ByteSource& source, const DecodeLimits& limits) {
  // Every field this reader uses lies in the first 70 bytes (the longest
  // header's masks end there); palette and rows are read where they stand.
  uint8_t data[70] = {};
  const uint64_t size = source.size();
  const size_t head = static_cast<size_t>(std::min<uint64_t>(size, sizeof data));
  auto cut_short = [&](std::string what) {
    return SourceFailure(source, "damaged BMP data: ", Damaged(std::move(what)));
  };
  if (!source.ReadExactly(data, head)) return cut_short("the file is too short");
  if (size < 18) return Damaged("the file is too short");
  const uint32_t pixel_offset = U32(data + 10);
  const uint32_t header_size = U32(data + 14);
  if (header_size != 12 && header_size < 40) {
    return DecodeFailure(DecodeFault::kUnsupported,
                         fmt::format("BMP headers of {} bytes are not supported", header_size));
  }
  if (size - 14 < header_size) return Damaged("the header is cut short");

  int64_t width = 0;
  int64_t signed_height = 0;
  uint32_t bits = 0;
  uint32_t compression = kBiRgb;
  uint32_t colours_used = 0;
  size_t palette_entry = 4;
  if (header_size == 12) {
    width = U16(data + 18);
    signed_height = U16(data + 20);
    bits = U16(data + 24);
    palette_entry = 3;
  } else {
    width = static_cast<int32_t>(U32(data + 18));
    signed_height = static_cast<int32_t>(U32(data + 22));
    bits = U16(data + 28);
    compression = U32(data + 30);
    colours_used = U32(data + 46);
  }
  if (width <= 0 || signed_height == 0) {
    return Damaged(fmt::format("the declared size {}x{} is not a picture", width, signed_height));
  }
  const bool top_down = signed_height < 0;
  const int64_t height = top_down ? -signed_height : signed_height;

  if (compression != kBiRgb && compression != kBiBitfields && compression != kBiAlphaBitfields) {
    return DecodeFailure(DecodeFault::kUnsupported,
                         fmt::format("compressed BMP pictures (method {}) are not supported",
                                     compression));
  }
  const bool with_masks = compression != kBiRgb;
  const bool supported_depth =
      with_masks ? (bits == 16 || bits == 32)
                 : (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32);
  if (!supported_depth) {
    return DecodeFailure(DecodeFault::kUnsupported,
                         fmt::format("BMP pictures of {} bits per pixel are not supported", bits));
  }

  // Masks stand at the same place whether they belong to a longer header or
  // follow a BITMAPINFOHEADER.
  uint32_t masks[4] = {0, 0, 0, 0};
  uint64_t after_masks = 14 + uint64_t{header_size};
  if (with_masks) {
    const bool alpha_mask = header_size >= 56 || compression == kBiAlphaBitfields;
    const size_t mask_bytes = alpha_mask ? 16 : 12;
    if (size < 54 + mask_bytes) return Damaged("the colour masks are cut short");
    for (size_t i = 0; i < mask_bytes / 4; ++i) masks[i] = U32(data + 54 + 4 * i);
    if (header_size == 40) after_masks += mask_bytes;
    if (masks[0] == 0 && masks[1] == 0 && masks[2] == 0) return Damaged("the colour masks are empty");
  } else if (bits == 16) {
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  } else if (bits == 32) {
    // A plain 32-bit picture keeps its fourth byte unused: it is opaque.
    masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
  }

  const uint32_t stored_bytes_per_pixel = masks[3] != 0 ? 4 : 3;
  TRY_DECODE(CheckDeclaredSize(static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                               stored_bytes_per_pixel, limits));

  std::vector<std::array<uint8_t, 3>> palette;
  if (bits <= 8) {
    const uint32_t most = 1u << bits;
    uint32_t count = colours_used == 0 || colours_used > most ? most : colours_used;
    // Writers that store fewer entries than the depth allows (the core
    // header has no count of its own) start the pixels right after them.
    if (pixel_offset >= after_masks) {
      count = static_cast<uint32_t>(
          std::min<uint64_t>(count, (pixel_offset - after_masks) / palette_entry));
    }
    if (after_masks > size || (size - after_masks) / palette_entry < count) {
      return Damaged("the palette is cut short");
    }
    std::vector<uint8_t> entries(size_t{count} * palette_entry);
    source.Seek(after_masks);
    if (!source.ReadExactly(entries.data(), entries.size())) {
      return cut_short("the palette is cut short");
    }
    palette.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* entry = entries.data() + i * palette_entry;
      palette[i] = {entry[2], entry[1], entry[0]};
    }
  }

  // The file's size is known up front, so a file that can't hold the rows it
  // declares is refused before any pixel memory is taken.
  const uint64_t row_bytes = (uint64_t{bits} * static_cast<uint64_t>(width) + 31) / 32 * 4;
  if (pixel_offset > size || (size - pixel_offset) / row_bytes < static_cast<uint64_t>(height)) {
    return Damaged("the pixel data ends too soon");
  }

  const Channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);
  const auto w = static_cast<uint32_t>(width);
  const auto h = static_cast<uint32_t>(height);
  Picture picture = AllocatePicture(w, h);
  std::vector<uint8_t> stored(row_bytes);
  source.Seek(pixel_offset);
  for (uint32_t stored_row = 0; stored_row < h; ++stored_row) {
    if (!source.ReadExactly(stored.data(), stored.size())) {
      return cut_short("the pixel data ends too soon");
    }
    const uint32_t y = top_down ? stored_row : h - 1 - stored_row;
    const uint8_t* in = stored.data();
    uint8_t* out = picture.rgba.data() + size_t{y} * w * 4;
    for (uint32_t x = 0; x < w; ++x, out += 4) {
      if (bits <= 8) {
        const uint32_t per_byte = 8 / bits;
        const uint32_t shift = 8 - bits * (x % per_byte + 1);
        const uint32_t index = (in[x / per_byte] >> shift) & ((1u << bits) - 1);
        if (index < palette.size()) std::memcpy(out, palette[index].data(), 3);
        out[3] = 255;
      } else if (bits == 24) {
        out[0] = in[3 * x + 2];
        out[1] = in[3 * x + 1];
        out[2] = in[3 * x];
        out[3] = 255;
      } else {
        const uint32_t value = bits == 16 ? U16(in + 2 * x) : U32(in + 4 * x);
        out[0] = red.Read(value, 0);
        out[1] = green.Read(value, 0);
        out[2] = blue.Read(value, 0);
        out[3] = alpha.Read(value, 255);
      }
    }
  }
  return picture;
}

}  // namespace picture_internal
}  // namespace rb
