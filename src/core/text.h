// Small text helpers on UTF-8: Unicode white space, trimming, and decoding
// one character at a time; ASCII case folding comes with them from
// core/ascii.h. Thread-safe: stateless.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.h"

namespace rb {

// The Unicode White_Space property.
bool IsUnicodeWhiteSpace(char32_t c);

// Decodes the character at text[i] and advances i past it; an invalid
// sequence yields U+FFFD and advances by its maximal invalid subpart.
char32_t NextChar(std::string_view text, std::size_t& i);

// Every character of the text, decoded as NextChar decodes them.
std::u32string DecodeUtf8(std::string_view text);

// The number of characters (code points, an invalid sequence counting as
// one), not bytes.
std::size_t CountChars(std::string_view text);

// A letter or number of any script: Unicode Alphabetic (which takes in the
// vowel signs of Indic scripts), or a decimal, letter or other number.
bool IsUnicodeAlphanumeric(char32_t c);

// Text without Unicode white space at either end.
std::string_view TrimWhiteSpace(std::string_view text);

// Empty, or Unicode white space only.
inline bool IsBlank(std::string_view text) { return TrimWhiteSpace(text).empty(); }

// Maps each character (not byte): keep(c) keeps it, any other becomes one '_'.
template <typename Keep>
std::string MapCharsToUnderscore(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = NextChar(text, i);
    if (c < 0x80 && keep(static_cast<char>(c))) {
      out.append(text.substr(start, i - start));
    } else {
      out += '_';
    }
  }
  return out;
}

}  // namespace rb

namespace rb {

// Appends the UTF-8 form of one character.
void AppendUtf8(std::string& out, char32_t c);

// Full Unicode lower-casing (not locale-tailored).
std::string LowercaseUnicode(std::string_view text);
// Full Unicode upper-casing (not locale-tailored): "ß" becomes "SS".
std::string UppercaseUnicode(std::string_view text);

// The first `count` characters (code points) of `text`; all of it when
// shorter.
std::string_view FirstCodePoints(std::string_view text, std::size_t count);

// True when the bytes are valid UTF-8 throughout.
bool IsValidUtf8(std::string_view text);

// Path as text for answers and messages: invalid UTF-8 becomes U+FFFD.
std::string PathText(const std::filesystem::path& path);

// Keys shorter than this (in characters, white space trimmed) are paste
// mistakes rather than keys: redacting them would blot out the very refusal
// the user needs to read.
inline constexpr std::size_t kShortestRedactedSecret = 8;

// `text` with every verbatim occurrence of `secret`, as given and with its
// surrounding Unicode white space removed, and of both forms as a JSON string
// escapes them, replaced by "[redacted]". Services sometimes quote a refused
// key back in their error bodies; a body passes through here before it
// reaches a log line or a sentence. A secret shorter than
// kShortestRedactedSecret changes nothing.
std::string RedactSecret(std::string_view text, std::string_view secret);

// Whether one of `items` is exactly `item`.
bool HoldsText(const std::vector<std::string>& items, std::string_view item);

// The items with `separator` between each two of them: {"", "a"} gives
// separator + "a".
std::string JoinTexts(const std::vector<std::string>& items, std::string_view separator);
// The items with `separator` before each item that follows some text, so
// leading empty items leave no separator behind: {"", "a"} gives "a", while
// {"a", "", "b"} still keeps both separators.
std::string JoinSkippingLeadingEmpty(const std::vector<std::string>& items,
                                     std::string_view separator);

}  // namespace rb
