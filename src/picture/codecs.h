// Shared pieces of the per-format decoders. Internal to the picture library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Where a decoder reads its input: bytes in memory, or an open file read
// through a small buffer so that no more of it is held than the codec keeps
// itself. Reading is forward, with seeks for the readers that need them.
class ByteSource {
 public:
  explicit ByteSource(std::string_view bytes);
  // Reads the file with pread from offset 0; `size` is its size when opened.
  ByteSource(int fd, uint64_t size);
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // Copies up to `count` bytes into `out` and moves past them. Answers how
  // many; fewer than asked only at the end of the data, at the ceiling or on
  // a read failure (see Fault).
  size_t Read(void* out, size_t count);
  bool ReadExactly(void* out, size_t count) { return Read(out, count) == count; }
  // Moves to `offset` from the start; reading past the end then finds none.
  void Seek(uint64_t offset);
  void Skip(uint64_t count) { Seek(position_ + count); }
  uint64_t position() const { return position_; }
  // The length known up front: the file's size when opened, or the bytes'.
  uint64_t size() const { return size_; }

  // Makes the data end at `offset` for the readers until lifted: a header
  // that has not ended by then is not a picture worth reading, however long
  // the file (a sparse file of zeros would otherwise be scanned to its end).
  void SetCeiling(uint64_t offset) { ceiling_ = offset; }
  void LiftCeiling() { ceiling_ = UINT64_MAX; }

  // Why reading stopped short, when it was not the end of the data: a read
  // failure (kUnreadable, the system's text) or the ceiling (kDamaged,
  // without the format's prefix).
  std::optional<DecodeError> Fault() const;

 private:
  std::string_view memory_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  uint64_t ceiling_ = UINT64_MAX;
  std::optional<uint64_t> hit_ceiling_;  // the ceiling a read ran into
  std::optional<std::string> read_failure_;
  // File bytes [buffer_start_, buffer_start_ + buffer_.size()) as last read.
  std::vector<char> buffer_;
  uint64_t buffer_start_ = 0;
  size_t buffered_ = 0;
};

// How far into the file a format's header may reach before its picture data
// begins: metadata beyond this is not worth reading.
inline constexpr uint64_t kHeaderBytesMost = uint64_t{64} << 20;

// The fault of the source when it has one (a damage text after the format's
// `damaged` prefix, "damaged PNG data: "), else `otherwise`.
std::unexpected<DecodeError> SourceFailure(const ByteSource& source, std::string_view damaged,
                                           std::unexpected<DecodeError> otherwise);

// Checks a declared size against the limits before anything is allocated.
// `bytes_per_pixel` is that of the picture's own sample layout.
DecodeResult<void> CheckDeclaredSize(uint64_t width, uint64_t height, uint64_t bytes_per_pixel,
                                     const DecodeLimits& limits);

// A Picture of the given size with its pixel buffer allocated (all zero).
// The memory is taken only as rows are written.
// REQUIRES: the size passed CheckDeclaredSize.
Picture AllocatePicture(uint32_t width, uint32_t height);

std::unexpected<DecodeError> DecodeFailure(DecodeFault fault, std::string message);

// Recognises the format from the first bytes and decodes with its reader.
DecodeResult<Picture> DecodeFromSource(ByteSource& source, const DecodeLimits& limits);

DecodeResult<Picture> DecodeJpeg(ByteSource& source, const DecodeLimits& limits);
DecodeResult<Picture> DecodePng(ByteSource& source, const DecodeLimits& limits);
DecodeResult<Picture> DecodeGif(ByteSource& source, const DecodeLimits& limits);
DecodeResult<Picture> DecodeWebp(ByteSource& source, const DecodeLimits& limits);
DecodeResult<Picture> DecodeBmp(ByteSource& source, const DecodeLimits& limits);

}  // namespace rb::picture_internal
