// Word timings in the JSON form the speech sidecar, the transcription
// commands and the interface share: {"word", "startMs", "endMs"}, times in
// whole milliseconds from the start of the audio. The record is the render
// job's own WordTiming. Thread-safe: stateless.
#pragma once

#include <optional>
#include <vector>

#include "core/json.h"
#include "render_model/scene.h"

namespace rb {

// A word object: `word` a text, `startMs` and `endMs` each a non-negative
// integer within 64 bits (120.0 and -1 are refused); other members ignored;
// no order between start and end is required. None for anything else.
std::optional<WordTiming> read_word_timing(const Json& value);

// The valid word objects of an array, in order; an element that is not one is
// skipped. Empty for a value that is not an array.
std::vector<WordTiming> read_sidecar_words(const Json& array);

// Writes the member "words" into `object`: [{"word","startMs","endMs"}, ...].
void word_timings_to_json(Json& object, const std::vector<WordTiming>& words);

}  // namespace rb
