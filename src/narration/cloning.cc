/*
 * Makes, saves and deletes cloned voices with two services, and asks the second for its state and
 * its downloads. The ai33 calls take their key from the keychain and remove the ai33clone voice
 * cache once the service has confirmed a change; the zuno calls get address, key and posting from
 * shared helpers. Both ways of sending a recording go through ReadSample, which bounds its size
 * before anything is sent. Each request sent directly from here tells three outcomes apart: an
 * answer that was refused, no answer, and an answer with a bad status. The commands at the end
 * only unpack arguments and wrap results.
 */
#include "narration/cloning.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/http.h"
#include "core/keychain.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/util.h"
#include "narration/speech_services.h"
#include "narration/task_tts.h"
#include "narration/zuno_client.h"

namespace rb {
namespace {

// Given to the error texts, to JsonAnswerCap and to zuno_clone_post_json alike, so these calls go
// by one name throughout.
constexpr std::string_view kCloneLabel = "zuno voice clone";
// A double, so that sizes keep their fraction: 11010048 bytes divided by this are 10.5, shown as
// "10.5MB".
constexpr double kMiB = 1048576.0;

// A sample file read whole, but never more than `limit` + 1 bytes, so a huge
// file or a device cannot exhaust memory and a FIFO cannot hang the call.
struct SampleRead {
  // Empty when too_large is set, but also for an empty file, so callers test too_large and not the
  // length.
  std::string bytes;
  std::optional<std::uint64_t> too_large;  // the size seen, when over the limit
};

// A file over the limit is an answer and not a failure, because each caller words its own limit.
// Failures are paths that can't be opened or read, or that name something other than a regular
// file.
Result<SampleRead> ReadSample(const std::string& path, std::uint64_t limit) {
  const auto fail = [&path](std::string_view why) { return Fail(fmt::format("could not read {}: {}", path, why)); };
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer; the kind of
  // file is then checked on the descriptor. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(OsErrorText(errno));
  // Closes the descriptor on every return below, the failures included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Asks the descriptor and not the path, so the file that is checked is the one that is read,
  // even if the path is replaced in between.
  if (::fstat(fd, &info) != 0) return fail(OsErrorText(errno));
  // Opening a directory for reading succeeds, so it has to be caught here; it gets the system's
  // own text rather than the general one below.
  if (S_ISDIR(info.st_mode)) return fail(OsErrorText(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  const auto stated = static_cast<std::uint64_t>(info.st_size);
  // The stated size is enough to turn the file down without reading any of it.
  if (stated > limit) return SampleRead{{}, stated};
  SampleRead read;
  char buffer[65536];
  // Reads one byte past the limit at most, and that byte is the proof of too much. With a limit of
  // 10 and 10 bytes read, the next call asks for 1: getting 0 means the file just fits, getting 1
  // ends the loop with 11.
  while (read.bytes.size() <= limit) {
    const ssize_t got = ::read(fd, buffer, std::min<std::uint64_t>(sizeof buffer, limit + 1 - read.bytes.size()));
    // A signal came before any data; nothing is lost by asking again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(OsErrorText(errno));
    if (got == 0) break;
    read.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  // The file grew since it was looked at.
  if (read.bytes.size() > limit) return SampleRead{{}, read.bytes.size()};
  return read;
}

// Missing, of another kind and empty all give nullopt, so callers need a single fallback. The kind
// is tested before get_ref, which throws on anything but a string.
std::optional<std::string> NonEmptyText(const Json& object, std::string_view key) {
  const Json* value = JsonMember(object, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

// Goes by the text after the last dot, in any case: "take.1.WAV" gives audio/wav. A name without a
// dot is taken as the extension itself, so "flac" gives audio/flac. Anything unknown counts as
// audio/mpeg.
std::string_view clone_sample_content_type(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  const std::string extension = AsciiLower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  if (extension == "wav") return "audio/wav";
  if (extension == "m4a" || extension == "mp4") return "audio/mp4";
  if (extension == "aac") return "audio/aac";
  if (extension == "ogg" || extension == "oga") return "audio/ogg";
  if (extension == "opus") return "audio/opus";
  if (extension == "flac") return "audio/flac";
  if (extension == "webm") return "audio/webm";
  return "audio/mpeg";
}

// The result is dropped on purpose: by now the service has made or deleted the voice, and trouble
// with the cache must not report that as failed.
void clear_clone_voice_cache(const Folders& folders) {
  (void)remove_file_path(voice_cache_path(folders, "ai33clone"));
}

// Key, name and sample are checked in this order before any request is built, so a bad input costs
// no upload.
Result<VoiceInfo> ai33_clone_create(const AppContext& app, std::string_view name, const std::string& audio_path) {
  const std::string key = TRY(keychain_read(app.keys, "AI33_API_KEY"));
  const std::string trimmed(TrimWhiteSpace(name));
  if (trimmed.empty()) return Fail("give the cloned voice a name");
  SampleRead sample = TRY(ReadSample(audio_path, kAi33SampleLimit));
  if (sample.too_large) {
    // The 10MB is written out and not derived from kAi33SampleLimit, so the two have to change
    // together.
    return Fail(fmt::format("sample is {:.1f}MB — ai33 accepts at most 10MB",
                            static_cast<double>(*sample.too_large) / kMiB));
  }
  // Only the last part of the path is sent, not the user's folders; a path without one becomes
  // "sample.mp3". The content type below is taken from this same name, so the two agree.
  const std::string file_name = LossyUtf8(final_path_component(audio_path).value_or("sample.mp3"));
  MultipartPart audio;
  audio.name = "audio_file";
  audio.data = std::move(sample.bytes);
  audio.filename = file_name;
  audio.content_type = std::string(clone_sample_content_type(file_name));
  HttpRequest request = HttpRequest::PostMultipart(app.bases.Url("ai33", "/v3/text-to-speech/voice-clone"),
                                                   {MultipartPart::Field("voice_name", trimmed), std::move(audio)})
                            .WithHeader("xi-api-key", key);
  request.credential_in_header = true;
  HttpClient client = TRY(http_client(app.environment.certificates, 300));
  HttpResult<HttpResponse> answer =
      client.Send(request, CancelToken::Never(), JsonAnswerCap("ai33"));
  // Has to come before the general test, which would catch this case too and put "ai33 clone
  // failed" in front of a message that is passed on as it is.
  if (!answer && AnswerRefused(answer.error())) return Fail(answer.error().message);
  if (!answer) return Fail(fmt::format("ai33 clone failed: {}", answer.error().message));
  const std::string body = LossyUtf8(answer->body);
  if (!answer->IsSuccess()) return Fail(RedactedStatusMessage("ai33", answer->status, body, key));
  Result<Json> parsed = ParseJson(body);
  if (!parsed) return Fail(fmt::format("ai33 clone parse failed: {}", parsed.error().message));
  const Json* success = JsonMember(*parsed, "success");
  // A good HTTP status is not enough: the body must hold "success" as the boolean true. A missing
  // field, the text "true" or the number 1 all count as a rejection.
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    return Fail(fmt::format("ai33 rejected the clone: {}", RedactSecret(body, key)));
  }
  const Json* data = JsonMember(*parsed, "data");
  // The id is looked for at data.voice_id; a step that is missing and an id that is empty end in
  // the same failure below.
  const Json* id_value = data != nullptr ? JsonMember(*data, "voice_id") : nullptr;
  const std::optional<std::string> id = id_value != nullptr ? json_value_text(*id_value) : std::nullopt;
  if (!id || id->empty()) return Fail("ai33 cloned the voice but returned no id");
  clear_clone_voice_cache(*app.folders);
  // The "clone" prefix marks the voice as one of these; ai33_clone_delete takes a leading "clone_"
  // off again before it addresses the service.
  return VoiceInfo{prefixed_voice_id(*id, "clone"), "", "cloned", trimmed};
}

Result<void> ai33_clone_delete(const AppContext& app, std::string_view voice_id) {
  const std::string key = TRY(keychain_read(app.keys, "AI33_API_KEY"));
  std::string_view id = TrimWhiteSpace(voice_id);
  // Takes the id with or without its prefix: "clone_abc" and "abc" both address "abc". A bare
  // "clone_" leaves nothing and is stopped by the next test, so the request never addresses the
  // collection itself.
  if (id.starts_with("clone_")) id.remove_prefix(6);
  if (id.empty()) return Fail("no cloned voice to delete");
  // The id is one path segment: "a/../../v1/x" or "a?b" must not readdress
  // the request, and "." or ".." must not be folded away.
  HttpRequest request =
      HttpRequest::Get(app.bases.Url("ai33", "/v3/text-to-speech/voice-clone/") + encode_url_path_segment(id))
          .WithHeader("xi-api-key", key);
  request.method = "DELETE";
  request.credential_in_header = true;
  HttpClient client = TRY(http_client(app.environment.certificates, 30));
  HttpResult<HttpResponse> answer =
      client.Send(request, CancelToken::Never(), JsonAnswerCap("ai33"));
  if (!answer && AnswerRefused(answer.error())) return Fail(answer.error().message);
  if (!answer) return Fail(fmt::format("ai33 delete failed: {}", answer.error().message));
  if (!answer->IsSuccess()) return Fail(RedactedStatusMessage("ai33", answer->status, LossyUtf8(answer->body), key));
  // Reached only when the service reported success; after a failed delete the cache stays as it
  // was.
  clear_clone_voice_cache(*app.folders);
  return Ok();
}

// Has no failure of its own: whatever goes wrong is told through the fields. All of them are set
// first, so that every early return hands over the complete object.
Json zuno_clone_status(const AppContext& app) {
  Json status = Json::object();
  status["reachable"] = false;
  status["engineLoaded"] = false;
  status["modelLoaded"] = false;
  status["model"] = nullptr;
  status["downloadedModels"] = Json::array();
  status["error"] = nullptr;
  Result<HttpClient> client = http_client(app.environment.certificates, 10);
  if (!client) return status;
  HttpRequest request = HttpRequest::Get(zuno_url(app, "/api/v1/voice-clone/status"));
  // Works on the request, so it must run before the request is sent. The key it answers is needed
  // again for the error text.
  const std::string key = zuno_auth_header(app, request);
  HttpResult<HttpResponse> answer =
      client->Send(request, CancelToken::Never(), JsonAnswerCap(kCloneLabel));
  if (!answer && AnswerRefused(answer.error())) {
    // The application answered, but with more than any status can be.
    status["reachable"] = true;
    status["error"] = answer.error().message;
    return status;
  }
  // No answer leaves "reachable" false and "error" null, so an application that is not running
  // reads as a state and not as an error.
  if (!answer) return status;
  // Any answer proves the application is there, even one with an error status.
  status["reachable"] = true;
  const std::string body = LossyUtf8(answer->body);
  if (!answer->IsSuccess()) {
    status["error"] = zuno_error_text(answer->status, body, kCloneLabel, key);
    return status;
  }
  const Result<Json> parsed = ParseJson(body);
  // A body that is no JSON object still leaves "reachable" true, with the other fields at their
  // defaults.
  if (!parsed || !parsed->is_object()) return status;
  // Pairs our field name with the service's. A value that is missing or no boolean counts as
  // false.
  for (const auto& [field, name] : {std::pair{"engineLoaded", "engine_loaded"}, std::pair{"modelLoaded", "model_loaded"}}) {
    const Json* value = JsonMember(*parsed, name);
    status[field] = value != nullptr && value->is_boolean() && value->get<bool>();
  }
  if (std::optional<std::string> model = NonEmptyText(*parsed, "model")) status["model"] = std::move(*model);
  if (const Json* models = JsonMember(*parsed, "downloaded_models"); models != nullptr && models->is_array()) {
    // An entry may be a plain text or an object. Of an object the first field holding a text wins,
    // "name" before "model": {"name": null, "model": "german"} adds "german". An entry with
    // neither is passed over.
    for (const Json& element : *models) {
      if (element.is_string()) {
        status["downloadedModels"].push_back(element);
        continue;
      }
      for (const char* field : {"name", "model"}) {
        const Json* value = JsonMember(element, field);
        if (value != nullptr && value->is_string()) {
          status["downloadedModels"].push_back(*value);
          break;
        }
      }
    }
  }
  return status;
}

// Only success or failure is passed on; the content of the service's answer is dropped.
Result<void> zuno_clone_download(const AppContext& app, std::string_view model, bool all_voices) {
  if (model.empty()) return Fail("zuno voice clone: choose a language to download");
  const Json body = {{"model", std::string(model)}, {"voices", all_voices ? "all" : "default"}};
  TRY(zuno_clone_post_json(app, "/api/v1/voice-clone/models/download", body, kCloneLabel, 3600));
  return Ok();
}

// An empty model leaves "language" out of the request instead of sending an empty one.
Result<void> zuno_clone_download_presets(const AppContext& app, std::string_view model) {
  Json body = {{"all", true}};
  if (!model.empty()) body["language"] = std::string(model);
  TRY(zuno_clone_post_json(app, "/api/v1/voice-clone/presets/download", body, kCloneLabel, 3600));
  return Ok();
}

// Saves either a recording or a Voice Shelf clip under a name. The inputs are checked before the
// engine is loaded, and the engine before the save, so a failure at any step leaves the later ones
// undone.
Result<VoiceInfo> zuno_clone_save(const AppContext& app, std::string_view name,
                                  const std::optional<std::string>& audio_path,
                                  const std::optional<std::string>& store_voice, std::string_view model) {
  // A blank path counts as no recording, and a recording wins over a clip: "  " with a clip saves
  // the clip, a real path with a clip sends the file.
  const bool recording = audio_path && !TrimWhiteSpace(*audio_path).empty();
  if (!recording && !store_voice) return Fail("choose a voice sample to clone");
  const std::string trimmed(TrimWhiteSpace(name));
  if (trimmed.empty()) return Fail("give the custom voice a name");
  Json body = {{"name", trimmed}};
  if (recording) {
    const SampleRead sample = TRY(ReadSample(*audio_path, kZunoSampleLimit));
    if (sample.too_large) {
      return Fail(fmt::format("sample is {:.1f}MB, and Zuno accepts at most {}MB. A clean 5–15 second clip works best",
                              static_cast<double>(*sample.too_large) / kMiB, kZunoSampleLimit / 1048576));
    }
    // Base64 makes 4 characters of every 3 bytes, so a sample of 6 MB takes 8 MB of the body.
    body["reference_audio"] = encode_base64(sample.bytes);
  } else {
    // store_voice holds a value here: without a recording, the first test has already turned away
    // a call that lacks it.
    const std::string_view clip = TrimWhiteSpace(*store_voice);
    if (clip.empty()) return Fail("pick a Voice Shelf clip to save");
    body["voice"] = std::string(clip);
  }
  // Without a model neither the load nor the "language" field happens, and the choice is left to
  // the service.
  if (!model.empty()) {
    TRY_VOID(zuno_clone_load_engine(app, model));
    body["language"] = std::string(model);
  }
  const Json answer = TRY(zuno_clone_post_json(app, "/api/v1/voice-clone/voices/save", body, kCloneLabel, 600));
  // The name in the answer goes before the one asked for, in case the service stored the voice
  // under another. It also makes the id, so a later delete asks for the stored name.
  const std::string saved = NonEmptyText(answer, "name").value_or(trimmed);
  // The part before the colon is the kind that zuno_clone_delete insists on.
  return VoiceInfo{"preset:" + saved, "", "custom", saved};
}

Result<void> zuno_clone_delete(const AppContext& app, std::string_view voice_id, std::string_view model) {
  const auto [kind, name] = zuno_clone_voice_field(voice_id);
  if (kind != "preset" || name.empty()) return Fail("only custom voices can be deleted here");
  std::string encoded = form_urlencode(name);
  std::string spaced;
  // Form encoding writes a space as "+", which in a path is a plain plus sign. A plus in the name
  // is already "%2B" and is not touched: "my voice+1" becomes "my+voice%2B1" and then
  // "my%20voice%2B1".
  for (char c : encoded) spaced += c == '+' ? std::string("%20") : std::string(1, c);
  // Form encoding keeps dots; a name of only dots would be folded away as a
  // dot segment and address the folder above.
  if (spaced == ".") spaced = "%2E";
  if (spaced == "..") spaced = "%2E%2E";
  std::string path = "/api/v1/voice-clone/presets/" + spaced;
  // In a query "+" does stand for a space, so the form encoding is used here as it is.
  if (!model.empty()) path += "?language=" + form_urlencode(model);
  HttpClient client = TRY(http_client(app.environment.certificates, 30));
  HttpRequest request = HttpRequest::Get(zuno_url(app, path));
  request.method = "DELETE";
  const std::string key = zuno_auth_header(app, request);
  HttpResult<HttpResponse> answer =
      client.Send(request, CancelToken::Never(), JsonAnswerCap(kCloneLabel));
  if (!answer && AnswerRefused(answer.error())) return Fail(answer.error().message);
  if (!answer) return Fail(zuno_unreachable_error(app, answer.error()));
  if (answer->IsSuccess()) return Ok();
  return Fail(zuno_error_text(answer->status, LossyUtf8(answer->body), kCloneLabel, key));
}

// Operations without a result answer null. An optional model left out becomes "", which the
// functions above treat as no model chosen.
void RegisterCloningCommands(CommandTable& table) {
  table.Bind("ai33_clone_create", [](CommandContext& ctx, const Args& args) -> Result<Json> {
    return VoiceInfoJson(TRY(ai33_clone_create(*ctx.app, args.Text("name"), args.Text("audioPath"))));
  });
  table.Bind("ai33_clone_delete", [](CommandContext& ctx, const Args& args) -> Result<Json> {
    TRY_VOID(ai33_clone_delete(*ctx.app, args.Text("voiceId")));
    return Json(nullptr);
  });
  table.Bind("zuno_clone_status",
             [](CommandContext& ctx, const Args&) -> Result<Json> { return zuno_clone_status(*ctx.app); });
  table.Bind("zuno_clone_load", [](CommandContext& ctx, const Args& args) -> Result<Json> {
    TRY_VOID(zuno_clone_load_engine(*ctx.app, args.OptionalText("model").value_or("")));
    return Json(nullptr);
  });
  table.Bind("zuno_clone_download", [](CommandContext& ctx, const Args& args) -> Result<Json> {
    // Leaving "allVoices" out asks for all of them; only an explicit false asks for the default
    // ones.
    TRY_VOID(zuno_clone_download(*ctx.app, args.Text("model"), args.OptionalFlag("allVoices").value_or(true)));
    return Json(nullptr);
  });
  table.Bind("zuno_clone_download_presets", [](CommandContext& ctx, const Args& args) -> Result<Json> {
    TRY_VOID(zuno_clone_download_presets(*ctx.app, args.OptionalText("model").value_or("")));
    return Json(nullptr);
  });
  table.Bind("zuno_clone_save", [](CommandContext& ctx, const Args& args) -> Result<Json> {
    // Path and clip stay optional here, so that zuno_clone_save can tell a missing clip from a
    // blank one and answer each with its own text.
    return VoiceInfoJson(TRY(zuno_clone_save(*ctx.app, args.Text("name"), args.OptionalText("audioPath"),
                                             args.OptionalText("storeVoice"),
                                             args.OptionalText("model").value_or(""))));
  });
  table.Bind("zuno_clone_delete", [](CommandContext& ctx, const Args& args) -> Result<Json> {
    TRY_VOID(zuno_clone_delete(*ctx.app, args.Text("voiceId"), args.OptionalText("model").value_or("")));
    return Json(nullptr);
  });
}

}  // namespace rb
