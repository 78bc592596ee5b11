// Colour texts of the render: reading a hexadecimal colour, picking a text
// colour that reads on a background, and the check every colour passes
// before it is spliced into a filter option.
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rb {

// Red, green and blue of "#RRGGBB", "0xRRGGBB" or "RRGGBB" (white space
// around it allowed, digits in either case, "0X" not); none otherwise.
std::optional<std::array<std::uint8_t, 3>> parse_hex_colour(std::string_view text);

// "0x111111" on a light colour (luminance above 160), "white" on a dark one
// or on anything that is not a hexadecimal colour.
std::string contrast_text_colour(std::string_view colour);

// True for a colour that can stand inside a quoted filter option as it is:
// 6 or 8 hexadecimal digits after an optional "#" or "0x", or a colour name
// of ASCII letters. Anything else (blanks, quotes, separators) could close
// the option and add others, so it is refused.
bool is_filter_colour(std::string_view colour);

}  // namespace rb
