// The one byte range of a "Range: bytes=..." request header, as media
// elements send it to seek. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace rb {

struct RangeAnswer {
  enum class Kind { kWhole, kPartial, kUnsatisfiable } kind = Kind::kWhole;
  std::uint64_t first = 0;  // inclusive
  std::uint64_t last = 0;   // inclusive
};

// A missing, malformed or multi-part header asks for the whole file; a range
// that starts past the end (or a zero-length suffix) cannot be satisfied.
RangeAnswer ParseByteRange(std::string_view header, std::uint64_t size);

}  // namespace rb
