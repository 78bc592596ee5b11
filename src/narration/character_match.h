// Which characters of a narration a transcript of its recording heard, in
// order: the two texts mostly agree, but the service mishears characters,
// drops some and adds others, and a narration may hold passages that were
// never spoken. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

namespace rb {

inline constexpr std::size_t kUnmatched = std::numeric_limits<std::size_t>::max();

// For each character of `a` (the narration), the index of the character of
// `b` (the transcript) heard in its place: the same character (a match) or
// another one (a substitution), or kUnmatched when nothing was. Indices
// increase together. Stretches that both texts hold once (8, 4, 2 or 1
// characters alike) anchor the match, the longest chain of them in order;
// what lies between two anchors, or a stretch without any, is aligned to
// hold the most characters alike; of those alignments, the one that passes
// over the fewest characters of one text inside a word of the other (a
// word's characters are heard together, never over a sentence the service
// made up, and a transcript entry is not pulled apart to lend a left-out
// word a letter); then the one with the fewest edits, so that a misheard
// character is paired with the one heard in its place. `a_words` and
// `b_words` give the word of each character of `a` and `b` (empty: no
// words). Of alignments alike in all that, insertions go as late as they
// can, then deletions. Time and memory grow about linearly with the texts
// when they mostly agree; no step holds more than about a million cells.
std::vector<std::size_t> MatchInOrder(std::u32string_view a, std::u32string_view b,
                                      std::span<const std::size_t> a_words = {},
                                      std::span<const std::size_t> b_words = {});

}  // namespace rb
