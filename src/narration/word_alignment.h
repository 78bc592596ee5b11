// Gives the narration's own words the times of a transcript of its recording.
// The transcript may spell, split or punctuate words differently, part them
// where it pleases (one entry a character in Chinese, a word where Thai
// writes a phrase), mishear, leave out or add words: so the narration and
// the transcript are matched by the characters of their keys, and narration
// words keep their written form; those that find no partner share the gaps
// between the others by their length. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render_model/scene.h"

namespace rb {

// The letters and numbers of a word (Unicode Alphabetic, or a decimal, letter
// or other number), each lower-cased on its own with the full mapping:
// "Don't" -> "dont", "New-York" -> "newyork", "—" -> "". Forms that a
// transcript writes for the same speech meet: full-width and half-width
// letters and digits become the ordinary ones ("ＧＰＴ４" -> "gpt4"), and a
// key holding Han takes its Simplified forms ("這個" -> "这个").
std::string word_key(std::string_view word);

// One word of the narration as written, with its key, its weight (the code
// points of the key, at least 1), and whether it begins its white-space run
// (a run of Chinese or Japanese holds many words).
struct NarrationWord {
  std::string text;
  std::string key;
  std::uint64_t weight = 1;
  bool starts_run = true;
};

NarrationWord narration_word(std::string_view text, bool starts_run = true);
// The narration's words: the runs between Unicode white space, in order; a
// no-break space stays inside its word. A run that holds Han or Kana is cut
// further into the words its readers see (CutIntoWords of
// writing/written_words.h), each with its punctuation and opening marks as
// written; every other run is one word.
std::vector<NarrationWord> narration_words(std::string_view narration);

// One timing per narration word, in order. The narration's characters (those
// of its keys) are matched in order against the transcript's (MatchInOrder,
// whose words keep their characters together), an entry's time shared
// equally among its characters. A word with a character heard right runs
// from the start of the first of its characters heard to the end of the
// last, misheard ones included: however many entries a word spans or words
// an entry spans, a misheard, missing or added word moves no other. An entry
// that is two or more whole words is shared among them by weight. The other
// words share the gaps (those after the last timed word up to the
// transcript's end, or 350 ms a white-space run when that is later); no word
// starts before the previous one ends and each lasts at least 40 ms.
std::vector<WordTiming> snap_words(const std::vector<NarrationWord>& narration,
                                   const std::vector<WordTiming>& transcript);

}  // namespace rb
