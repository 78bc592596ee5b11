// From espeak-ng's word events to the words a caption shows, each with its
// start and end in the audio. espeak reports where each word's sound starts
// (exactly, in samples) and which characters it came from, but a number or a
// price gives several events in one written word, a hyphenated word may be
// covered only in part, a length-0 event trails the text, and unspoken
// tokens ("—") give none. The rule here turns that into one word per spoken
// whitespace token, or one per event in scripts written without spaces.
// Thread-safe: stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rb::sidecar {

struct WordEvent {
  std::int64_t text_position = 0;  // characters (not bytes) from the text's start, counted from 1
  std::int64_t length = 0;         // characters
  std::int64_t sample = 0;         // the first sample of the word's sound
};

struct SpokenWord {
  std::string word;
  std::int64_t start_sample = 0;
};

struct TimedWord {
  std::string word;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

// One word per spoken token: events of length > 0, in order; an event inside
// the current word's whitespace token joins it, except in scripts without
// spaces (Han, Kana, Thai, Lao, Khmer, Myanmar), where each event starts a
// word. A word's text runs from its first event to its token's end (or to the
// next word in the same token), outer punctuation removed unless nothing
// would be left. Start samples never go backwards.
std::vector<SpokenWord> MapWordEvents(std::string_view text, std::span<const WordEvent> events);

// Whole milliseconds of `samples` at `sample_rate`, rounded down.
std::uint64_t SamplesToMs(std::uint64_t samples, int sample_rate);

// Times each word: it ends where the next starts, pulled back to where its
// sound stops when the gap before the next word ends in silence (the pause
// after a full stop); the last word ends with its sound. Every time lies
// within the audio's length.
std::vector<TimedWord> TimeWords(std::span<const SpokenWord> words,
                                 std::span<const std::int16_t> samples, int sample_rate);

}  // namespace rb::sidecar
