// Counting and joining the words of on-screen text, shared by the title
// cards and the caption writers. Thread-safe: stateless.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.h"

namespace rb {

// The number of characters (Unicode scalar values, an invalid sequence
// counting as one), not bytes.
inline std::size_t CountChars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) NextChar(text, i);
  return count;
}

// texts[from] ... texts[to - 1] joined with single spaces.
template <typename Texts>
std::string JoinWithSpaces(const Texts& texts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += texts[i];
  }
  return out;
}

}  // namespace rb
