// The speech services that answer one request with the audio, or with the
// address of it: the ZunoTTS application's preset and cloned voices, Fish
// Audio, ElevenLabs and ttsninja. Each builds its request from the dispatch's
// SpeechRequest (voice settings already limited) and answers the bytes with
// their extension, or one sentence. Also the request pieces the other speech
// families share. Thread-safe: nothing is shared.
#pragma once

#include <string>
#include <string_view>

#include "core/command.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "narration/speech_dispatch.h"

namespace rb {

// The services are sent their bodies with every object's keys in ascending
// byte order: a copy of `body` ordered so.
Json SortedBody(const Json& body);
// A JSON POST of SortedBody(body).
HttpRequest JsonPost(std::string url, const Json& body);
// A 32-bit setting as the services receive it: widened to double, so 0.7 goes
// out as 0.699999988079071; null when not finite.
Json WidenedF32(float value);
// http_status_message with `key` redacted from the quoted body.
std::string RedactedStatusMessage(std::string_view label, int status, std::string_view body,
                                  std::string_view key);

Result<SynthesizedAudio> synthesize_zuno(const AppContext& app, const SpeechRequest& request);
Result<SynthesizedAudio> synthesize_zuno_clone(const AppContext& app, const SpeechRequest& request);
Result<SynthesizedAudio> synthesize_fish_audio(const AppContext& app, const SpeechRequest& request);
Result<SynthesizedAudio> synthesize_elevenlabs(const AppContext& app, const SpeechRequest& request);
Result<SynthesizedAudio> synthesize_ttsninja(const AppContext& app, const SpeechRequest& request);

}  // namespace rb
