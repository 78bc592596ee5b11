/*
 * Turns a SpeechRequest into one service's JSON body, URL and headers, sends it, and hands back
 * the audio in a scratch file with its extension. Where the service answers with the sound itself,
 * the bytes go straight into the file and only a refusal's body stays in memory; where it answers
 * with an address, the JSON is read first and the file downloaded after. A failed send and an
 * answer with a bad status are told apart: the helpers report the first, and the caller must still
 * look at the status for the second. A failing step returns at once through TRY or Fail, so
 * nothing after it runs.
 */
#include "narration/speech_services.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "core/util.h"
#include "narration/zuno_client.h"

namespace rb {
namespace {

// Stands in when the request's voice is empty or only white space.
constexpr std::string_view kDefaultZunoVoice = "af_bella";
constexpr std::string_view kCloneLabel = "zuno voice clone";

// Sends `request` for a JSON answer of `service`; a failed send is `failure`
// filled with the client's own text of the error.
Result<HttpResponse> Send(const AppContext& app, std::uint64_t timeout_secs,
                          const HttpRequest& request, std::string_view service,
                          std::string_view failure) {
  // Each call builds its own client, since the time limit differs by service: 90 s for ttsninja,
  // for example.
  HttpClient client = TRY(http_client(app.environment.certificates, timeout_secs));
  HttpResult<HttpResponse> answer =
      client.Send(request, CancelToken::Never(), JsonAnswerCap(service));
  // A refused answer keeps its own message. This test must come before the next one, which takes
  // every failed send and would wrap the message in `failure`.
  if (!answer && AnswerRefused(answer.error())) return Fail(answer.error().message);
  // The pattern is a parameter, so fmt checks it only when this line runs. It must have no more
  // than the one placeholder filled here, or fmt throws.
  if (!answer) return Fail(fmt::format(fmt::runtime(failure), answer.error().message));
  // A status such as 401 also comes back this way, as a success of Send; the caller tests
  // IsSuccess.
  return std::move(*answer);
}

// An answer whose audio, on success, went to `audio`.
struct AudioAnswer {
  HttpResponse response;  // a refusal's body; empty on success
  // Owned by this struct until the caller moves it into its SynthesizedAudio.
  ScratchFile audio;
};

// Sends `request` for the audio of `service`, kept in a scratch file as it
// arrives; a failed send is `failure` filled with the client's own text.
Result<AudioAnswer> SendForAudio(const AppContext& app, std::uint64_t timeout_secs,
                                 const HttpRequest& request,
                                 std::string_view service, std::string_view failure) {
  HttpClient client = TRY(http_client(app.environment.certificates, timeout_secs));
  // Made before the request goes out, so a failure to create the file ends the call with nothing
  // sent.
  ScratchFile audio = TRY(ScratchFile::Create(*app.folders));
  ReceivedAnswer answer =
      ReceiveAnswerToFile(client, request, CancelToken::Never(), MediaAnswerCap(service), audio);
  // Same order as in Send: the refusal's own message first, then any other failure put into the
  // caller's sentence.
  if (answer.error && AnswerRefused(*answer.error)) return Fail(answer.error->message);
  if (answer.error) return Fail(fmt::format(fmt::runtime(failure), answer.error->message));
  return AudioAnswer{std::move(answer.response), std::move(audio)};
}

}  // namespace

// Works down through the whole value: arrays keep their order while the objects inside them are
// sorted, and plain values are copied. {"b":1,"a":[{"d":2,"c":3}]} becomes
// {"a":[{"c":3,"d":2}],"b":1}.
Json SortedBody(const Json& body) {
  if (body.is_array()) {
    Json out = Json::array();
    for (const Json& item : body) out.push_back(SortedBody(item));
    return out;
  }
  if (!body.is_object()) return body;
  // Pointers to the keys held in `body`, which is not changed while they are in use, so sorting
  // moves no strings.
  std::vector<const std::string*> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(&key);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  Json out = Json::object();
  // Filling the object in sorted order gives sorted keys even if the object type keeps the order
  // of insertion.
  for (const std::string* key : keys) out[*key] = SortedBody(body.at(*key));
  return out;
}

HttpRequest JsonPost(std::string url, const Json& body) {
  return HttpRequest::PostJson(std::move(url), SortedBody(body));
}

// JSON has no way to write NaN or infinity, hence the null.
Json WidenedF32(float value) {
  return std::isfinite(value) ? Json(static_cast<double>(value)) : Json(nullptr);
}

// The key is taken out before the body is handed on, so whatever part of it the message quotes is
// already redacted.
std::string RedactedStatusMessage(std::string_view label, int status, std::string_view body,
                                  std::string_view key) {
  return http_status_message(label, status, RedactSecret(body, key));
}

Result<SynthesizedAudio> synthesize_zuno(const AppContext& app, const SpeechRequest& request) {
  std::string voice(TrimWhiteSpace(request.voice));
  if (voice.empty()) voice = kDefaultZunoVoice;
  // A speed of 3.0 goes out as 2.0 and one of 0.1 as 0.5. NaN passes through std::clamp, as both
  // its comparisons are false, and WidenedF32 then writes null.
  const Json body = {{"text", request.text},
                     {"voice", voice},
                     {"speed", WidenedF32(std::clamp(request.speed, 0.5f, 2.0f))},
                     {"preprocess", true},
                     {"response_format", "wav"}};
  ScratchFile audio = TRY(ScratchFile::Create(*app.folders));
  // The answer's audio is to land in `audio`, so the file has to exist first and must stay in this
  // function until the post is over.
  const ZunoAnswer answer = TRY(zuno_post(app, "/api/v1/synthesize", body, 300, "zuno", &audio));
  return zuno_read_audio(answer.response, std::move(audio), "zuno", answer.key);
}

Result<SynthesizedAudio> synthesize_zuno_clone(const AppContext& app, const SpeechRequest& request) {
  // The pair gives both the name of the body's field and its value, so the kind of voice decides
  // which key is sent below. An empty value means no voice was picked, and the call ends before
  // any request.
  const auto [field, value] = zuno_clone_voice_field(request.voice);
  if (value.empty()) {
    return Fail(
        "zuno voice clone: pick a voice first: a preset, one of your custom voices, or a Voice Shelf clip");
  }
  // The request's model carries the language here. Preprocessing is on for an empty one and for
  // one that starts with "english", and off for, say, "french".
  Json body = {{"text", request.text},
               {"temperature", WidenedF32(std::clamp(request.temperature, 0.1f, 1.0f))},
               {"preprocess", request.model.empty() || request.model.starts_with("english")},
               {"response_format", "wav"},
               {field, value}};
  // With no language chosen the key is left out rather than sent empty.
  if (!request.model.empty()) body["language"] = request.model;
  ScratchFile audio = TRY(ScratchFile::Create(*app.folders));
  // Not const, unlike in synthesize_zuno: a second attempt may replace it.
  ZunoAnswer answer = TRY(zuno_clone_post_raw(app, body, audio));
  // Only this status leads to a second attempt. Any other goes on to zuno_read_audio as it is, and
  // a failed engine load ends the call with the load's own failure.
  if (answer.response.status == 503) {
    // The application runs but its cloning engine is not loaded yet: load it
    // and ask once more; a second 503 is the answer.
    TRY_VOID(zuno_clone_load_engine(app, request.model));
    answer = TRY(zuno_clone_post_raw(app, body, audio));
  }
  return zuno_read_audio(answer.response, std::move(audio), kCloneLabel, answer.key);
}

Result<SynthesizedAudio> synthesize_fish_audio(const AppContext& app, const SpeechRequest& request) {
  Json body = {{"text", request.text}, {"format", "mp3"},      {"mp3_bitrate", 128},
               {"sample_rate", 44100}, {"latency", "normal"}, {"normalize", true}};
  // Both an empty voice and the word "default" send no reference_id at all.
  if (!request.voice.empty() && request.voice != "default") body["reference_id"] = request.voice;
  // The model header goes out even when empty: the service reads its absence
  // as a model of its own choosing.
  const HttpRequest post = JsonPost(app.bases.Url("fishaudio", "/v1/tts"), body)
                               .WithHeader("Authorization", fmt::format("Bearer {}", request.key))
                               .WithHeader("model", request.model);
  AudioAnswer answer = TRY(SendForAudio(app, 120, post, "fish audio", "fish audio request failed: {}"));
  // The send itself worked, but the service may have said no; its words are then in the response's
  // body, not in the audio file.
  if (!answer.response.IsSuccess()) {
    return Fail(RedactedStatusMessage("fish audio", answer.response.status, answer.response.body,
                                      request.key));
  }
  // The extension must agree with the "format" asked for in the body.
  return SynthesizedAudio{std::move(answer.audio), "mp3"};
}

Result<SynthesizedAudio> synthesize_elevenlabs(const AppContext& app, const SpeechRequest& request) {
  const Json body = {{"text", request.text},
                     {"model_id", request.model},
                     {"voice_settings",
                      {{"stability", WidenedF32(request.stability)},
                       {"similarity_boost", WidenedF32(request.similarity)},
                       {"style", WidenedF32(request.style)},
                       {"use_speaker_boost", request.speaker_boost}}}};
  // The voice is one path segment: "a b/c" must not reach another address.
  const std::string url = fmt::format("{}/text-to-speech/{}", app.bases.Base("elevenlabs"),
                                      encode_url_path_segment(request.voice));
  HttpRequest post = JsonPost(url, body).WithHeader("xi-api-key", request.key).WithHeader("Accept", "audio/mpeg");
  // Set wherever a key travels in xi-api-key; the requests that use a Bearer Authorization header
  // leave it alone.
  post.credential_in_header = true;
  AudioAnswer answer = TRY(SendForAudio(app, 120, post, "elevenlabs", "elevenlabs request failed: {}"));
  if (!answer.response.IsSuccess()) {
    return Fail(RedactedStatusMessage("elevenlabs", answer.response.status, answer.response.body,
                                      request.key));
  }
  return SynthesizedAudio{std::move(answer.audio), "mp3"};
}

// Takes two exchanges: the first answers with JSON that names the audio, the second downloads it.
// That is why it uses Send and not SendForAudio.
Result<SynthesizedAudio> synthesize_ttsninja(const AppContext& app, const SpeechRequest& request) {
  const Json body = {{"text", request.text}, {"voice", request.voice}, {"speed", WidenedF32(request.speed)}};
  const HttpRequest post = JsonPost(fmt::format("{}/tts/generate", app.bases.Base("ttsninja")), body)
                               .WithHeader("Authorization", fmt::format("Bearer {}", request.key));
  const HttpResponse answer = TRY(Send(app, 90, post, "ttsninja", "ttsninja request failed: {}"));
  if (!answer.IsSuccess()) {
    return Fail(RedactedStatusMessage("ttsninja", answer.status, answer.body, request.key));
  }
  Result<Json> parsed = ParseJson(answer.body);
  if (!parsed) return Fail(fmt::format("ttsninja parse failed: {}", parsed.error().message));
  const Json* success = JsonMember(*parsed, "success");
  // The order of the tests matters: the member must exist and be a boolean before get<bool> may
  // read it. A text "true" therefore counts as a rejection.
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    const Json* error = JsonMember(*parsed, "error");
    // The service's own text is quoted with the key redacted; an error that is absent or not a
    // string becomes "request rejected".
    return Fail(fmt::format("ttsninja: {}", error != nullptr && error->is_string()
                                                ? RedactSecret(error->get_ref<const std::string&>(), request.key)
                                                : std::string("request rejected")));
  }
  const Json* data = JsonMember(*parsed, "data");
  // An answer without "data" leaves this null, so it ends in the same sentence as a missing
  // address.
  const Json* url = data != nullptr ? JsonMember(*data, "audio_url") : nullptr;
  if (url == nullptr || !url->is_string()) return Fail("ttsninja returned no audio URL");
  // The peer names the address: download_file keeps it to http(s), redirects
  // included, and sends no key.
  ScratchFile audio = TRY(download_file(app, url->get_ref<const std::string&>(), CancelToken::Never()));
  return SynthesizedAudio{std::move(audio), "mp3"};
}

}  // namespace rb
