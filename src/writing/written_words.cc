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

#include "writing/break_places.h"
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

bool IsKana(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  return (uscript_hasScript(code, USCRIPT_HIRAGANA) || uscript_hasScript(code, USCRIPT_KATAKANA)) &&
         !uscript_hasScript(code, USCRIPT_HAN);
}

bool IsHiragana(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_HIRAGANA && IsLetter(c);
}

bool IsJapaneseLetter(char32_t c) { return WrittenWithoutSpaces(c) && IsLetter(c); }

bool Closes(char32_t c) {
  const std::int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION;
}

// The particles that end a Japanese phrase: what follows them is a phrase
// of its own ("私は | ご飯を", "電車で | いきました"). The longer ones are
// tried first; their last letter alone is no particle ("から", "けど").
constexpr std::u32string_view kLongParticles[] = {
    U"から", U"まで", U"より", U"ので", U"のに", U"けど", U"けれど", U"だけ", U"など", U"しか",
    U"ほど", U"くらい", U"ぐらい", U"ばかり", U"ながら", U"なら", U"たら", U"ても", U"でも",
};
constexpr std::u32string_view kShortParticles = U"はがをにとへのもやかねよわなさぞ";
// The particles that may follow a quotation in brackets: 「大丈夫？」と.
constexpr std::u32string_view kQuoteParticles[] = {U"と", U"って", U"とか", U"は", U"が",
                                                   U"を", U"に", U"も", U"の", U"で"};

bool EndsInParticle(std::u32string_view phrase) {
  for (const std::u32string_view particle : kLongParticles) {
    if (phrase.ends_with(particle)) return true;
  }
  if (phrase.empty()) return false;
  const char32_t last = phrase.back();
  // で after ん or い is the te-form of a verb (混んで, 泳いで): more follows.
  if (last == U'で') {
    return phrase.size() < 2 || (phrase[phrase.size() - 2] != U'ん' && phrase[phrase.size() - 2] != U'い');
  }
  return kShortParticles.find(last) != std::u32string_view::npos;
}

bool OneOf(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Whether a phrase goes on in the phrase after it, which starts with the
// Hiragana `next`: ICU leaves a verb's stem apart from its endings
// ("注文 | しました", "食べ | ています", "見て | くだ | さい"). A phrase
// that ends in a particle is whole; so is one that ends as a word may end
// (an adjective's い, a verb's dictionary form), unless what follows
// inflects it (働い | て, 寒く | ない).
bool GoesOn(std::u32string_view phrase, char32_t next) {
  if (phrase.empty() || !IsJapaneseLetter(phrase.back()) || EndsInParticle(phrase)) return false;
  const char32_t last = phrase.back();
  if (last == U'い') return OneOf(next, U"てでただ");
  if (last == U'く') return OneOf(next, U"てな");
  // A lone letter is no phrase ("す | ごく").
  if (phrase.size() == 1 && IsHiragana(last)) return true;
  return !OneOf(last, U"うぐすつぬぶむる");
}

// A phrase that is one particle, the marks after it aside.
bool IsLoneParticle(std::u32string_view phrase) {
  std::size_t letters = phrase.size();
  while (letters > 0 && !IsLetterOrNumber(phrase[letters - 1])) --letters;
  const std::u32string_view particle = phrase.substr(0, letters);
  return std::find(std::begin(kQuoteParticles), std::end(kQuoteParticles), particle) != std::end(kQuoteParticles);
}

// Where the Japanese phrases of `run` start, as character indices from 0,
// its size last: ICU's phrases ("ja@lw=phrase"), mended where they part a
// word from its endings. ICU reads が or は before い as a word of its own
// ("犬 | がいます", "友達 | はいない"): the particle goes back to the word
// before it. A phrase that starts with Hiragana joins the one before it
// when that one goes on (GoesOn), which it never does past a mark, so no
// word runs over a comma or a sentence's end. A particle alone after a closing bracket
// joins the quotation before it ("「大丈夫？」 | と" gives 「大丈夫？」と).
std::vector<std::size_t> JapanesePhraseStarts(std::string_view run, const std::vector<WrittenChar>& chars,
                                              std::u32string_view codes) {
  thread_local BreakPlaces phrases(BreakRules::kJapanesePhrases);
  const std::vector<bool> places = phrases.Read(run);
  const std::size_t n = chars.size();
  std::vector<bool> cut(n + 1, true);
  for (std::size_t i = 1; i < n; ++i) cut[i] = places[chars[i].byte];
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (cut[i] && !cut[i + 1] && IsJapaneseLetter(codes[i - 1]) && OneOf(codes[i], U"がはを") &&
        codes[i + 1] == U'い') {
      cut[i] = false;
      cut[i + 1] = true;
    }
  }
  std::vector<std::size_t> starts = {0};
  for (std::size_t i = 1; i <= n; ++i) {
    if (!cut[i]) continue;
    std::size_t next = i + 1;
    while (next < n && !cut[next]) ++next;
    const std::u32string_view before = codes.substr(starts.back(), i - starts.back());
    const std::u32string_view after = i < n ? codes.substr(i, next - i) : std::u32string_view();
    const bool joins = !after.empty() && ((IsHiragana(after.front()) && GoesOn(before, after.front())) ||
                                          (Closes(before.back()) && IsLoneParticle(after)));
    if (!joins) starts.push_back(i);
  }
  return starts;
}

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

bool HasKana(std::string_view text) {
  const std::vector<WrittenChar> chars = DecodeWritten(text);
  return std::any_of(chars.begin(), chars.end(), [](const WrittenChar& c) { return IsKana(c.code); });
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
  std::vector<std::size_t> boundaries;
  if (std::any_of(codes.begin(), codes.end(), IsKana)) {
    for (const std::size_t start : JapanesePhraseStarts(run, chars, codes)) {
      if (start > 0) boundaries.push_back(start < chars.size() ? chars[start].byte : run.size());
    }
  } else {
    boundaries = WordBoundaries(run);
  }
  for (const std::size_t boundary : boundaries) {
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
