// The client of ZunoTTS, the voice-cloning application the user runs on this
// machine: where its API server is (the ZUNO_TTS_URL setting, else the
// loopback default), its key header, and how its answers and failures become
// one sentence that says what to do. Preset-voice and cloned-voice synthesis,
// the voice-clone commands and the voice lists all go through here.
// Thread-safe: the settings are read afresh on every call, so a changed
// address or key applies to the next request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/command.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "narration/speech_dispatch.h"

namespace rb {

// ZUNO_TTS_URL without its trailing '/'s, else "http://127.0.0.1:7860".
std::string zuno_base_url(const AppContext& app);
// zuno_base_url followed directly by `path` ("/api/v1/...").
std::string zuno_url(const AppContext& app, std::string_view path);
// Adds "X-API-Key" when ZUNO_TTS_API_KEY is set; no header at all otherwise.
// Answers the key sent (empty without one), for redacting answers that quote
// it.
std::string zuno_auth_header(const AppContext& app, HttpRequest& request);

// "zuno is not reachable at {base}: {reason} ({error})".
std::string zuno_unreachable_error(const AppContext& app, const HttpError& error);
// The sentence for an error answer: the fixed key sentence for 401, the
// engine sentence for 503, the server's own "error" text, else the common
// status sentence. `key` (the key sent) never appears in it: the body is
// redacted first.
std::string zuno_error_text(int status, std::string_view body, std::string_view label,
                            std::string_view key = {});
// The audio of a success answer ("wav"), kept in `audio`. Failure: "{} returned
// no audio" for an empty body, zuno_error_text for an error status.
Result<SynthesizedAudio> zuno_read_audio(const HttpResponse& response, ScratchFile audio,
                                         std::string_view label, std::string_view key = {});
// The JSON of a success answer; a body that is not JSON reads as null.
// Failure: zuno_error_text for an error status.
Result<Json> zuno_read_json(const HttpResponse& response, std::string_view label,
                            std::string_view key = {});

// ("preset", name) for "preset: name", else ("voice", the trimmed voice).
std::pair<std::string, std::string> zuno_clone_voice_field(std::string_view voice);

// An answer of the server with the key it was sent with.
struct ZunoAnswer {
  HttpResponse response;
  std::string key;
};

// POSTs `body` to the voice-clone endpoint (300 s); the audio of a success
// answer is added to `audio`, a refusal's body is answered unread. Failure:
// as zuno_post.
Result<ZunoAnswer> zuno_clone_post_raw(const AppContext& app, const Json& body, ScratchFile& audio);
// POSTs `body` to zuno_url(path) with the key header and a time limit. The
// answer is JSON (kJsonAnswerCap) unless `audio` is given: then a success
// answer's body is added to it as it arrives (kMediaAnswerCap). Failure: the
// client's text, the answer cap's sentence naming `label`, "failed to keep
// the answer: {}", or zuno_unreachable_error.
Result<ZunoAnswer> zuno_post(const AppContext& app, std::string_view path, const Json& body,
                             std::uint64_t timeout_secs, std::string_view label,
                             ScratchFile* audio = nullptr);
// POSTs `body` to `path` with a time limit and reads the answer as JSON.
Result<Json> zuno_clone_post_json(const AppContext& app, std::string_view path, const Json& body,
                                  std::string_view label, std::uint64_t timeout_secs);
// Loads the cloning engine (the model when not empty). Failure: the post's
// texts, or "zuno voice clone: engine did not load: {}".
Result<void> zuno_clone_load_engine(const AppContext& app, std::string_view model);

}  // namespace rb
