// Narrations as a speaker says them, with when each word was truly said, and
// the transcripts a transcription service answers for them: one entry a
// word, some misheard as another word of the text, some left out, some
// followed by a filler nobody wrote. The alignment tests and the alignment
// benchmark judge answers against the true times, not against a transcript
// that agrees. Pure functions of their seed; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render_model/scene.h"

namespace rb::testing {

// Of every word, the chance that the service hears another word of the text
// in its place, leaves it out, or adds an "uh" after it.
struct Mishearing {
  double misheard = 0;
  double dropped = 0;
  double filler = 0;
};

struct SpokenNarration {
  std::string narration;
  // One per white-space run of the narration, in order: its true times.
  std::vector<WordTiming> said;
  std::vector<WordTiming> transcript;
};

// Each spoken word (or filler) lasts `word_ms`, with `pause_ms` of silence
// after it.
struct Pace {
  std::uint64_t word_ms = 300;
  std::uint64_t pause_ms = 100;
};

// An English narration of `words` words in sentences of 6 to 18, drawn from
// common words with the seed, spoken at `pace`, and its transcript with the
// given mishearing. The transcript writes words lower-case and without the
// narration's punctuation, as services often do.
SpokenNarration SpeakEnglish(std::size_t words, std::uint32_t seed, Mishearing mishearing,
                             Pace pace = {});

// The transcript of exactly the words of `runs` (white-space runs, each a
// list of words spoken as one run: a Thai phrase is written without spaces),
// one entry a word, every word said at `pace`.
SpokenNarration SpeakRuns(const std::vector<std::vector<std::string>>& runs, Pace pace = {});

// How far each word's answer lies from when it was said: the larger of the
// distances of the starts and of the ends, in milliseconds.
std::vector<std::uint64_t> DistancesFromSaid(const std::vector<WordTiming>& said,
                                             const std::vector<WordTiming>& answer);

}  // namespace rb::testing
