// Deepgram's speech: the voice catalogue (read by the voice lists too), the
// choice and check of the voice against the chosen language family, the
// speed it accepts, the cut of the text into chunks at sentence ends, one
// request per chunk, and the join of the MP3 answers. Thread-safe: the
// catalogue is built once and only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/error.h"
#include "narration/speech_dispatch.h"

namespace rb {

struct DeepgramVoice {
  std::string id;        // "flux-hannah-en", "aura-2-thalia-en", "aura-angus-en"
  std::string name;      // "Hannah"
  std::string gender;    // "", "Female" or "Male"
  std::string language;  // "English (US)"
};

// The 368 voices in the order the voice list shows them: 266 flux, 90 aura-2,
// 12 aura (aura-1).
const std::vector<DeepgramVoice>& deepgram_voice_catalogue();

// "flux-hannah-en" -> "flux-en"; "aura-2-celeste-es" -> "aura-2-es";
// "aura-asteria-en" -> "aura-1-en".
std::string deepgram_voice_family(std::string_view id);
// The two-decimal speed to send, or none when the voice takes no speed or the
// speed is 1.
std::optional<std::string> deepgram_speed(std::string_view voice, float speed);
// Chunks of at most 2,000 characters, cut after a sentence end past the
// head's first third, else before its last white space, else mid-word.
std::vector<std::string> split_for_deepgram(std::string_view text);

Result<SynthesizedAudio> synthesize_deepgram(const AppContext& app, const SpeechRequest& request);

}  // namespace rb
