#include "writing/written_words.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "writing/characters.h"
#include "writing/sentences.h"

namespace rb {
namespace {

bool SpacedLetter(char32_t c) { return IsLetterOrNumber(c) && !WrittenWithoutSpaces(c); }

// The word iterator of the root locale: its Chinese and Japanese rules read
// ICU's dictionary whatever the locale. Made once per thread; null when ICU
// cannot make one (its data is missing).
icu::BreakIterator* WordIterator() {
  thread_local const std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  return iterator.get();
}

// The byte offsets where Unicode's word boundaries fall in `text`, its end
// included; only its end when no iterator can be had.
std::vector<std::size_t> WordBoundaries(std::string_view text) {
  std::vector<std::size_t> out;
  icu::BreakIterator* iterator = WordIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = iterator == nullptr ? nullptr
                                     : utext_openUTF8(nullptr, text.data(),
                                                      static_cast<std::int64_t>(text.size()), &status);
  if (utext != nullptr && U_SUCCESS(status)) {
    iterator->setText(utext, status);
    if (U_SUCCESS(status)) {
      for (std::int32_t at = iterator->next(); at != icu::BreakIterator::DONE; at = iterator->next()) {
        out.push_back(static_cast<std::size_t>(at));
      }
    }
    // The iterator keeps a shallow clone of the text: let it go before the text.
    UText* empty = utext_openUTF8(nullptr, "", 0, &status);
    iterator->setText(empty, status);
    utext_close(empty);
  }
  if (utext != nullptr) utext_close(utext);
  if (out.empty() || out.back() != text.size()) out.push_back(text.size());
  return out;
}

bool IsLetter(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Whether a reader sees two words between the letters (or numbers) at
// `before` and `after`: both are Han or Kana, or a number follows Han or
// Kana and is read with the Han or Kana after it ("在 | 2023年 | 5月"), or a
// sentence ends between them. Latin words and formulas ("GPT-4o", "B站")
// stay glued to the Han and Kana around them: the caption writer cannot
// tell whether a space stood there, and none did. A number goes with the
// letters after it, as a counter or a unit does; cut from the Han before
// it, a date no longer makes its sentence one word.
bool ReadersCutBetween(std::u32string_view codes, std::size_t before, std::size_t after) {
  if (WrittenWithoutSpaces(codes[before])) {
    if (WrittenWithoutSpaces(codes[after])) return true;
    if (!IsLetter(codes[after])) {
      std::size_t next = after;
      while (next < codes.size() && !IsLetter(codes[next])) ++next;
      if (next == codes.size() || WrittenWithoutSpaces(codes[next])) return true;
    }
  }
  for (std::size_t i = before + 1; i < after; ++i) {
    if (IsSentenceTerminal(codes[i]) && EndsWithoutSpace(codes[i])) return true;
  }
  return false;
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

bool HasTextWrittenWithoutSpaces(std::string_view text) {
  const std::vector<WrittenChar> chars = DecodeWritten(text);
  return std::any_of(chars.begin(), chars.end(),
                     [](const WrittenChar& c) { return WrittenWithoutSpaces(c.code); });
}

std::vector<bool> OpeningMarks(std::u32string_view run) {
  std::vector<bool> opening(run.size(), false);
  bool quote_open = false;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto c = static_cast<UChar32>(run[i]);
    const std::int8_t type = u_charType(c);
    if (type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION) {
      opening[i] = true;
    } else if (type != U_END_PUNCTUATION && type != U_FINAL_PUNCTUATION &&
               u_hasBinaryProperty(c, UCHAR_QUOTATION_MARK)) {
      // "rock'n'roll", "AI's": letters of a spaced script on both sides.
      const bool apostrophe = i > 0 && i + 1 < run.size() && SpacedLetter(run[i - 1]) &&
                              SpacedLetter(run[i + 1]);
      if (apostrophe) continue;
      opening[i] = !quote_open;
      quote_open = !quote_open;
    }
  }
  return opening;
}

void StartWordsAtTheirOpeningMarks(std::u32string_view run, std::vector<bool>& starts) {
  const std::vector<bool> opening = OpeningMarks(run);
  for (std::size_t i = 1; i < run.size() && i < starts.size(); ++i) {
    if (!starts[i]) continue;
    std::size_t at = i;
    while (at > 0 && opening[at - 1] && !starts[at - 1]) --at;
    if (at == i) continue;
    starts[i] = false;
    starts[at] = true;
  }
}

std::vector<std::string_view> CutIntoWords(std::string_view run) {
  const std::vector<WrittenChar> chars = DecodeWritten(run);
  std::u32string codes;
  codes.reserve(chars.size());
  for (const WrittenChar& c : chars) codes += c.code;

  // A word starts at each segment with a letter or a number, but the first
  // (what comes before it is its own), where the cut is a reader's.
  std::vector<bool> starts(chars.size(), false);
  std::optional<std::size_t> last_letter;  // the last letter or number before `from`
  std::size_t from = 0;                    // characters
  for (const std::size_t boundary : WordBoundaries(run)) {
    std::size_t to = from;
    while (to < chars.size() && chars[to].byte < boundary) ++to;
    std::size_t first_letter = from;
    while (first_letter < to && !IsLetterOrNumber(codes[first_letter])) ++first_letter;
    if (first_letter < to) {
      if (last_letter && ReadersCutBetween(codes, *last_letter, first_letter)) starts[from] = true;
      last_letter = to - 1;
      while (!IsLetterOrNumber(codes[*last_letter])) --*last_letter;
    }
    from = to;
  }
  StartWordsAtTheirOpeningMarks(codes, starts);

  std::vector<std::string_view> words;
  std::size_t begin = 0;
  for (std::size_t i = 1; i <= chars.size(); ++i) {
    if (i < chars.size() && !starts[i]) continue;
    words.push_back(WrittenSlice(run, chars, begin, i));
    begin = i;
  }
  return words;
}

}  // namespace rb
