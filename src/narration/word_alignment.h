// Gives the narration's own words the times of a transcript of its recording.
// The transcript may spell, split or punctuate words differently, so words are
// compared by a key of their letters and digits; narration words keep their
// written form, and those that find no partner share the gaps between matched
// words by their length. Chinese and Japanese, whose transcripts part words
// where they please (often one entry a character), are matched character by
// character instead. Pure functions; thread-safe.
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

// One timing per narration word, in order: matched words take the
// transcript's times, the others share the gaps (those after the last
// matched word up to the transcript's end, or 350 ms a white-space run when
// that is later); no word starts before the previous one ends and each
// lasts at least 40 ms.
std::vector<WordTiming> snap_words(const std::vector<NarrationWord>& narration,
                                   const std::vector<WordTiming>& transcript);

// The same for Chinese and Japanese, whose transcripts often hold one entry
// a character, or an entry over several words: the narration's characters
// (those of its keys) are matched in order against the transcript's
// (MatchInOrder), an entry's time shared equally among its characters. A
// matched character takes the time of the one heard; those between two
// matched ones share the time between them, those before the first share
// the time from 0, those after the last the time up to the end the
// unmatched words share in snap_words. Each word runs from its first
// character's start to its last's end; words without a letter or a number,
// the gaps and the shortest word as in snap_words. However many entries a
// word spans, a misheard or missing character moves no other word.
std::vector<WordTiming> align_characters(const std::vector<NarrationWord>& narration,
                                         const std::vector<WordTiming>& transcript);

// The narration's words timed from the transcript: by their characters
// (align_characters) when the narration holds Han or Kana, else by
// snap_words.
std::vector<WordTiming> align_words(const std::vector<NarrationWord>& narration,
                                    const std::vector<WordTiming>& transcript);

}  // namespace rb
