#include "writing/sentences.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "writing/break_places.h"
#include "writing/characters.h"

namespace rb {
namespace {

constexpr char32_t kEllipsis = U'\u2026';
constexpr char32_t kMidlineEllipsis = U'\u22EF';

bool IsEllipsis(char32_t c) { return c == kEllipsis || c == kMidlineEllipsis; }

// What may follow a sentence's last mark: closing brackets, final quotes and
// every quotation mark (French and German open and close with the same
// ones, and a closing mark after a stop is read as closing).
bool ClosesSentence(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  const std::int8_t category = u_charType(code);
  return category == U_END_PUNCTUATION || category == U_FINAL_PUNCTUATION ||
         u_hasBinaryProperty(code, UCHAR_QUOTATION_MARK);
}

bool EndsClause(char32_t c) {
  return IsSentenceTerminal(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_TERMINAL_PUNCTUATION);
}

// The text cut after each run of marks that `ends` (with the closing marks
// among and after them) where a piece may end, and after the white space
// that follows.
template <typename Ends>
std::vector<std::string_view> SplitAfter(std::string_view text, Ends ends) {
  const std::vector<WrittenChar> chars = DecodeWritten(text);
  const std::size_t n = chars.size();
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < n;) {
    if (!ends(chars[i].code)) {
      ++i;
      continue;
    }
    bool anywhere = false;
    std::size_t after = i;
    for (; after < n && (ends(chars[after].code) || ClosesSentence(chars[after].code)); ++after) {
      const char32_t c = chars[after].code;
      anywhere = anywhere || (ends(c) && EndsWithoutSpace(c));
    }
    if (after < n && !IsWhiteSpaceChar(chars[after].code) && !anywhere) {
      i = after;
      continue;
    }
    while (after < n && IsWhiteSpaceChar(chars[after].code)) ++after;
    pieces.push_back(WrittenSlice(text, chars, begin, after));
    begin = i = after;
  }
  if (begin < n) pieces.push_back(WrittenSlice(text, chars, begin, n));
  return pieces;
}

}  // namespace

bool IsSentenceTerminal(char32_t c) {
  switch (c) {
    // The Khmer khan and bariyoosan close sentences as a full stop does,
    // though Unicode does not count them among its sentence terminals.
    case U'\u17D4':
    case U'\u17D5':
    // The ellipsis is no terminal to Unicode either, yet ends a spoken
    // sentence; Chinese writes its ellipsis with the midline one ("⋯⋯"), as
    // it writes "……", and it ends a sentence there alike.
    case kEllipsis:
    case kMidlineEllipsis:
      return true;
    // The Burmese little section is the comma of Burmese writing, though
    // Unicode counts it with the full stop '။'.
    case U'\u104A':
      return false;
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_S_TERM);
  }
}

bool EndsWithoutSpace(char32_t c) {
  // Marks beyond ASCII ('。', '।', '၊', '、') are no decimal points nor
  // abbreviations; an ellipsis may join two words ("so…what").
  return c > 0x7F && !IsEllipsis(c);
}

bool EndsSentence(std::string_view word) {
  const std::vector<WrittenChar> chars = DecodeWritten(word);
  std::size_t end = chars.size();
  while (end > 0 && (IsWhiteSpaceChar(chars[end - 1].code) || ClosesSentence(chars[end - 1].code))) --end;
  return end > 0 && IsSentenceTerminal(chars[end - 1].code);
}

std::vector<std::string_view> SplitSentences(std::string_view text) {
  return SplitAfter(text, IsSentenceTerminal);
}

std::vector<std::string_view> SplitClauses(std::string_view text) { return SplitAfter(text, EndsClause); }

std::string QuotedSentence(std::string_view sentence) {
  const std::vector<WrittenChar> chars = DecodeWritten(sentence);
  if (chars.size() <= kQuotedCharacters) return std::string(sentence);
  // Grapheme clusters are read over a few characters more than are kept,
  // so that the one that crosses the cut is seen whole.
  const std::string_view read = WrittenSlice(sentence, chars, 0, kQuotedCharacters + 32);
  thread_local BreakPlaces graphemes(BreakRules::kGraphemes);
  const std::vector<bool> places = graphemes.Read(read);
  std::size_t cut = chars[kQuotedCharacters].byte;
  // A cluster of more characters than are kept (letters under a heap of
  // marks) is cut between its characters instead.
  while (cut > 0 && !places[cut]) --cut;
  if (cut == 0) cut = chars[kQuotedCharacters].byte;
  return std::string(sentence.substr(0, cut)) + "\u2026";
}

}  // namespace rb
