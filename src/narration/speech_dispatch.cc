#include "narration/speech_dispatch.h"

#include <fmt/format.h>

namespace rb {

// The cloud services and the local voice server answer here once they exist.
Result<SynthesizedAudio> synthesize_speech(const AppContext&, const SpeechRequest& request) {
  return Fail(fmt::format("unknown TTS provider: {}", request.provider));
}

}  // namespace rb
