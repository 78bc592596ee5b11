// Where Unicode's break rules (ICU's) fall in a text: the places a line may
// start, a Japanese phrase or word ends, or a grapheme cluster ends. The
// caption writer breaks its lines by them and the word cut reads Japanese
// phrases by them, so both meet the same places. ICU's iterators are costly
// to make, so one reader keeps its iterator for every text it reads.
// Not thread-safe: one caller at a time (a thread may keep its own).
#pragma once

#include <unicode/uversion.h>

#include <memory>
#include <string_view>
#include <vector>

U_NAMESPACE_BEGIN
class BreakIterator;
U_NAMESPACE_END

namespace rb {

enum class BreakRules {
  kRoot,             // Unicode's line breaking: between Han and Kana
                     // characters but never before closing punctuation,
                     // at the dictionary's word ends in Thai, Lao, Khmer
                     // and Myanmar, after spaces
  kJapanesePhrases,  // Japanese broken between phrases ("ja@lw=phrase")
  kJapaneseWords,    // the ends of Japanese words, by ICU's dictionary
  kGraphemes,        // between grapheme clusters (what a reader sees as
                     // one character)
};

class BreakPlaces {
 public:
  explicit BreakPlaces(BreakRules rules);
  ~BreakPlaces();
  BreakPlaces(const BreakPlaces&) = delete;
  BreakPlaces& operator=(const BreakPlaces&) = delete;

  // For each byte offset 0 ... text.size(), whether a break falls there
  // (the ends included). Only the ends when ICU cannot make the iterator.
  // Long text is read in stretches of a few thousand bytes, each with some
  // text around it, so that the cost grows with the text (ICU's phrase
  // rules would take far longer over one very long run).
  std::vector<bool> Read(std::string_view text);

 private:
  BreakRules rules_;
  std::unique_ptr<icu::BreakIterator> iterator_;
  bool failed_ = false;
};

}  // namespace rb
