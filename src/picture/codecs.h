// Shared pieces of the per-format decoders. Internal to the picture library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "picture/picture.h"

// Propagates a failed DecodeResult<void>.
#define TRY_DECODE(expression)                                   \
  do {                                                           \
    auto&& _rb_decode_result = (expression);                     \
    if (!_rb_decode_result.has_value()) [[unlikely]]             \
      return std::unexpected<::rb::DecodeError>(                 \
          std::move(_rb_decode_result).error());                 \
  } while (0)

namespace rb::picture_internal {

// Checks a declared size against the limits before anything is allocated.
// `bytes_per_pixel` is that of the picture's own sample layout.
DecodeResult<void> CheckDeclaredSize(uint64_t width, uint64_t height, uint64_t bytes_per_pixel,
                                     const DecodeLimits& limits);

// A Picture of the given size with its pixel buffer allocated (all zero).
// REQUIRES: the size passed CheckDeclaredSize.
Picture AllocatePicture(uint32_t width, uint32_t height);

std::unexpected<DecodeError> DecodeFailure(DecodeFault fault, std::string message);

DecodeResult<Picture> DecodeJpeg(std::string_view bytes, const DecodeLimits& limits);
DecodeResult<Picture> DecodePng(std::string_view bytes, const DecodeLimits& limits);
DecodeResult<Picture> DecodeGif(std::string_view bytes, const DecodeLimits& limits);
DecodeResult<Picture> DecodeWebp(std::string_view bytes, const DecodeLimits& limits);
DecodeResult<Picture> DecodeBmp(std::string_view bytes, const DecodeLimits& limits);

}  // namespace rb::picture_internal
