// The characters of a UTF-8 text with where each begins, and the few
// character classes the writing rules read. Thread-safe: stateless.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace rb {

struct WrittenChar {
  char32_t code = 0;      // U+FFFD for an invalid sequence
  std::size_t byte = 0;   // where it begins in the text
};

// Every character of `text`, in order; an invalid sequence counts as one
// U+FFFD over its maximal invalid subpart.
std::vector<WrittenChar> DecodeWritten(std::string_view text);

// The bytes of chars[from, to) in `text`, whose characters they are.
std::string_view WrittenSlice(std::string_view text, const std::vector<WrittenChar>& chars,
                              std::size_t from, std::size_t to);

// Unicode White_Space.
bool IsWhiteSpaceChar(char32_t c);

// A letter (Alphabetic, which takes in the vowel signs of Indic scripts) or
// a number of any script.
bool IsLetterOrNumber(char32_t c);

}  // namespace rb
