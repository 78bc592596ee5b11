// Which characters of a narration a transcript of its recording heard, in
// order: the two texts mostly agree, but the service mishears characters,
// drops some and adds others, and a narration may hold passages that were
// never spoken. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

namespace rb {

inline constexpr std::size_t kUnmatched = std::numeric_limits<std::size_t>::max();

// For each character of `a`, the index of the character of `b` it is matched
// with, or kUnmatched. Matched characters are equal, and their indices
// increase together. Stretches that both texts hold once (8, 4, 2 or 1
// characters alike) anchor the match, the longest chain of them in order;
// what lies between two anchors is matched by the fewest edits
// (substitutions, insertions, deletions), and so is a stretch without any.
// Time and memory grow about linearly with the texts when they mostly
// agree; no step holds more than about a million cells.
std::vector<std::size_t> MatchInOrder(std::u32string_view a, std::u32string_view b);

}  // namespace rb
