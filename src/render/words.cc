#include "render/words.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

namespace rb {
namespace {

WordEdge EdgeKindOf(char32_t c) {
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return WordEdge::kNoLetter;
  return WrittenWithoutSpaces(c) ? WordEdge::kUnspaced : WordEdge::kSpaced;
}

}  // namespace

bool WrittenWithoutSpaces(char32_t c) {
  // The script extensions, so that the long-vowel mark of Kana and the
  // ideographic full stop count with the scripts that use them.
  for (const UScriptCode script : {USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA, USCRIPT_THAI,
                                   USCRIPT_LAO, USCRIPT_KHMER, USCRIPT_MYANMAR}) {
    if (uscript_hasScript(static_cast<UChar32>(c), script)) return true;
  }
  return false;
}

WordEdge FirstLetterKind(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    const WordEdge kind = EdgeKindOf(NextChar(word, i));
    if (kind != WordEdge::kNoLetter) return kind;
  }
  return WordEdge::kNoLetter;
}

WordEdge LastLetterKind(std::string_view word) {
  WordEdge last = WordEdge::kNoLetter;
  for (std::size_t i = 0; i < word.size();) {
    const WordEdge kind = EdgeKindOf(NextChar(word, i));
    if (kind != WordEdge::kNoLetter) last = kind;
  }
  return last;
}

}  // namespace rb
