// Narration of one scene: `tts_synthesize` hands the text to the speech
// sidecar (provider "edge") or to a speech service (every other provider),
// stores the audio in the project's audio folder under the scene's id and
// answers where it is, how long it is and, from the sidecar, its words.
// Thread-safe: runs of one scene's job file take turns; other calls are
// independent. Calls block their thread (sidecar, service, probe), so they
// run as tasks.
#pragma once

#include <string>
#include <string_view>

#include "core/command.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record_reader.h"
#include "narration/speech_dispatch.h"

namespace rb {

// The command's argument "req".
struct TtsRequest {
  std::string projectId;
  std::string sceneId;
  std::string provider;
  std::string model;
  std::string text;
  std::string voice;
  std::string rate;
  std::string pitch;
  float stability = 0.5f;
  float similarity = 0.75f;
  float style = 0.0f;
  bool speakerBoost = true;
  float temperature = 0.7f;
  static const RecordSpec<TtsRequest>& Spec();
};

// The speed of a rate text: white space trimmed, trailing '%' removed, read as
// a signed decimal; 1 + n/100, or 1 when it is not a number; within 0.5–2.0.
float speed_from_rate(std::string_view rate);

// The whole command. `dispatch` answers every provider but "edge".
// Failure: the texts of the sidecar runner, the key store, the dispatch,
// project_audio_path, scratch_path, "failed to write tts request: {}",
// "tts sidecar returned no audio", "unknown TTS provider: {}",
// "failed to save narration audio: {}" and the duration probe.
Result<Json> TtsSynthesize(const AppContext& app, const TtsRequest& request,
                           const SpeechDispatch& dispatch = synthesize_speech);

}  // namespace rb
