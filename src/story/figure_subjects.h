// The words and phrases of a narration that call for a drawable stick figure:
// each key (lower case, words joined by single spaces, as tokens are) names
// one figure of the library. Several keys may call for the same figure.
// Thread-safe: constant data.
#pragma once

#include <array>
#include <string_view>

namespace rb {

struct FigureSubject {
  std::string_view key;
  std::string_view name;  // a drawable figure
};

extern const std::array<FigureSubject, 753> FIGURE_SUBJECTS;

}  // namespace rb
