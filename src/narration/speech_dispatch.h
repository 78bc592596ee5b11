// The speech services behind every provider but the speech sidecar: one
// scene's text in, the audio and its file extension out. The audio is kept in
// a scratch file as it arrives, never held whole in memory. Thread-safe: each
// call is independent.
#pragma once

#include <functional>
#include <string>

#include "core/command.h"
#include "core/error.h"
#include "core/files.h"

namespace rb {

// What narration hands to a speech service. The texts are the request's own.
struct SpeechRequest {
  std::string provider;
  std::string key;  // empty for the local voice application
  std::string model;
  std::string voice;
  std::string text;
  float speed = 1.0f;
  float stability = 0.5f;
  float similarity = 0.75f;
  float style = 0.0f;
  float temperature = 0.7f;
  bool speaker_boost = true;
};

struct SynthesizedAudio {
  ScratchFile audio;
  std::string extension;  // "mp3", "wav", ...
};

// The dispatch narration calls; tests hand narration a fake in its place.
using SpeechDispatch = std::function<Result<SynthesizedAudio>(const AppContext&, const SpeechRequest&)>;

// Failure: "unknown TTS provider: {}" for a provider no service answers.
Result<SynthesizedAudio> synthesize_speech(const AppContext& app, const SpeechRequest& request);

}  // namespace rb
