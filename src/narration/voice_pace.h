// Where a recording's voice sounds, and which of a transcript's hearings of
// a narration's words keep its pace. A transcript that hears a recording
// badly (the wrong language, music under the voice, a noisy room) still
// meets narration words here and there by chance; those hearings lie where
// no speaker's pace would put them beside the words heard right around
// them, so the alignment keeps only the chain of hearings that the voice
// could have said. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "narration/audio_tools.h"
#include "narration/hearing_model.h"

namespace rb {

// Where the voice sounds in a recording: the time between its silences.
// Words are spread over the voice's own time, never over a silence, and the
// pace of the narration is measured in it.
class VoiceClock {
 public:
  // A recording of `length_ms` with `silences`, and stretches whose sound
  // cannot be told (`unknown`, music); both in any order, they may overlap
  // or reach past its end. A sound shorter than `model`'s
  // `shortest_sound_ms` between them is no voice.
  VoiceClock(std::uint64_t length_ms, std::vector<Pause> silences,
             std::vector<Pause> unknown = {}, const HearingModel& model = {});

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
  // The voiced times strictly between `from_v` and `to_v` at which a
  // silence lies, in order.
  std::vector<std::uint64_t> PausesIn(std::uint64_t from_v, std::uint64_t to_v) const;
  // Whether [from, to] lies in a silence, the model's `silence_margin_ms`
  // or more from any sound and from any stretch that cannot be told.
  bool Silent(std::uint64_t from, std::uint64_t to) const;

 private:
  std::uint64_t silence_margin_ms_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sounds_;
  // Between the sounds, but for the stretches that cannot be told; the last
  // reaches past the recording's end.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> quiet_;
  std::vector<std::uint64_t> before_;   // the voiced time before each sound
  std::vector<std::uint64_t> through_;  // and to its end
};

// The pace at which the voice says the narration, in letters a voiced
// millisecond, and how well a step between two hearings agrees with it. A
// speaker's pace changes from sentence to sentence but evens out over many:
// a step of a few words may take twice as long as the pace says, one of a
// minute hardly a third longer. A hearing by chance lies anywhere within
// the 20 s around its word; a true one where its neighbours' pace puts it.
// So the score of a step is how much likelier its time is for a true
// hearing than for one by chance (in nats): high for a short step that
// agrees, below 0 for one far from the pace. Saying hundreds of letters in
// a moment is no pace at all.
struct Pace {
  const HearingModel& model;  // the numbers it weighs by; outlives the pace
  double letters_per_ms = 0;

  // The variance of a step that the pace says takes `expected_ms`.
  double Variance(double expected_ms) const {
    return model.slack_ms * model.slack_ms + model.drift_ms * std::max(expected_ms, 0.0);
  }
  // How much likelier a step is for hearings heard right than by chance
  // when it takes just what the pace says.
  double Agreeing(double variance) const {
    constexpr double kTwoPi = 6.283185307179586;
    return std::log(model.chance_reach_ms / std::sqrt(kTwoPi * variance));
  }

  // The most a step of `letters` may score.
  double Most(double letters) const { return Agreeing(Variance(letters / letters_per_ms)); }

  // What a step of `letters` in `voiced_ms` costs for straying from the
  // pace, uncapped: 1 at the edge of what the pace allows a step.
  double Stray(double letters, double voiced_ms) const {
    const double expected = letters / letters_per_ms;
    const double stray = voiced_ms - expected;
    return stray * stray / (2 * Variance(expected));
  }

  // Whether a stretch of `letters` said in `voiced_ms` keeps the pace, as
  // closely as two sentences said at their own paces keep it.
  bool Keeps(double letters, double voiced_ms) const {
    return Stray(letters, voiced_ms) <= model.keeps_the_pace;
  }

  // The score of a step of `letters` in `voiced_ms`; none when no one
  // speaks so fast. `most_cost` caps what a slow step costs.
  std::optional<double> Score(double letters, double voiced_ms, double most_cost) const {
    const double expected = letters / letters_per_ms;
    const double took = std::max(voiced_ms, 0.0);
    if ((took + model.slack_ms) * model.fastest < expected + model.slack_ms) return std::nullopt;
    return Agreeing(Variance(expected)) - std::min(most_cost, Stray(letters, took));
  }
};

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
  // A neighbour of its word heard in the entry next to it, in order: a
  // phrase heard as said is seldom met by chance.
  bool supported = false;
  // ...and one of the two holds evidence against chance ("towards the",
  // not "and the"): heard right whatever share of the transcript is.
  bool in_phrase = false;
};

// Whether `b` may follow `a` in a chain of hearings: a later word, in a
// later entry, or in the same entry when the character match heard both
// there (words that share an entry, "New-York").
inline bool CanFollow(const HeardWord& a, const HeardWord& b) {
  return a.word < b.word && (a.last_entry < b.first_entry ||
                             (a.last_entry == b.first_entry && a.shared && b.shared));
}

// What the voice's pace is measured against.
struct Narrated {
  // The letters of the narration's words before each word, and in all.
  std::vector<double> letters_before;
  // The words before each word that close a sentence or a clause (empty:
  // every word may be followed by a pause).
  std::vector<std::size_t> ends_before;
  // The letters the voice says a voiced millisecond.
  double letters_per_ms = 0;
  // The transcript's entries a narration word, and in all.
  double entries_per_word = 1;
  std::size_t entries = 0;
  // How likely the word at an index is to be met in the entry after a
  // hearing of the word before it by chance (0 past the last word).
  std::function<double(std::size_t)> by_chance;
  // In nats: how much more often than once chance meets the word at an
  // index near its time ("the" many times in any twenty seconds).
  std::function<double(std::size_t)> crowd;
};

// Of all chains of hearings in the narration's order and the transcript's,
// from the start of the voice to its end, the one whose hearings and steps
// score the most, at most one hearing a word: a hearing scores the odds that
// its word was heard right against those of meeting it by chance, a step
// how much likelier its time is for hearings heard right than for ones met
// by chance (the voice's pace changes from sentence to sentence but evens
// out over many; no one says hundreds of letters in a moment), less what it
// strays from the transcript's own order; what a step strays from both
// costs at most what a pause does where a sentence or clause ends between
// its words (no one stops mid-phrase to say something else). The share of
// the narration heard right is told by the words heard next to each other
// in neighbouring entries; a word heard in a phrase (`in_phrase`) is taken
// as heard right. Every hearing of that chain is kept, one heard alone too.
// `heard` is sorted by word. Answers, for each hearing, whether it is kept;
// `gain`, when given, is told how much better the chain kept explains the
// transcript than no hearing at all (in nats; 0 when none is kept).
std::vector<bool> KeepThePace(const std::vector<HeardWord>& heard, const Narrated& narrated,
                              const VoiceClock& clock, const HearingModel& model,
                              double* gain = nullptr);

}  // namespace rb
