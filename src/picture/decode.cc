/*
 * Turns encoded picture bytes into a decoded picture by matching their signature and handing the
 * source to that format's reader. DecodePicture wraps the caller's bytes in a ByteSource;
 * DecodeFromSource reads the head, rewinds and dispatches. The GIF and JPEG readers call back into
 * the helpers here, and CheckDeclaredSize has to pass before AllocatePicture, which applies no
 * limit itself.
 */
#include <fmt/format.h>

#include "picture/codecs.h"
#include "picture/picture.h"

namespace rb {

namespace picture_internal {

std::unexpected<DecodeError> DecodeFailure(DecodeFault fault, std::string message) {
  return std::unexpected<DecodeError>(DecodeError{fault, std::move(message)});
}

DecodeResult<void> CheckDeclaredSize(uint64_t width, uint64_t height, uint64_t bytes_per_pixel,
                                     const DecodeLimits& limits) {
  if (width == 0 || height == 0) {
    return DecodeFailure(DecodeFault::kDamaged,
                         fmt::format("the picture declares an empty size of {}x{} pixels", width,
                                     height));
  }
  if (width > limits.max_width || height > limits.max_height) {
    return DecodeFailure(DecodeFault::kTooLarge,
                         fmt::format("the picture is {}x{} pixels, more than the limit of {}x{}",
                                     width, height, limits.max_width, limits.max_height));
  }
  uint64_t bytes = 0;
  const bool overflow = __builtin_mul_overflow(width, height, &bytes) ||
                        __builtin_mul_overflow(bytes, bytes_per_pixel, &bytes);
  // An overflowing product counts as the largest value, so it fails the limit below instead of
  // wrapping to a small number that would pass. With the default limits, 16000x16000 at 4 bytes is
  // 1,024,000,000 and fits under 1,073,741,824; at 8 bytes it is refused.
  if (overflow) bytes = UINT64_MAX;
  if (bytes > limits.max_bytes) {
    return DecodeFailure(
        DecodeFault::kTooLarge,
        fmt::format("the picture of {}x{} pixels needs {} bytes once decoded, more than the "
                    "limit of {}",
                    width, height, bytes, limits.max_bytes));
  }
  return {};
}

Picture AllocatePicture(uint32_t width, uint32_t height) {
  Picture picture;
  picture.width = width;
  picture.height = height;
  // Widening the first factor keeps the product out of 32-bit arithmetic, where 40000 x 40000 x 4
  // would wrap.
  picture.rgba.resize(size_t{width} * height * 4);
  return picture;
}

}  // namespace picture_internal

std::optional<PictureFormat> DetectPictureFormat(std::string_view bytes) {
  auto starts = [&](std::string_view magic, size_t at = 0) {
    // The length test comes first because substr throws when its start lies past the end.
    return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
  };
  if (starts("\xFF\xD8\xFF")) return PictureFormat::kJpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return PictureFormat::kPng;
  if (starts("GIF87a") || starts("GIF89a")) return PictureFormat::kGif;
  // RIFF also contains other kinds of data, so the form name at offset 8 decides, which takes 12
  // bytes of input.
  if (starts("RIFF") && starts("WEBP", 8)) return PictureFormat::kWebp;
  if (starts("BM")) return PictureFormat::kBmp;
  return std::nullopt;
}

namespace picture_internal {

DecodeResult<Picture> DecodeFromSource(ByteSource& source, const DecodeLimits& limits) {
  char head[16];
  const size_t got = source.Read(head, sizeof head);
  // Asked before detection, so that a failed read is not reported as an unknown format. A file
  // shorter than 16 bytes is no fault: detection sees just the bytes got.
  if (std::optional<DecodeError> fault = source.Fault()) {
    return std::unexpected<DecodeError>(std::move(*fault));
  }
  source.Seek(0);
  const std::optional<PictureFormat> format = DetectPictureFormat(std::string_view(head, got));
  if (!format) {
    return DecodeFailure(DecodeFault::kUnrecognised,
                         "the picture format is not recognised (JPEG, PNG, GIF, WebP and BMP "
                         "can be read)");
  }
  switch (*format) {
    case PictureFormat::kJpeg:
      return DecodeJpeg(source, limits);
    case PictureFormat::kPng:
      return DecodePng(source, limits);
    case PictureFormat::kGif:
      return DecodeGif(source, limits);
    case PictureFormat::kWebp:
      return DecodeWebp(source, limits);
    case PictureFormat::kBmp:
      return DecodeBmp(source, limits);
  }
  return DecodeFailure(DecodeFault::kUnrecognised, "the picture format is not recognised");
}

}  // namespace picture_internal

DecodeResult<Picture> DecodePicture(std::string_view bytes, const DecodeLimits& limits) {
  picture_internal::ByteSource source(bytes);
  return picture_internal::DecodeFromSource(source, limits);
}

}  // namespace rb
