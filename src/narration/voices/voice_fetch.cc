/*
 * Asks speech services for their voices and turns their differing JSON answers into one list of
 * VoiceInfo. The provider's name picks the route: a single request, one request for each kind, a
 * paged listing under a time budget, or a list that needs no key. Entries that lack a usable id
 * are skipped rather than failing the whole list. Where a list is gathered from several requests,
 * what was found outweighs a request that failed, and a failure is returned only when nothing can
 * be offered.
 */
#include "narration/voices/voice_fetch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/http.h"
#include "core/http_reason.h"
#include "core/retry.h"
#include "core/text.h"
#include "core/util.h"
#include "narration/speech_services.h"
#include "narration/task_tts.h"
#include "narration/voices/voice_tables.h"
#include "narration/zuno_client.h"

namespace rb {
namespace {

using std::chrono::seconds;

// Engines are asked in this order, which is also their order in the list; when the budget runs
// out, the later ones are left out.
constexpr std::string_view kAi33Engines[] = {"elevenlabs", "minimax", "fishaudio", "edge", "kokoro", "vbee"};
constexpr std::string_view kGenaiproKinds[] = {"labs", "max"};
// Shared by all engines of one listing. It is checked between requests, so a request already under
// way may run past it.
constexpr seconds kAi33Budget{150};
// Counts each call for a page, also those repeated at a smaller size, so an engine's loop ends
// even if the service reports more pages forever.
constexpr std::uint32_t kAi33PagesPerEngine = 200;
constexpr std::uint32_t kAi33Attempts = 3;
constexpr std::uint64_t kAi33FirstPageSize = 100;
// Halving goes 100, 50, 25 and stops there.
constexpr std::uint64_t kAi33SmallestPageSize = 25;

const std::string* TextMember(const Json& object, std::string_view key) {
  // The pointer returned leads into `object`, so it may be used only while that JSON lives.
  const Json* value = JsonMember(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The value of the first of `keys` that is present, as json_value_text reads it.
std::optional<std::string> IdOf(const Json& element, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const Json* value = JsonMember(element, key)) return json_value_text(*value);
  }
  return std::nullopt;
}

// ElevenLabs -----------------------------------------------------------------

Result<std::vector<VoiceInfo>> ElevenLabsVoices(const AppContext& app, std::string_view key) {
  HttpClient client = TRY(http_client(app.environment.certificates, 30));
  HttpRequest request = HttpRequest::Get(fmt::format("{}/voices", app.bases.Base("elevenlabs")))
                            .WithHeader("xi-api-key", std::string(key));
  request.credential_in_header = true;
  HttpResult<HttpResponse> answer =
      client.Send(request, CancelToken::Never(), JsonAnswerCap("elevenlabs"));
  if (!answer && AnswerRefused(answer.error())) return Fail(answer.error().message);
  if (!answer) return Fail(fmt::format("elevenlabs voices failed: {}", answer.error().message));
  if (!answer->IsSuccess()) return Fail(RedactedStatusMessage("elevenlabs", answer->status, answer->body, key));
  Result<Json> parsed = ParseJson(answer->body);
  if (!parsed) return Fail(fmt::format("elevenlabs voices parse failed: {}", parsed.error().message));
  const Json* elements = JsonMember(*parsed, "voices");
  // The list may stand under "voices" or be the whole answer. Any other shape gives an empty list,
  // not a failure.
  if (elements == nullptr || !elements->is_array()) elements = parsed->is_array() ? &*parsed : nullptr;
  std::vector<VoiceInfo> voices;
  if (elements == nullptr || !elements->is_array()) return voices;
  for (const Json& element : *elements) {
    const std::string* id = TextMember(element, "voice_id");
    const std::string* name = TextMember(element, "name");
    if (id == nullptr || name == nullptr) continue;
    const std::string* category = TextMember(element, "category");
    // The category goes in the field that holds the gender for other services, and the locale
    // stays empty.
    voices.push_back(VoiceInfo{*id, category != nullptr ? *category : "unknown", "", *name});
  }
  return voices;
}

// genaipro -------------------------------------------------------------------

Result<std::vector<VoiceInfo>> GenaiproVoices(const AppContext& app, std::string_view key) {
  std::vector<VoiceInfo> voices;
  // Holds the latest failure only; a later kind's failure replaces an earlier one.
  std::optional<std::string> failure;
  for (std::string_view kind : kGenaiproKinds) {
    // Failing to make a client ends the whole listing, while a failed request below only passes on
    // to the next kind.
    HttpClient client = TRY(http_client(app.environment.certificates, 30));
    const HttpRequest request = HttpRequest::Get(fmt::format("{}/{}/voices", app.bases.Base("genaipro"), kind))
                                    .WithHeader("Authorization", fmt::format("Bearer {}", key));
    HttpResult<HttpResponse> answer =
        client.Send(request, CancelToken::Never(), JsonAnswerCap("genaipro"));
    if (!answer) {
      failure = AnswerRefused(answer.error())
                    ? answer.error().message
                    : fmt::format("genaipro {} voices failed: {}", kind, answer.error().message);
      continue;
    }
    if (!answer->IsSuccess()) {
      failure = RedactedStatusMessage("genaipro", answer->status, answer->body, key);
      continue;
    }
    Result<Json> parsed = ParseJson(answer->body);
    if (!parsed) {
      failure = fmt::format("genaipro {} voices parse failed: {}", kind, parsed.error().message);
      continue;
    }
    const Json* elements = nullptr;
    // "data" is tried before "voices". A member that is no array does not end the search, and a
    // bare array is the last resort.
    for (std::string_view holder : {"data", "voices"}) {
      const Json* value = JsonMember(*parsed, holder);
      if (value != nullptr && value->is_array()) {
        elements = value;
        break;
      }
    }
    if (elements == nullptr && parsed->is_array()) elements = &*parsed;
    if (elements == nullptr) continue;
    for (const Json& element : *elements) {
      if (!element.is_object()) continue;
      const std::optional<std::string> id = IdOf(element, {"voice_id", "id"});
      if (!id) continue;
      const std::string* name = TextMember(element, "name");
      // The kind is stored as the locale, and a voice without a name is shown by its id.
      voices.push_back(VoiceInfo{*id, "", std::string(kind), name != nullptr ? *name : *id});
    }
  }
  // If "labs" fails and "max" lists three voices, those three are returned and the failure is
  // dropped. If "max" answers with none, the failure of "labs" is returned.
  if (failure && voices.empty()) return Fail(std::move(*failure));
  return voices;
}

// ai33 -----------------------------------------------------------------------

struct PageFailure {
  std::string text;
  // Read twice: Page asks again for such a failure, and once its attempts are spent Engine tries a
  // smaller page.
  bool retryable = false;
};

// Lists the voices of some ai33 engines under one deadline, which starts when the object is made.
// List walks the engines, Engine the pages of one, Page repeats a request that may yet succeed,
// and Attempt sends it and sorts its failures. Make a new object for each listing, as the deadline
// is never reset.
class Ai33Lister {
 public:
  Ai33Lister(const AppContext& app, std::string_view key, const VoiceLineSink& lines)
      : app_(app), key_(key), lines_(lines), deadline_(app.clock->SteadyNow() + kAi33Budget) {}

  Result<std::vector<VoiceInfo>> List(std::vector<std::string_view> engines) {
    std::vector<VoiceInfo> total;
    std::vector<std::string> failures;
    for (std::string_view engine : engines) {
      if (Late()) {
        lines_(fmt::format("ai33 voices: out of time before {}", engine));
        break;
      }
      Result<std::vector<VoiceInfo>> voices = Engine(engine);
      if (voices) {
        total.insert(total.end(), voices->begin(), voices->end());
      } else {
        // One engine's failure is told to `lines_` and the others are still asked.
        lines_(fmt::format("ai33 voices: {} skipped: {}", engine, voices.error().message));
        failures.push_back(voices.error().message);
      }
    }
    // Voices from one engine are enough for success. With none, the first failure is returned, and
    // the general text is left for engines that answered with empty lists or were never reached.
    if (!total.empty()) return total;
    if (!failures.empty()) return Fail(failures.front());
    return Fail("ai33 returned no voices");
  }

 private:
  bool Late() { return app_.clock->SteadyNow() >= deadline_; }

  Result<std::vector<VoiceInfo>> Engine(std::string_view engine) {
    std::vector<VoiceInfo> voices;
    std::uint64_t offset = 0;
    // Each engine starts again at the full page size, whatever size the one before it ended with.
    std::uint64_t size = kAi33FirstPageSize;
    for (std::uint32_t requests = 0; requests < kAi33PagesPerEngine; ++requests) {
      if (Late()) {
        // Running out of time with nothing found must be a failure, or List would take it for an
        // engine without voices. With some found, they are kept.
        if (voices.empty()) {
          return Fail(fmt::format("ai33 {} voices: gave up after {}s", engine, kAi33Budget.count()));
        }
        lines_(fmt::format("ai33 voices: {} out of time at {}", engine, offset));
        break;
      }
      // Pages count from 1. After one full page of 100 the offset is 100; if the size then drops
      // to 50, page 100 / 50 + 1 = 3 is asked, which starts right after the voices already read.
      // This works because halving keeps the offset a multiple of the size.
      const std::uint64_t page = offset / size + 1;
      std::expected<Json, PageFailure> answer = Page(engine, page, size);
      if (!answer) {
        // The same offset is asked again in smaller pages, and the size stays small for the rest
        // of this engine. Page has already used its attempts at the old size, so one stubborn page
        // may take up to nine requests: three each at 100, 50 and 25.
        if (answer.error().retryable && size > kAi33SmallestPageSize) {
          size /= 2;
          continue;
        }
        if (voices.empty()) return Fail(std::move(answer.error().text));
        lines_(fmt::format("ai33 voices: {} stopped at {}: {}", engine, offset, answer.error().text));
        break;
      }
      const Json* data = JsonMember(*answer, "data");
      std::uint64_t count = 0;
      if (data != nullptr && data->is_array()) {
        // Counts the elements that Voice refuses too, because the offset must follow the service's
        // paging and not the voices kept.
        count = data->size();
        for (const Json& element : *data) {
          if (std::optional<VoiceInfo> voice = Voice(element, engine)) voices.push_back(std::move(*voice));
        }
      }
      offset += count;
      const Json* pagination = JsonMember(*answer, "pagination");
      const Json* more = pagination != nullptr ? JsonMember(*pagination, "has_more") : nullptr;
      const bool has_more = more != nullptr && more->is_boolean() && more->get<bool>();
      // A missing or non-boolean "has_more" means the last page. A short page ends the loop
      // whatever the flag says; an empty one would leave the offset unchanged and the same page
      // would be asked again.
      if (!has_more || count < size) break;
    }
    if (voices.size() > 1) {
      // Stable, so voices with the same name keep the order in which the service gave them.
      std::stable_sort(voices.begin(), voices.end(),
                       [](const VoiceInfo& a, const VoiceInfo& b) { return a.friendly < b.friendly; });
      voices.erase(std::unique(voices.begin(), voices.end(),
                               [](const VoiceInfo& a, const VoiceInfo& b) { return a.shortName == b.shortName; }),
                   voices.end());
    }
    return voices;
  }

  // A page refused for the moment is asked again after a second, up to
  // kAi33Attempts times while the budget lasts.
  std::expected<Json, PageFailure> Page(std::string_view engine, std::uint64_t page, std::uint64_t size) {
    RetryLoop retry(*app_.clock, CancelToken::Never());
    for (;;) {
      const std::uint32_t attempt = retry.NextAttempt();
      std::expected<Json, PageFailure> answer = Attempt(engine, page, size);
      if (answer || !answer.error().retryable) return answer;
      // Checked before the wait, so no second is spent when no further attempt would follow; the
      // caller gets the last failure itself.
      if (attempt >= kAi33Attempts || Late()) return answer;
      if (retry.Wait(seconds(1)) != RetryWait::kWaited) return answer;
    }
  }

  // Sends one request and decides whether a failure may pass. A broken connection, status 429 or
  // 5xx, a blank body and unreadable JSON are worth asking again; a client that cannot be made, a
  // refused answer and other statuses are final.
  std::expected<Json, PageFailure> Attempt(std::string_view engine, std::uint64_t page, std::uint64_t size) {
    Result<HttpClient> client = http_client(app_.environment.certificates, 60);
    if (!client) return std::unexpected(PageFailure{client.error().message, false});
    HttpRequest request =
        HttpRequest::Get(fmt::format("{}/v3/voices?provider={}&page={}&page_size={}", app_.bases.Base("ai33"),
                                     form_urlencode(engine), page, size))
            .WithHeader("xi-api-key", key_);
    request.credential_in_header = true;
    HttpResult<HttpResponse> answer =
        client->Send(request, CancelToken::Never(), JsonAnswerCap("ai33"));
    if (!answer && AnswerRefused(answer.error())) {
      // A smaller page is no cure for an answer past any page's size.
      return std::unexpected(PageFailure{answer.error().message, false});
    }
    if (!answer) {
      return std::unexpected(
          PageFailure{fmt::format("ai33 {} voices failed: {}", engine, answer.error().message), true});
    }
    if (!answer->IsSuccess()) {
      const int status = answer->status;
      return std::unexpected(PageFailure{RedactedStatusMessage("ai33", status, answer->body, key_),
                                         status == 429 || (status >= 500 && status <= 599)});
    }
    // Told apart from a parse failure so that the text can name the page and the status.
    if (TrimWhiteSpace(answer->body).empty()) {
      return std::unexpected(PageFailure{fmt::format("ai33 {} voices: page {} came back empty ({})", engine,
                                                     page, HttpStatusText(answer->status)),
                                         true});
    }
    Result<Json> parsed = ParseJson(answer->body);
    if (!parsed) {
      return std::unexpected(
          PageFailure{fmt::format("ai33 {} voices parse failed: {}", engine, parsed.error().message), true});
    }
    return std::move(*parsed);
  }

  // Needs an object with a non-empty id; everything else has a fallback.
  static std::optional<VoiceInfo> Voice(const Json& element, std::string_view engine) {
    if (!element.is_object()) return std::nullopt;
    const std::optional<std::string> id = IdOf(element, {"voice_id", "id"});
    if (!id || id->empty()) return std::nullopt;
    std::string name = *id;
    // "voice_name" is read only when "name" is absent. A "name" that is empty or no text leaves
    // the id as the name: id "a1" with name "" is shown as "a1".
    if (const Json* given = JsonMember(element, "name") != nullptr ? JsonMember(element, "name")
                                                                : JsonMember(element, "voice_name")) {
      if (given->is_string() && !given->get_ref<const std::string&>().empty()) name = given->get<std::string>();
    }
    const std::string* gender = TextMember(element, "gender");
    // The locale tells the engine, then the language if given: engine "minimax" with language
    // "English" gives "MiniMax · English". The engine "clone" has no label of its own and gives
    // "cloned".
    std::string locale(voice_engine_label(engine));
    if (const std::string* language = TextMember(element, "language"); language != nullptr && !language->empty()) {
      locale = fmt::format("{} · {}", locale, *language);
    }
    return VoiceInfo{prefixed_voice_id(*id, engine), gender != nullptr ? *gender : "", std::move(locale),
                     std::move(name)};
  }

  // Held by reference, as is `lines_`, so both must outlive the lister; the key is copied.
  const AppContext& app_;
  std::string key_;
  const VoiceLineSink& lines_;
  // On the steady clock, so that setting the system's time neither shortens nor stretches the
  // budget.
  std::chrono::steady_clock::time_point deadline_;
};

// ZunoTTS --------------------------------------------------------------------

Result<Json> ZunoGetJson(const AppContext& app, std::string_view path, std::string_view label,
                         std::uint64_t timeout_secs) {
  HttpClient client = TRY(http_client(app.environment.certificates, timeout_secs));
  HttpRequest request = HttpRequest::Get(zuno_url(app, path));
  // Must run before Send, as it works on the request; the key it returns is needed again to read
  // the answer.
  const std::string key = zuno_auth_header(app, request);
  HttpResult<HttpResponse> answer =
      client.Send(request, CancelToken::Never(), JsonAnswerCap(label));
  // Tested first, since an answer that was refused did come from the service and must not be
  // reported as an unreachable one.
  if (!answer && AnswerRefused(answer.error())) return Fail(answer.error().message);
  if (!answer) return Fail(zuno_unreachable_error(app, answer.error()));
  return zuno_read_json(*answer, label, key);
}

Result<std::vector<VoiceInfo>> ZunoVoices(const AppContext& app) {
  const Json answer = TRY(ZunoGetJson(app, "/api/v1/voices", "zuno", 15));
  std::vector<VoiceInfo> voices;
  const Json* elements = voice_array(answer);
  // An answer without a list counts as no voices, not as a failure.
  if (elements == nullptr) return voices;
  for (const Json& element : *elements) {
    if (element.is_string()) {
      const std::string& text = element.get_ref<const std::string&>();
      // A bare text serves as both id and name.
      if (!text.empty()) voices.push_back(VoiceInfo{text, "", "local", text});
      continue;
    }
    if (!element.is_object()) continue;
    const Json* id = nullptr;
    for (std::string_view key : {"id", "voice_id", "name"}) {
      // The first key present decides. If its value is no text or is empty, the element is skipped
      // below without trying the later keys.
      if ((id = JsonMember(element, key)) != nullptr) break;
    }
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    const std::string& shortName = id->get_ref<const std::string&>();
    const std::string* name = TextMember(element, "name");
    const std::string base = name != nullptr ? *name : shortName;
    const std::string* type = TextMember(element, "type");
    // Any type that starts with "blend" counts. Such a voice is listed without a gender and with "
    // (blend)" after its name.
    const bool blend = type != nullptr && type->starts_with("blend");
    // Treats an empty text and the service's "Unknown" like a missing member, so a language of
    // "Unknown" ends up as "local".
    const auto known = [&](std::string_view key) -> std::string {
      const std::string* text = TextMember(element, key);
      return text != nullptr && !text->empty() && *text != "Unknown" ? *text : std::string();
    };
    std::string locale = known("language");
    if (locale.empty()) locale = "local";
    voices.push_back(VoiceInfo{shortName, blend ? std::string() : known("gender"), std::move(locale),
                               blend ? fmt::format("{} (blend)", base) : base});
  }
  return voices;
}

// The trimmed name of a preset or Voice Shelf element; none when blank.
std::optional<std::string> CloneName(const Json& element) {
  const std::string* text = element.is_string() ? &element.get_ref<const std::string&>() : TextMember(element, "name");
  if (text == nullptr) return std::nullopt;
  const std::string_view trimmed = TrimWhiteSpace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Joins two lists, the presets and the Voice Shelf, and lists the presets first. `model` is sent
// as the language the presets are asked for; when empty, the query is left out.
Result<std::vector<VoiceInfo>> ZunoCloneVoices(const AppContext& app, std::string_view model) {
  constexpr std::string_view kLabel = "zuno voice clone";
  const std::string presets_path =
      model.empty() ? std::string("/api/v1/voice-clone/presets")
                    : fmt::format("/api/v1/voice-clone/presets?language={}", form_urlencode(model));
  const Result<Json> presets = ZunoGetJson(app, presets_path, kLabel, 30);
  Result<Json> shelf = ZunoGetJson(app, "/api/v1/voice-clone/voices", kLabel, 15);
  // Either list alone is enough. Only when both fail is there a failure, and it carries the
  // shelf's text.
  if (!presets && !shelf) return Fail(std::move(shelf.error()));
  std::vector<VoiceInfo> voices;
  if (presets) {
    if (const Json* elements = voice_array(*presets)) {
      for (const Json& element : *elements) {
        const std::optional<std::string> name = CloneName(element);
        if (!name) continue;
        const Json* downloaded = JsonMember(element, "downloaded");
        // Only an explicit false hides a preset; one that does not say whether it is downloaded is
        // listed.
        if (downloaded != nullptr && downloaded->is_boolean() && !downloaded->get<bool>()) continue;
        const std::string* kind = TextMember(element, "kind");
        // The prefix keeps a preset's id apart from a shelf voice of the same name: preset "Anna"
        // becomes "preset:Anna", while the shelf's stays "Anna".
        voices.push_back(VoiceInfo{"preset:" + *name, "", kind != nullptr && *kind == "custom" ? "custom" : "preset",
                                   *name});
      }
    }
    // Moves custom presets to the front and keeps the order within both groups. It runs before the
    // shelf is added, so shelf voices stay last.
    std::stable_partition(voices.begin(), voices.end(),
                          [](const VoiceInfo& voice) { return voice.locale == "custom"; });
  }
  if (shelf) {
    if (const Json* elements = voice_array(*shelf)) {
      for (const Json& element : *elements) {
        if (const std::optional<std::string> name = CloneName(element)) {
          voices.push_back(VoiceInfo{*name, "", "Voice Shelf", *name});
        }
      }
    }
  }
  return voices;
}

}  // namespace

void WriteVoiceLine(std::string_view line) {
  // The length is passed along because a string_view need not end in a zero byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

std::string_view voice_engine_label(std::string_view engine) {
  if (engine == "elevenlabs") return "ElevenLabs";
  if (engine == "minimax") return "MiniMax";
  if (engine == "fishaudio") return "Fish Audio";
  if (engine == "edge") return "Edge";
  if (engine == "kokoro") return "Kokoro";
  if (engine == "vbee") return "Vbee";
  // Reached by the "clone" engine, and by any name not listed above.
  return "cloned";
}

// Finds the list in an answer: the first of the keys that holds an array, else the answer itself
// if it is one, else null. The pointer leads into `answer`, which must outlive its use.
const Json* voice_array(const Json& answer) {
  for (std::string_view key : {"voices", "data", "presets"}) {
    const Json* value = JsonMember(answer, key);
    if (value != nullptr && value->is_array()) return value;
  }
  return answer.is_array() ? &answer : nullptr;
}

Result<std::vector<VoiceInfo>> fetch_provider_voices(const AppContext& app, std::string_view provider,
                                                     std::string_view api_key, std::string_view model,
                                                     const VoiceLineSink& lines) {
  if (provider == "ai33") {
    // The lister is made for this call alone, so each listing has its full budget.
    return Ai33Lister(app, api_key, lines).List({std::begin(kAi33Engines), std::end(kAi33Engines)});
  }
  // The same paged listing with "clone" as its only engine.
  if (provider == "ai33clone") return Ai33Lister(app, api_key, lines).List({"clone"});
  if (provider == "elevenlabs") return ElevenLabsVoices(app, api_key);
  if (provider == "genaipro") return GenaiproVoices(app, api_key);
  if (provider == "zuno") return ZunoVoices(app);
  if (provider == "zunoclone") return ZunoCloneVoices(app, model);
  if (provider == "ttsninja") return ttsninja_voices();
  if (provider == "deepgram") return deepgram_voices();
  // An empty list and not a failure; tts_provider_voices returns it without storing it.
  if (provider == "fishaudio") return std::vector<VoiceInfo>{};
  // "edge" ends here too, since tts_provider_voices answers it from the sidecar before calling
  // this.
  return Fail(fmt::format("unknown TTS provider: {}", provider));
}

}  // namespace rb
