// Counting and joining the words of on-screen text, shared by the title
// cards and the caption writers; where a sentence ends and which scripts
// are written without spaces are the program's one rule of each
// (writing/sentences.h, writing/written_words.h). Words are joined
// as they are written: with a single space, except between two words of
// Chinese or Japanese, which the narration's timings cut apart but the
// reader expects side by side. Thai, Lao, Khmer and Myanmar part their
// phrases with spaces, and their narrated words are whole tokens, so they
// keep the space between them.
// Thread-safe: stateless.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "writing/sentences.h"
#include "writing/written_words.h"

namespace rb {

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

// Which kind of script a word shows at one of its ends: that of its last (or
// first) letter, punctuation, digits and symbols passed over.
enum class WordEdge { kNoLetter, kSpaced, kUnspaced };
WordEdge FirstLetterKind(std::string_view word);
WordEdge LastLetterKind(std::string_view word);

// For each word, whether a space goes before it when the words are written
// one after another ([0] is always false). No space goes where the nearest
// letters on both sides of the join belong to scripts written without
// spaces; a word without letters (a number, a dash) is passed over to find
// them, and when one side has none at all the other side decides.
template <typename Texts>
std::vector<bool> SpacesBefore(const Texts& words) {
  const std::size_t n = words.size();
  // The kind at the join looking back from each word's end, and looking
  // forward from each word's start, across words without letters.
  std::vector<WordEdge> back(n, WordEdge::kNoLetter), forward(n, WordEdge::kNoLetter);
  for (std::size_t i = 0; i < n; ++i) {
    back[i] = LastLetterKind(words[i]);
    if (back[i] == WordEdge::kNoLetter && i > 0) back[i] = back[i - 1];
  }
  for (std::size_t i = n; i-- > 0;) {
    forward[i] = FirstLetterKind(words[i]);
    if (forward[i] == WordEdge::kNoLetter && i + 1 < n) forward[i] = forward[i + 1];
  }
  std::vector<bool> spaces(n, false);
  for (std::size_t i = 1; i < n; ++i) {
    const WordEdge before = back[i - 1], after = forward[i];
    const bool unspaced = (before == WordEdge::kUnspaced || after == WordEdge::kUnspaced) &&
                          before != WordEdge::kSpaced && after != WordEdge::kSpaced;
    spaces[i] = !unspaced;
  }
  return spaces;
}

// texts[from] ... texts[to - 1] joined as `spaces` (from SpacesBefore of the
// words' plain texts) says.
template <typename Texts>
std::string JoinWithSpaces(const Texts& texts, const std::vector<bool>& spaces,
                           std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from && spaces[i]) out += ' ';
    out += texts[i];
  }
  return out;
}

// texts[from] ... texts[to - 1] joined as they are written, the words
// around them taken into account.
template <typename Texts>
std::string JoinAsWritten(const Texts& texts, std::size_t from, std::size_t to) {
  return JoinWithSpaces(texts, SpacesBefore(texts), from, to);
}

}  // namespace rb
