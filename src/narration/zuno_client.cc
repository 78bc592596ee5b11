/*
 * Sends requests to the ZunoTTS server and turns its answers into audio, JSON or one error
 * sentence. Requests go out through zuno_post, which takes the address and key from the settings
 * and gives back the response together with the key it sent. An error status still counts as
 * success there: zuno_read_audio or zuno_read_json must look at the response next, and they need
 * that same key to redact what the server quotes.
 */
#include "narration/zuno_client.h"

#include <optional>

#include <fmt/format.h>

#include "core/keychain.h"
#include "core/text.h"
#include "narration/speech_services.h"

namespace rb {
namespace {

constexpr std::string_view kDefaultBase = "http://127.0.0.1:7860";
constexpr std::string_view kCloneLabel = "zuno voice clone";

// The server's own message: a non-blank "error" text of a JSON object body.
std::optional<std::string> ServerMessage(std::string_view body) {
  Result<Json> parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_string()) return std::nullopt;
  // A message of white space alone counts as none, so the caller falls back to its own wording.
  std::string message(TrimWhiteSpace(error->get_ref<const std::string&>()));
  if (message.empty()) return std::nullopt;
  return message;
}

}  // namespace

std::string zuno_base_url(const AppContext& app) {
  std::optional<std::string> set = setting_value(app, "ZUNO_TTS_URL");
  if (!set) return std::string(kDefaultBase);
  // Paths are appended as they are and begin with '/', so a slash left here would be doubled; a
  // setting ending in "//" loses both.
  std::string base = std::move(*set);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string zuno_url(const AppContext& app, std::string_view path) {
  return fmt::format("{}{}", zuno_base_url(app), path);
}

std::string zuno_auth_header(const AppContext& app, HttpRequest& request) {
  std::optional<std::string> key = setting_value(app, "ZUNO_TTS_API_KEY");
  if (!key) return {};
  request.WithHeader("X-API-Key", *key);
  // The key rides in a header of its own, which a redirect to another host
  // must not carry along.
  request.credential_in_header = true;
  return std::move(*key);
}

std::string zuno_unreachable_error(const AppContext& app, const HttpError& error) {
  const std::string_view reason = error.kind == HttpErrorKind::kTimeout
                                      ? "it stopped answering"
                                      : "open ZunoTTS and turn the API server on in Settings → API";
  return fmt::format("zuno is not reachable at {}: {} ({})", zuno_base_url(app), reason, error.message);
}

std::string zuno_error_text(int status, std::string_view body, std::string_view label,
                            std::string_view key) {
  if (status == 401) {
    return "zuno: API key rejected. Copy it again from ZunoTTS → Settings → API (it starts with zuno_) "
           "and paste it as the Zuno key in Settings";
  }
  // Redaction comes before parsing, so the message picked out of the body and the status sentence
  // at the end are both built from redacted text.
  const std::string redacted = RedactSecret(body, key);
  const std::optional<std::string> message = ServerMessage(redacted);
  // With the body {"error": "disk full"} and the label "zuno voice clone", a 503 gives "zuno voice
  // clone: the engine could not start: disk full", and a 500 gives "zuno voice clone: disk full".
  if (status == 503) {
    return fmt::format("{}: the engine could not start: {}", label,
                       message.value_or("open ZunoTTS and finish its setup"));
  }
  if (message) return fmt::format("{}: {}", label, *message);
  return http_status_message(label, status, redacted);
}

Result<SynthesizedAudio> zuno_read_audio(const HttpResponse& response, ScratchFile audio,
                                         std::string_view label, std::string_view key) {
  // The status is checked before the size: an error answer leaves its body in the response and
  // adds nothing to `audio`, so the other order would hide the server's reason behind "returned no
  // audio".
  if (!response.IsSuccess()) return Fail(zuno_error_text(response.status, response.body, label, key));
  if (audio.size() == 0) return Fail(fmt::format("{} returned no audio", label));
  return SynthesizedAudio{std::move(audio), "wav"};
}

Result<Json> zuno_read_json(const HttpResponse& response, std::string_view label, std::string_view key) {
  if (!response.IsSuccess()) return Fail(zuno_error_text(response.status, response.body, label, key));
  Result<Json> parsed = ParseJson(response.body);
  // A body that does not parse is no failure here, so callers must check the type before they look
  // for members.
  return parsed ? std::move(*parsed) : Json();
}

std::pair<std::string, std::string> zuno_clone_voice_field(std::string_view voice) {
  const std::string_view trimmed = TrimWhiteSpace(voice);
  constexpr std::string_view kPreset = "preset:";
  // The prefix is matched exactly, after trimming: " preset: Deep " gives ("preset", "Deep"),
  // while "Preset: Deep" stays whole as a "voice".
  if (trimmed.starts_with(kPreset)) {
    return {"preset", std::string(TrimWhiteSpace(trimmed.substr(kPreset.size())))};
  }
  return {"voice", std::string(trimmed)};
}

Result<ZunoAnswer> zuno_post(const AppContext& app, std::string_view path, const Json& body,
                             std::uint64_t timeout_secs, std::string_view label,
                             ScratchFile* audio) {
  HttpClient client = TRY(http_client(app.environment.certificates, timeout_secs));
  HttpRequest request = JsonPost(zuno_url(app, path), body);
  // The key is kept from this one reading of the settings, since a second reading after the answer
  // could find a changed key and redact the wrong text.
  std::string key = zuno_auth_header(app, request);
  ReceivedAnswer answer =
      audio ? ReceiveAnswerToFile(client, request, CancelToken::Never(), MediaAnswerCap(label),
                                  *audio)
            : ReceiveAnswer(client, request, CancelToken::Never(), JsonAnswerCap(label));
  // A refused answer, such as one over its cap, came from a server that was reached, so its own
  // message is passed on; this test must stay ahead of the next one, which would call the server
  // unreachable.
  if (answer.error && AnswerRefused(*answer.error)) return Fail(answer.error->message);
  if (answer.error) return Fail(zuno_unreachable_error(app, *answer.error));
  return ZunoAnswer{std::move(answer.response), std::move(key)};
}

Result<ZunoAnswer> zuno_clone_post_raw(const AppContext& app, const Json& body,
                                       ScratchFile& audio) {
  return zuno_post(app, "/api/v1/voice-clone", body, 300, kCloneLabel, &audio);
}

Result<Json> zuno_clone_post_json(const AppContext& app, std::string_view path, const Json& body,
                                  std::string_view label, std::uint64_t timeout_secs) {
  const ZunoAnswer answer = TRY(zuno_post(app, path, body, timeout_secs, label));
  return zuno_read_json(answer.response, label, answer.key);
}

Result<void> zuno_clone_load_engine(const AppContext& app, std::string_view model) {
  Json body = Json::object();
  if (!model.empty()) body["model"] = std::string(model);
  const ZunoAnswer sent = TRY(zuno_post(app, "/api/v1/voice-clone/load", body, 600, kCloneLabel));
  const Json answer = TRY(zuno_read_json(sent.response, kCloneLabel, sent.key));
  // The status was already a success, so an answer that is not an object, including the null of an
  // unreadable body, counts as loaded.
  if (!answer.is_object()) return Ok();
  const auto status = answer.find("status");
  // A load can fail inside a success answer: only a text "status" other than "ok" means failure,
  // and a missing or non-text one passes.
  if (status == answer.end() || !status->is_string() || status->get_ref<const std::string&>() == "ok") {
    return Ok();
  }
  // A "message" key decides, whatever its value; only without one is "error" read.
  auto chosen = answer.find("message");
  if (chosen == answer.end()) chosen = answer.find("error");
  const std::string reason = chosen != answer.end() && chosen->is_string()
                                 ? chosen->get<std::string>()
                                 : std::string("no reason given");
  // zuno_read_json redacts only error statuses, so a reason taken from a success answer has to be
  // redacted here.
  return Fail(fmt::format("zuno voice clone: engine did not load: {}", RedactSecret(reason, sent.key)));
}

}  // namespace rb
