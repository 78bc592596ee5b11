// From espeak-ng's word events to the words a caption shows, each with its
// start and end in the audio. The words are the text as written: one per
// white-space token, punctuation attached, so captions read like the script
// and can close at its sentence ends. espeak reports where a word's sound
// starts (exactly, in samples) and which characters it came from, but not
// one event per token: a number or a price gives several events in one
// token, a word it folds into the one before it ("in the", "tout le monde")
// gives none, a length-0 event trails the text, and unspoken tokens ("—")
// give none. Chinese and Japanese, written without spaces, are cut into the
// words their readers see (CutIntoWords, the cut word alignment makes too):
// espeak's events there fall on each Chinese character, or once on a whole
// Japanese phrase, not on those words. Thai, Lao, Khmer and Myanmar are
// written without spaces between words too, but their writers part phrases
// with spaces, and espeak's events there can fall inside a word ("เที่" /
// "ยว"): a token of theirs stays one word.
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

// One stretch of the audio, from the first event of its first word to the
// next span's start, and the written words spoken in it: a word with its
// events, then the words that followed it without events of their own.
struct SpokenSpan {
  std::int64_t start_sample = 0;
  std::vector<std::string> words;  // as written, at least one
};

struct TimedWord {
  std::string word;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

// The words of `text` grouped by the events that time them. Every token (a
// run between white space; a no-break space does not part one) that holds a
// letter or a digit is one word, exactly as written; a token without one
// joins the word before it after one space ("end —"), or the word after it
// when it comes first. A token holding Han or Kana (WrittenWithoutSpaces)
// is cut into the words of CutIntoWords, each starting a span where an
// event falls on its first letter (or the marks before it) and otherwise
// sharing the span of the event before it: "東京スカイツリーは高いです。",
// spoken under one event, gives its three words one span.
// Events are matched to words by their text position; a word whose events
// all point before an earlier word's is taken as having none. Start samples
// never go backwards. Joined with single spaces, the words give the tokens
// joined with single spaces (without spaces between Han and Kana words).
std::vector<SpokenSpan> MapWordEvents(std::string_view text, std::span<const WordEvent> events);

// Whole milliseconds of `samples` at `sample_rate`, rounded down.
std::uint64_t SamplesToMs(std::uint64_t samples, int sample_rate);

// Times each span: it ends where the next starts, pulled back to where its
// sound stops when the gap before the next span ends in silence (the pause
// after a full stop); the last span ends with its sound. A span's words
// share it end to end in proportion to their letters and digits. Every time
// lies within the audio's length and no word starts before the one before
// it ends.
std::vector<TimedWord> TimeWords(std::span<const SpokenSpan> spans,
                                 std::span<const std::int16_t> samples, int sample_rate);

}  // namespace rb::sidecar
