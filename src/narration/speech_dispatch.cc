/*
 * Brings a request's voice settings into range, then hands it to the one service its provider name
 * selects. Names match exactly, case included, and the service's result or failure goes back
 * unchanged.
 */
#include "narration/speech_dispatch.h"

#include <algorithm>

#include <fmt/format.h>

#include "narration/deepgram.h"
#include "narration/speech_services.h"
#include "narration/task_tts.h"

namespace rb {

Result<SynthesizedAudio> synthesize_speech(const AppContext& app, const SpeechRequest& given) {
  // The clamps need a copy because the caller's request is const; speed is passed on as given.
  SpeechRequest request = given;
  request.stability = std::clamp(request.stability, 0.0f, 1.0f);
  request.similarity = std::clamp(request.similarity, 0.0f, 1.0f);
  request.style = std::clamp(request.style, 0.0f, 1.0f);
  // The floor here is 0.1, so a temperature of 0 goes out as 0.1.
  request.temperature = std::clamp(request.temperature, 0.1f, 1.0f);
  const std::string& provider = request.provider;
  if (provider == "zuno") return synthesize_zuno(app, request);
  if (provider == "zunoclone") return synthesize_zuno_clone(app, request);
  if (provider == "fishaudio") return synthesize_fish_audio(app, request);
  if (provider == "elevenlabs") return synthesize_elevenlabs(app, request);
  if (provider == "ttsninja") return synthesize_ttsninja(app, request);
  if (provider == "deepgram") return synthesize_deepgram(app, request);
  // Both names share one function; the request still carries which was asked for.
  if (provider == "ai33" || provider == "ai33clone") return synthesize_ai33(app, request);
  if (provider == "genaipro") return synthesize_task_tts(app, request);
  // An empty provider also ends here.
  return Fail(fmt::format("unknown TTS provider: {}", provider));
}

}  // namespace rb
