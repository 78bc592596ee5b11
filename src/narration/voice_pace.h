// Where a recording's voice sounds, and which of a transcript's hearings of
// a narration's words keep its pace. A transcript that hears a recording
// badly (the wrong language, music under the voice, a noisy room) still
// meets narration words here and there by chance; those hearings lie where
// no speaker's pace would put them beside the words heard right around
// them, so the alignment keeps only the chain of hearings that the voice
// could have said. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "narration/audio_tools.h"

namespace rb {

// Where the voice sounds in a recording: the time between its silences.
// Words are spread over the voice's own time, never over a silence, and the
// pace of the narration is measured in it.
class VoiceClock {
 public:
  // A recording of `length_ms` with `silences` (in any order, they may
  // overlap or reach past its end).
  VoiceClock(std::uint64_t length_ms, std::vector<Pause> silences);

  // Whether any sound lies between the silences; the rest asks for some.
  bool HasSound() const { return !sounds_.empty(); }
  // When the first sound starts and the last one ends.
  std::uint64_t Start() const { return sounds_.front().first; }
  std::uint64_t End() const { return sounds_.back().second; }
  // The voiced milliseconds in all, and before `t`.
  std::uint64_t Total() const { return through_.empty() ? 0 : through_.back(); }
  std::uint64_t Voiced(std::uint64_t t) const;
  // The time at which `v` voiced milliseconds have passed: a start after the
  // silence that may lie there, an end before it.
  std::uint64_t At(std::uint64_t v, bool start) const;
  // The times of a word said from `from_v` to `to_v` voiced milliseconds:
  // where a pause would fall inside it, only the side that holds most of it
  // (no one pauses for a quarter of a second inside a word).
  std::pair<std::uint64_t, std::uint64_t> Span(std::uint64_t from_v, std::uint64_t to_v) const;
  // Whether [from, to] lies in a silence, 100 ms or more from any sound: a
  // service that answers words there made them up.
  bool Silent(std::uint64_t from, std::uint64_t to) const;

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sounds_;
  std::vector<std::uint64_t> before_;   // the voiced time before each sound
  std::vector<std::uint64_t> through_;  // and to its end
};

// How far from its word a hearing by chance may lie: the transcript's
// words within this time around where the pace puts a word may meet it.
inline constexpr double kChanceReachMs = 20000;

// One way the transcript may time a narration word: its place in the
// transcript, its times, and how unlikely such a hearing is by chance.
struct HeardWord {
  std::size_t word;
  std::size_t first_entry;
  std::size_t last_entry;
  std::uint64_t start;
  std::uint64_t end;
  double evidence;   // in nats, against a hearing by chance
  bool shared;       // from the character match, where words may share an entry
  bool whole;        // every letter heard, and nothing else
  bool near = true;  // where the words around it put it
};

// What the voice's pace is measured against.
struct Narrated {
  // The letters of the narration's words before each word, and in all.
  std::vector<double> letters_before;
  // The letters the voice says a voiced millisecond.
  double letters_per_ms = 0;
  // The transcript's entries a narration word.
  double entries_per_word = 1;
  // How likely the word at an index is to be met in the entry after a
  // hearing of the word before it by chance (0 past the last word).
  std::function<double(std::size_t)> by_chance;
};

// Of all chains of hearings in the narration's order and the transcript's,
// from the start of the voice to its end, the one whose hearings and steps
// score the most, at most one hearing a word: a hearing scores the odds that
// its word was heard right against those of meeting it by chance, a step
// how much likelier its time is for hearings heard right than for ones met
// by chance (the voice's pace changes from sentence to sentence but evens
// out over many; no one says hundreds of letters in a moment), less what it
// strays from the transcript's own order. The share of the narration heard
// right is told by the words heard next to each other in neighbouring
// entries. Of that chain, a hearing with no hearing near it that agrees
// (nor the start or end of the voice) is dropped: it stands alone. `heard`
// is sorted by word. Answers, for each hearing, whether it is kept.
std::vector<bool> KeepThePace(const std::vector<HeardWord>& heard, const Narrated& narrated,
                              const VoiceClock& clock);

}  // namespace rb
