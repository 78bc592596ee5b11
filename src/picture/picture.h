// Picture codecs shared by every feature that reads or writes still pictures:
// the library thumbnails, the pictures shown to vision models and the reference
// pictures sent to image services. It decodes JPEG, PNG, GIF, WebP and BMP
// (recognised by their content, never by a file name) into 8-bit RGBA, scales
// by area averaging, converts to RGB and writes baseline JPEG.
//
// Every picture comes from outside, so decoding checks the size its header
// declares against the caller's limits before anything is decoded, reads its
// input as it goes (a file is never held whole; see picture_file.h), and
// takes memory for the pixels only as rows are written: a few bytes that
// declare a huge picture cannot buy the memory it would need. Callers choose
// their own sentences around the texts answered here.
//
// Thread-safe: every function works only on its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace rb {

namespace picture_internal {
// Zeroed memory; large blocks are mapped from the system so that their pages
// are taken only once written. Throws std::bad_alloc.
void* AllocatePixelMemory(std::size_t bytes);
void FreePixelMemory(void* memory, std::size_t bytes) noexcept;
}  // namespace picture_internal

// The allocator of pixel buffers. Its memory comes zeroed and elements are
// default-initialised rather than zero-filled, so sizing a buffer for a whole
// picture costs no memory until the decoder writes rows into it.
// Beware: growing a vector that was shrunk without reallocating keeps the old
// bytes instead of zeros.
template <typename T>
struct PixelAllocator {
  using value_type = T;
  PixelAllocator() = default;
  template <typename U>
  PixelAllocator(const PixelAllocator<U>&) noexcept {}  // NOLINT: rebinding converts implicitly
  T* allocate(std::size_t count) {
    return static_cast<T*>(picture_internal::AllocatePixelMemory(count * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t count) noexcept {
    picture_internal::FreePixelMemory(memory, count * sizeof(T));
  }
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... A>
  void construct(U* at, A&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<A>(args)...);
  }
  friend bool operator==(const PixelAllocator&, const PixelAllocator&) { return true; }
};

using PixelBytes = std::vector<uint8_t, PixelAllocator<uint8_t>>;

enum class PictureFormat { kJpeg, kPng, kGif, kWebp, kBmp };

// A decoded picture: rows top to bottom, four bytes per pixel in the order
// R, G, B, A, alpha straight (not premultiplied). Pictures without alpha
// carry 255 there. Scaling treats the four channels independently, so a
// transparent pixel keeps the colour it stores.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelBytes rgba;
  // Rows at the top and at the bottom that hold only zeros and were never
  // written (a small first frame on a large GIF canvas): scaling passes them
  // over instead of reading memory that no data stands behind.
  uint32_t blank_rows_above = 0;
  uint32_t blank_rows_below = 0;
};

// Three bytes per pixel, R, G, B, rows top to bottom.
struct RgbPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
};

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// What a decode may cost. The byte count is that of the picture's own sample
// layout (1 byte per grey sample, 3 per RGB pixel, 4 per RGBA pixel, twice
// that for 16-bit samples), as the declared size gives it.
struct DecodeLimits {
  uint32_t max_width = 16000;
  uint32_t max_height = 16000;
  uint64_t max_bytes = uint64_t{1} << 30;
};

enum class DecodeFault {
  kUnrecognised,  // not one of the five formats
  kUnsupported,   // a known format in a variant this reader does not handle
  kTooLarge,      // the declared size breaks a limit; nothing was decoded
  kDamaged,       // truncated or corrupt data
  kUnreadable,    // the file could not be read; the message is the system's text
};

struct DecodeError {
  DecodeFault fault;
  std::string message;  // one sentence without a final full stop
};

template <typename T>
using DecodeResult = std::expected<T, DecodeError>;

// The format whose signature opens `bytes` (the first 16 bytes suffice), or
// nothing.
std::optional<PictureFormat> DetectPictureFormat(std::string_view bytes);

// Decodes a whole picture; an animated GIF or WebP gives its first frame as
// shown (composed on its canvas). Orientation tags are not applied. Answers a
// DecodeError with a sentence naming what went wrong: an unrecognised format,
// a size beyond `limits` (checked from the header, before decoding), or the
// codec's own complaint about damaged data.
DecodeResult<Picture> DecodePicture(std::string_view bytes, const DecodeLimits& limits = {});

// The size that fits inside `box` x `box`: both sides multiplied by one factor,
// min(box / width, box / height), each rounded to the nearest whole pixel and
// at least 1. Small pictures are enlarged. 1000x500 in 256 gives 256x128.
// REQUIRES: width, height and box above 0.
PictureSize FitWithin(uint32_t width, uint32_t height, uint32_t box);

// The size of a picture shrunk to hold at most about `max_pixels` pixels:
// unchanged when width x height <= max_pixels, else both sides multiplied by
// sqrt(max_pixels / (width x height)) and cut down to whole pixels, at least 1.
// REQUIRES: width and height above 0.
PictureSize ShrinkToPixelCount(uint32_t width, uint32_t height, uint64_t max_pixels);

// Resamples to exactly `size` by area averaging: each output pixel covers a
// rectangle of the source; where that rectangle spans whole source pixels the
// output is their rounded mean, and along a direction where it is narrower
// than one source pixel the two neighbouring source pixels are mixed linearly
// by the rectangle's fractional position (this is what enlarging does).
// REQUIRES: a non-empty picture and a size with both sides above 0.
Picture ResizeArea(const Picture& picture, PictureSize size);

// RGB with the alpha channel dropped without blending.
RgbPicture DropAlpha(const Picture& picture);

// RGB with each pixel laid onto white: c becomes floor((c*a + 255*(255-a)) / 255).
RgbPicture FlattenOntoWhite(const Picture& picture);

// A baseline JFIF 1.02 JPEG (no density unit, density 1x1), three components
// with no chroma subsampling, the standard quantisation tables scaled by the
// usual libjpeg quality rule and the standard Huffman tables. Answers the
// file's bytes, or the encoder's complaint as the error sentence.
// REQUIRES: quality in 1..100.
Result<std::string> EncodeJpeg(const RgbPicture& picture, int quality);

}  // namespace rb
