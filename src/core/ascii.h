// ASCII case folding: the one way the program lowers names that are ASCII by
// contract (file extensions, header names, schemes, ids) and compares them
// without regard to case. Only A to Z change; every other byte, UTF-8
// included, stays as it is, so a look-alike letter of another script never
// compares equal to an ASCII one and the locale plays no part. Header-only,
// so the speech companion, which links nothing of the program, folds the same
// way. Thread-safe: stateless.
#pragma once

#include <string>
#include <string_view>

namespace rb {

inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

inline bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace rb
