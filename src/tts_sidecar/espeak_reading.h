// espeak-ng reading a text, each reading in a child process of the
// companion: a fault inside the engine ends that child, never the
// companion, which can then answer. espeak takes no '၊' or '။' for a clause
// mark, and its Burmese voice aborts ("buffer overflow detected") on some
// long clauses: a text it cannot read whole is read again a sentence at a
// time, and a sentence it cannot read whole in the pieces between its
// commas, each a reading of its own, the sound and the word events joined
// as if read at once.
// Not thread-safe: espeak keeps one process-wide state; the companion reads
// one text at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tts_sidecar/speech_words.h"

namespace rb::sidecar {

// What espeak spoke: its samples, and its word events with their text
// positions counted in the whole text that was asked for.
struct Spoken {
  std::vector<std::int16_t> samples;
  std::vector<WordEvent> events;
};

// Points espeak's output at the readings. REQUIRES: espeak is initialised;
// once, before the first reading.
void CollectEspeakOutput();

// espeak's reading of `text` in a child process, or none when the engine
// refused the text or ended the child. REQUIRES: the voice and the
// parameters are set, and CollectEspeakOutput was called.
std::optional<Spoken> ReadInChild(std::string_view text);

struct Reading {
  std::optional<Spoken> spoken;
  // When nothing was spoken: the first sentence espeak could not read, white
  // space trimmed.
  std::string unread_sentence;
};

// The whole text in one reading; when espeak cannot read it, the text again
// a sentence at a time, and a sentence it cannot read in its clauses (cut
// at its commas and the like), until one cannot be read that way either.
Reading ReadText(std::string_view text);

}  // namespace rb::sidecar
