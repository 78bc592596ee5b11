#include "render/words.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

namespace rb {
namespace {

WordEdge EdgeKindOf(char32_t c) {
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return WordEdge::kNoLetter;
  return WrittenWithoutSpaces(c) ? WordEdge::kUnspaced : WordEdge::kSpaced;
}

// Closing quotes and brackets, which may follow a sentence's last mark.
bool ClosesQuote(char32_t c) {
  switch (c) {
    case U'"': case U'\u201D': case U'\u2019': case U'\'': case U')': case U'\u00BB':
    case U'\u300D': case U'\u300F': case U'\uFF09':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool WrittenWithoutSpaces(char32_t c) {
  // The script extensions, so that the long-vowel mark of Kana and the
  // ideographic full stop count with the scripts that use them.
  for (const UScriptCode script : {USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA}) {
    if (uscript_hasScript(static_cast<UChar32>(c), script)) return true;
  }
  return false;
}

bool EndsSentence(std::string_view word) {
  std::u32string text;
  for (std::size_t i = 0; i < word.size();) text += NextChar(word, i);
  while (!text.empty() && (IsUnicodeWhiteSpace(text.back()) || ClosesQuote(text.back()))) {
    text.pop_back();
  }
  if (text.empty()) return false;
  switch (text.back()) {
    case U'.': case U'!': case U'?': case U'\u06D4': case U'\u061F': case U'\u2026':
    case U'\u3002': case U'\uFF01': case U'\uFF1F':
      return true;
    default:
      return false;
  }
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
