/*
 * Finds the kind of script at either end of a word by walking its characters and passing over
 * those that are not letters; SpacesBefore weighs the two ends that meet at each join.
 */
#include "render/words.h"

#include <unicode/uchar.h>

namespace rb {
namespace {

WordEdge EdgeKindOf(char32_t c) {
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return WordEdge::kNoLetter;
  return WrittenWithoutSpaces(c) ? WordEdge::kUnspaced : WordEdge::kSpaced;
}

}  // namespace

WordEdge FirstLetterKind(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    const WordEdge kind = EdgeKindOf(NextChar(word, i));
    if (kind != WordEdge::kNoLetter) return kind;
  }
  return WordEdge::kNoLetter;
}

WordEdge LastLetterKind(std::string_view word) {
  // NextChar reads forwards, so the whole word is walked and the latest letter wins.
  WordEdge last = WordEdge::kNoLetter;
  for (std::size_t i = 0; i < word.size();) {
    const WordEdge kind = EdgeKindOf(NextChar(word, i));
    if (kind != WordEdge::kNoLetter) last = kind;
  }
  return last;
}

}  // namespace rb
