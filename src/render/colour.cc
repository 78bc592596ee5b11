/*
 * Reads hexadecimal colours one digit at a time and builds the text colour choice and the filter
 * option check on the same digit test.
 */
#include "render/colour.h"

#include "core/text.h"

namespace rb {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool AllHex(std::string_view text) {
  for (char c : text) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::array<std::uint8_t, 3>> parse_hex_colour(std::string_view text) {
  text = TrimWhiteSpace(text);
  if (text.starts_with('#')) {
    text.remove_prefix(1);
  } else if (text.starts_with("0x")) {
    text.remove_prefix(2);
  }
  if (text.size() != 6 || !AllHex(text)) return std::nullopt;
  std::array<std::uint8_t, 3> rgb;
  for (std::size_t i = 0; i < 3; ++i) {
    rgb[i] = static_cast<std::uint8_t>(HexValue(text[2 * i]) * 16 + HexValue(text[2 * i + 1]));
  }
  return rgb;
}

std::string contrast_text_colour(std::string_view colour) {
  const auto rgb = parse_hex_colour(colour);
  if (!rgb) return "white";
  // Weighted brightness from 0 to 255: yellow FFFF00 gives 225.9 and gets dark text, red FF0000
  // gives 76.2 and gets white.
  const double luminance = 0.299 * (*rgb)[0] + 0.587 * (*rgb)[1] + 0.114 * (*rgb)[2];
  return luminance > 160 ? "0x111111" : "white";
}

bool is_filter_colour(std::string_view colour) {
  // Not trimmed, unlike in parse_hex_colour: the text is spliced as it came, so " #FFFFFF" must
  // fail here. "#abc" fails too, having three digits and a "#" that is no letter.
  std::string_view digits = colour;
  if (digits.starts_with('#')) {
    digits.remove_prefix(1);
  } else if (digits.starts_with("0x")) {
    digits.remove_prefix(2);
  }
  if ((digits.size() == 6 || digits.size() == 8) && AllHex(digits)) return true;
  if (colour.empty()) return false;
  for (char c : colour) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace rb
