// Small pictures written by the test itself, with the codec libraries (or by
// hand for BMP), to feed the decoders.
#pragma once

#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "picture/picture.h"

namespace rb::testing {

// 3 x 2 pixels, RGBA, with an opaque row and a row of varied alpha.
inline Picture SamplePicture() {
  return Picture{3, 2, {255, 0,   0,  255, 0,   255, 0,  255, 0,   0,   255, 255,
                        10,  20,  30, 255, 200, 100, 50, 0,   255, 255, 255, 128}};
}

inline Picture Opaque(Picture picture) {
  for (size_t i = 3; i < picture.rgba.size(); i += 4) picture.rgba[i] = 255;
  return picture;
}

inline Picture SolidPicture(uint32_t width, uint32_t height, std::array<uint8_t, 4> colour) {
  Picture picture{width, height, {}};
  for (size_t i = 0; i < size_t{width} * height; ++i) {
    picture.rgba.insert(picture.rgba.end(), colour.begin(), colour.end());
  }
  return picture;
}

inline void PutU16(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
inline void PutU32(std::string& out, uint32_t value) {
  PutU16(out, value & 0xFFFF);
  PutU16(out, value >> 16);
}
inline void PutU32BigEndian(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

inline std::string EncodePng(const Picture& picture, bool grey = false) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = picture.width;
  image.height = picture.height;
  image.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels;
  if (grey) {
    for (size_t i = 0; i < picture.rgba.size(); i += 4) pixels.push_back(picture.rgba[i]);
  } else {
    pixels.assign(picture.rgba.begin(), picture.rgba.end());
  }
  size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    return {};
  }
  out.resize(size);
  return out;
}

// A 16-bit RGB PNG of the given samples, three per pixel.
inline std::string EncodePng16(uint32_t width, uint32_t height, const std::vector<uint16_t>& rgb) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_LINEAR_RGB;
  size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

// The picture in libwebp's own form; free it with WebPPictureFree.
inline WebPPicture WebpFrame(const Picture& picture) {
  WebPPicture frame;
  WebPPictureInit(&frame);
  frame.use_argb = 1;
  frame.width = static_cast<int>(picture.width);
  frame.height = static_cast<int>(picture.height);
  WebPPictureImportRGBA(&frame, picture.rgba.data(), static_cast<int>(picture.width * 4));
  return frame;
}

inline std::string EncodeWebp(const Picture& picture) {
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  config.exact = 1;  // keep the colour of transparent pixels
  WebPPicture frame = WebpFrame(picture);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  frame.writer = WebPMemoryWrite;
  frame.custom_ptr = &writer;
  const bool ok = WebPEncode(&config, &frame) != 0;
  WebPPictureFree(&frame);
  std::string out = ok ? std::string(reinterpret_cast<char*>(writer.mem), writer.size) : "";
  WebPMemoryWriterClear(&writer);
  return out;
}

// An animation whose frames are the given pictures, 100 ms apart.
inline std::string EncodeAnimatedWebp(const std::vector<Picture>& frames) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(static_cast<int>(frames[0].width),
                                                static_cast<int>(frames[0].height), &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  for (const Picture& picture : frames) {
    WebPPicture frame = WebpFrame(picture);
    WebPAnimEncoderAdd(encoder, &frame, timestamp, &config);
    WebPPictureFree(&frame);
    timestamp += 100;
  }
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(encoder, &data);
  std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

// A GIF of `frames` (palette indices, each frame width x height), the first
// frame carrying `transparent` as its transparent index (-1 for none).
inline std::string EncodeGif(uint32_t width, uint32_t height,
                             const std::vector<std::array<uint8_t, 3>>& palette,
                             const std::vector<std::vector<uint8_t>>& frames, int transparent,
                             bool interlaced = false) {
  std::string out;
  auto write = [](GifFileType* gif, const GifByteType* bytes, int length) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(bytes), length);
    return length;
  };
  int error = 0;
  GifFileType* gif = EGifOpen(&out, write, &error);
  ColorMapObject* map = GifMakeMapObject(256, nullptr);
  for (size_t i = 0; i < palette.size(); ++i) {
    map->Colors[i] = GifColorType{palette[i][0], palette[i][1], palette[i][2]};
  }
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 8, 0, map);
  for (size_t f = 0; f < frames.size(); ++f) {
    if (f == 0 && transparent >= 0) {
      const GifByteType control[4] = {0x01, 0, 0, static_cast<GifByteType>(transparent)};
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
    }
    EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), interlaced,
                     nullptr);
    std::vector<GifPixelType> indices(frames[f].begin(), frames[f].end());
    std::vector<uint32_t> order;
    if (interlaced) {
      for (uint32_t y = 0; y < height; y += 8) order.push_back(y);
      for (uint32_t y = 4; y < height; y += 8) order.push_back(y);
      for (uint32_t y = 2; y < height; y += 4) order.push_back(y);
      for (uint32_t y = 1; y < height; y += 2) order.push_back(y);
    } else {
      for (uint32_t y = 0; y < height; ++y) order.push_back(y);
    }
    for (uint32_t y : order) {
      EGifPutLine(gif, indices.data() + size_t{y} * width, static_cast<int>(width));
    }
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

struct BmpLayout {
  uint32_t header_size = 40;  // 12, 40, 56, 108 or 124
  uint32_t bits = 24;
  uint32_t compression = 0;            // 0 plain, 3 bit fields
  std::vector<uint32_t> masks;         // R, G, B[, A] when compression is 3
  std::vector<std::array<uint8_t, 3>> palette;  // for 1, 4 and 8 bits
  bool top_down = false;
};

// A BMP file laid out by hand. `pixel_row(y)` gives the packed bytes of
// picture row y (top row 0) without padding.
template <typename RowFn>
std::string WriteBmp(const BmpLayout& layout, uint32_t width, uint32_t height, RowFn pixel_row) {
  const uint32_t row_bytes = (layout.bits * width + 31) / 32 * 4;
  std::string header;
  if (layout.header_size == 12) {
    PutU32(header, 12);
    PutU16(header, width);
    PutU16(header, height);
    PutU16(header, 1);
    PutU16(header, layout.bits);
  } else {
    PutU32(header, layout.header_size);
    PutU32(header, width);
    PutU32(header, layout.top_down ? static_cast<uint32_t>(-static_cast<int32_t>(height)) : height);
    PutU16(header, 1);
    PutU16(header, layout.bits);
    PutU32(header, layout.compression);
    PutU32(header, row_bytes * height);
    PutU32(header, 2835);
    PutU32(header, 2835);
    PutU32(header, static_cast<uint32_t>(layout.palette.size()));
    PutU32(header, 0);
    for (uint32_t mask : layout.masks) PutU32(header, mask);
    header.resize(std::max<size_t>(header.size(), layout.header_size), '\0');
  }
  for (const auto& colour : layout.palette) {
    header.push_back(static_cast<char>(colour[2]));
    header.push_back(static_cast<char>(colour[1]));
    header.push_back(static_cast<char>(colour[0]));
    if (layout.header_size != 12) header.push_back('\0');
  }
  std::string file = "BM";
  PutU32(file, static_cast<uint32_t>(14 + header.size() + row_bytes * height));
  PutU32(file, 0);
  PutU32(file, static_cast<uint32_t>(14 + header.size()));
  file += header;
  for (uint32_t i = 0; i < height; ++i) {
    const uint32_t y = layout.top_down ? i : height - 1 - i;
    std::string row = pixel_row(y);
    row.resize(row_bytes, '\0');
    file += row;
  }
  return file;
}

// Byte-level helpers, and pictures whose headers declare another size than
// their data holds.

inline std::string Byte(uint32_t value) { return std::string(1, static_cast<char>(value)); }

inline std::string GifWithTwoFrames(bool interlaced, uint32_t height) {
  // First frame: index = column % 3, index 3 transparent; second frame all 1.
  std::vector<uint8_t> first(3 * height), second(3 * height, 1);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < 3; ++x) first[y * 3 + x] = y == 0 && x == 2 ? 3 : (x + y) % 3;
  }
  return EncodeGif(3, height, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}},
                   {first, second}, 3, interlaced);
}

// Replaces the bytes at `at` in `bytes`.
inline std::string Patch(std::string bytes, size_t at, const std::string& with) {
  bytes.replace(at, with.size(), with);
  return bytes;
}

inline uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

inline std::string PngChunk(const std::string& type, const std::string& body) {
  std::string chunk;
  PutU32BigEndian(chunk, static_cast<uint32_t>(body.size()));
  chunk += type + body;
  PutU32BigEndian(chunk, Crc32(type + body));
  return chunk;
}

// A PNG that declares its size and then holds a sliver of pixel data.
inline std::string PngDeclaring(uint32_t width, uint32_t height) {
  std::string ihdr;
  PutU32BigEndian(ihdr, width);
  PutU32BigEndian(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  return std::string("\x89PNG\r\n\x1A\n", 8) + PngChunk("IHDR", ihdr) +
         PngChunk("IDAT", std::string("\x78\x9C\x03\x00", 4)) + PngChunk("IEND", "");
}

inline std::string BigEndian16(uint32_t value) { return Byte(value >> 8) + Byte(value & 0xFF); }

// A real small JPEG whose frame header is rewritten to declare another size.
inline std::string JpegDeclaring(uint32_t width, uint32_t height) {
  const std::string jpeg = *EncodeJpeg(DropAlpha(SolidPicture(8, 8, {1, 2, 3, 255})), 82);
  const size_t sof = jpeg.find("\xFF\xC0");
  return Patch(jpeg, sof + 5, BigEndian16(height) + BigEndian16(width));
}

inline std::string GifDeclaring(uint32_t width, uint32_t height) {
  std::string size;
  PutU16(size, width);
  PutU16(size, height);
  const std::string gif = GifWithTwoFrames(false, 2);
  // The logical screen and the first frame's descriptor both get the size.
  std::string patched = Patch(gif, 6, size);
  const size_t descriptor = patched.find(',', 13 + 3 * 256);
  return Patch(patched, descriptor + 5, size);
}

// A lossless WebP whose header is rewritten: 14 bits each of width-1 and
// height-1 after the signature byte.
inline std::string WebpDeclaring(uint32_t width, uint32_t height) {
  const std::string webp = EncodeWebp(SamplePicture());
  const size_t vp8l = webp.find("VP8L");
  std::string bits;
  const uint32_t packed = (width - 1) | ((height - 1) << 14) | (1u << 28);
  PutU32(bits, packed);
  return Patch(webp, vp8l + 9, bits);
}

// A GIF whose canvas is `width` x `height` and whose only frame is one white
// pixel at its top left corner: valid, and nearly all of it blank.
inline std::string GifWithOnePixelOn(uint32_t width, uint32_t height) {
  std::string gif = "GIF89a";
  PutU16(gif, width);
  PutU16(gif, height);
  gif += std::string("\x80\x00\x00" "\xFF\xFF\xFF" "\x00\x00\x00", 9);  // two colours
  gif += ',';
  for (uint32_t value : {0u, 0u, 1u, 1u}) PutU16(gif, value);
  // No local colour table; codes of 3 bits: clear, index 0, end.
  gif += std::string("\x00" "\x02" "\x02\x44\x01" "\x00" ";", 7);
  return gif;
}

}  // namespace rb::testing
