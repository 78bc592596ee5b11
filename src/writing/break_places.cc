#include "writing/break_places.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace rb {
namespace {

std::unique_ptr<icu::BreakIterator> MakeIterator(BreakRules rules) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> made;
  switch (rules) {
    case BreakRules::kRoot:
      made.reset(icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status));
      break;
    case BreakRules::kJapanesePhrases:
      made.reset(icu::BreakIterator::createLineInstance(icu::Locale("ja@lw=phrase"), status));
      break;
    case BreakRules::kJapaneseWords:
      made.reset(icu::BreakIterator::createWordInstance(icu::Locale("ja"), status));
      break;
    case BreakRules::kGraphemes:
      made.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
      break;
  }
  if (U_FAILURE(status)) made.reset();
  return made;
}

}  // namespace

BreakPlaces::BreakPlaces(BreakRules rules) : rules_(rules) {}
BreakPlaces::~BreakPlaces() = default;

std::vector<bool> BreakPlaces::Read(std::string_view text) {
  std::vector<bool> starts(text.size() + 1, false);
  starts.front() = starts.back() = true;
  if (!iterator_ && !failed_) {
    iterator_ = MakeIterator(rules_);
    failed_ = !iterator_;
  }
  if (!iterator_) return starts;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // The places inside text[begin, end), read over text[from, to).
  const auto read = [&](std::size_t from, std::size_t to, std::size_t begin, std::size_t end) {
    // ICU counts in UTF-16 units: the byte offset where each unit's
    // character starts, and the end.
    icu::UnicodeString utf16;
    std::vector<std::size_t> offsets;
    offsets.reserve(to - from + 1);
    for (auto i = static_cast<std::int32_t>(from); static_cast<std::size_t>(i) < to;) {
      const auto at = static_cast<std::size_t>(i);
      UChar32 c = 0;
      U8_NEXT(bytes, i, static_cast<std::int32_t>(to), c);
      utf16.append(c < 0 ? UChar32{0xFFFD} : c);
      offsets.resize(static_cast<std::size_t>(utf16.length()), at);
    }
    offsets.push_back(to);
    iterator_->setText(utf16);
    for (std::int32_t at = iterator_->first(); at != icu::BreakIterator::DONE; at = iterator_->next()) {
      const std::size_t place = offsets[static_cast<std::size_t>(at)];
      if (place > begin && place < end) starts[place] = true;
    }
  };
  // A character's first byte at or before `at`.
  const auto char_start = [&](std::size_t at) {
    while (at > 0 && at < text.size() && U8_IS_TRAIL(bytes[at])) --at;
    return at;
  };
  constexpr std::size_t kStretch = 4096, kAround = 512;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = char_start(std::min(text.size(), begin + kStretch));
    const std::size_t stop = end > begin ? end : text.size();
    // Each stretch is read with some text on either side, so that its
    // places are those ICU finds in the whole text.
    read(char_start(begin > kAround ? begin - kAround : 0), char_start(std::min(text.size(), stop + kAround)),
         begin == 0 ? 0 : begin - 1, stop);
    begin = stop;
  }
  return starts;
}

}  // namespace rb
