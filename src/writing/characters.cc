/*
 * Turns UTF-8 into code points paired with byte offsets, so callers can work by character and
 * still cut the original bytes; slices are views into the caller's text and must not outlive it.
 */
#include "writing/characters.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace rb {

std::vector<WrittenChar> DecodeWritten(std::string_view text) {
  std::vector<WrittenChar> out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c = 0;
    // Moves i past the whole sequence and leaves c negative for an invalid one: "a\xFFb" gives
    // offsets 0, 1 and 2.
    U8_NEXT(bytes, i, length, c);
    out.push_back({c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), static_cast<std::size_t>(at)});
  }
  return out;
}

std::string_view WrittenSlice(std::string_view text, const std::vector<WrittenChar>& chars,
                              std::size_t from, std::size_t to) {
  // An index past the last character means the text's end, so QuotedSentence may ask for 132
  // characters of 110.
  const std::size_t begin = from < chars.size() ? chars[from].byte : text.size();
  const std::size_t end = to < chars.size() ? chars[to].byte : text.size();
  return text.substr(begin, end - begin);
}

bool IsWhiteSpaceChar(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool IsLetterOrNumber(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  return u_hasBinaryProperty(code, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(code) & U_GC_N_MASK) != 0;
}

}  // namespace rb
