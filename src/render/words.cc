#include "render/words.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <cstdint>

namespace rb {
namespace {

WordEdge EdgeKindOf(char32_t c) {
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return WordEdge::kNoLetter;
  return WrittenWithoutSpaces(c) ? WordEdge::kUnspaced : WordEdge::kSpaced;
}

// What may follow a sentence's last mark: closing brackets, final quotes and
// every quotation mark (French and German open and close with the same
// ones, and a closing mark after a stop is read as closing).
bool ClosesSentence(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  const std::int8_t category = u_charType(code);
  return category == U_END_PUNCTUATION || category == U_FINAL_PUNCTUATION ||
         u_hasBinaryProperty(code, UCHAR_QUOTATION_MARK);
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
  while (!text.empty() && (IsUnicodeWhiteSpace(text.back()) || ClosesSentence(text.back()))) {
    text.pop_back();
  }
  if (text.empty()) return false;
  // Unicode's sentence terminals are every script's full stops, question
  // and exclamation marks (the danda, the Burmese and Ethiopic stops, the
  // Armenian full stop, ...); the ellipsis is not one, yet ends a spoken
  // sentence.
  return text.back() == U'\u2026' ||
         u_hasBinaryProperty(static_cast<UChar32>(text.back()), UCHAR_S_TERM);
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
