// Gives the narration's own words the times of a transcript of its recording.
// The transcript may spell, split or punctuate words differently, part them
// where it pleases (one entry a character in Chinese, a word where Thai
// writes a phrase), mishear, leave out or add words, or hear the recording
// badly (the wrong language, music under the voice, a noisy room): so the
// narration and the transcript are matched by the characters of their keys,
// a word takes times only from letters heard together, and where the
// recording tells where its voice sounds, only hearings that keep the pace
// of the voice count. Narration words keep their written form; those that
// find no hearing share the voice's time around them by their length. Pure
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "narration/audio_tools.h"
#include "narration/hearing_model.h"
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

// Transcript times as a recording of `length_ms` can hold them: later ones
// are taken back to its end (none when the length is unknown), and a word
// never ends before it starts.
std::vector<WordTiming> TimesTheRecordingHolds(std::vector<WordTiming> entries,
                                               std::optional<std::uint64_t> length_ms);

// What the recording tells of its voice: its length, its silences (pauses
// of a quarter of a second or more where nothing stands out of the
// recording's background), and the stretches it cannot tell (music, which
// may hide a voice under it): no word is spread over them and no pace is
// read in them, but what a service heard there is not taken for made up.
struct Voice {
  Voice() = default;
  Voice(std::optional<std::uint64_t> length, std::vector<Pause> quiet = {},
        std::vector<Pause> untold = {})
      : length_ms(length), silences(std::move(quiet)), unknown(std::move(untold)) {}

  std::optional<std::uint64_t> length_ms;  // none: the recording could not be measured
  std::vector<Pause> silences;             // in order
  std::vector<Pause> unknown;              // in order
};

// One timing per narration word, in order.
//
// The narration's characters (those of its keys) are matched in order
// against the transcript's (MatchInOrder, whose words keep their characters
// together), an entry's time shared equally among its characters. A word
// is heard where nearly all its letters were heard together, in one entry
// or in entries next to each other (a Han, Kana or Hangul word with half
// its characters): it runs from the start of the first of them to the end
// of the last, misheard ones beside them included. Letters paired by chance
// time nothing: a word heard by no such group gives its letters up to a
// word heard whole, and a stray letter far from the rest of its word goes
// back to the transcript. An entry that is two or more whole words is
// shared among them by weight.
//
// With a voice to tell (a length, and some sound in it): entries that lie
// in a silence were made up by the service and are dropped; words heard
// whole are also looked for near where the words heard around them put
// them; and of all the hearings only those that keep the pace of the voice
// with their neighbours are kept (KeepThePace): a word met by chance far
// from where the pace puts it, a phrase that would have hundreds of words
// said in seconds, or one alone with no neighbour agreeing, times nothing.
// The words not heard share the voiced time between the words heard
// around them by their letters, those after the last up to the end of the
// voice. When most entries would lie in silence the recording is too quiet
// for the detector, and it is timed as one without a voice.
//
// Without a voice to tell (unmeasured, or no sound found), every credible
// hearing is kept, and words after the last share the time up to the
// transcript's end, or 350 ms a white-space run when that is later.
//
// Always: no word starts before the previous one ends, each lasts at least
// 40 ms, and with a length none ends past it (words are packed back from
// its end, shorter than 40 ms only when it is too short for them all).
//
// The numbers these rules weigh by are `model`'s (hearing_model.h).
std::vector<WordTiming> snap_words(const std::vector<NarrationWord>& narration,
                                   const std::vector<WordTiming>& transcript,
                                   const Voice& voice = {}, const HearingModel& model = {});

}  // namespace rb
