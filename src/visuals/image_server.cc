/*
 * Talks to the user's own Reelbinder Image Server: a health check for the settings, and the job
 * exchange that makes a picture. Both build their URLs from the address through
 * image_server_base_url and send the separately stored API key when there is one. A picture is
 * submitted as a job, retried while the server is busy, then polled until it succeeds, fails or
 * runs out of time. Failures the server reports go through image_server_error_text, which turns
 * codes into sentences for the user.
 */
#include "visuals/image_server.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"
#include "core/util.h"

namespace rb {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kUrlKey = "REELBINDER_IMAGE_URL";
constexpr std::string_view kService = "Reelbinder Image Server";
constexpr std::string_view kApiKey = "REELBINDER_IMAGE_API_KEY";
// The waits are 2, 4, 8, 16, 30 and 30 s, so a busy server is given 90 s before its seventh 429 is
// reported.
constexpr int kBusyWaitsMost = 6;
constexpr milliseconds kJobPollPause{700};
// The time-out sentence in image_server_image says "15 minutes" in words and has to change
// together with this value.
constexpr seconds kJobLimit{900};

// The pointer leads into the Json value and is good only as long as the document it came from.
// Null stands for both a missing member and one that is not a string.
const std::string* Text(const Json* value) {
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// Works on its own copy of the request, so the caller's stays without the key. With no key stored,
// no Authorization header is sent.
HttpRequest WithKey(HttpRequest request, const std::optional<std::string>& key) {
  if (key) request.headers.emplace_back("Authorization", "Bearer " + *key);
  return request;
}

// The four members are present in every answer; a missing detail or warning is written as null and
// not left out.
Json CheckAnswer(bool ok, std::string headline, std::optional<std::string> detail,
                 std::optional<std::string> warning) {
  Json answer = Json::object();
  answer["ok"] = ok;
  answer["headline"] = std::move(headline);
  answer["detail"] = detail ? Json(*detail) : Json(nullptr);
  answer["warning"] = warning ? Json(*warning) : Json(nullptr);
  return answer;
}

}  // namespace

std::string image_server_base_url(std::string_view address) {
  std::string_view text = TrimWhiteSpace(address);
  while (text.ends_with('/')) text.remove_suffix(1);
  std::string base(text);
  if (!base.starts_with("http://") && !base.starts_with("https://")) base = "http://" + base;
  if (!base.ends_with("/v1")) base += "/v1";
  return base;
}

// A blank value counts as no key. Otherwise the text is returned as stored, without trimming.
std::optional<std::string> image_server_api_key(const std::shared_ptr<KeyStore>& keys) {
  auto value = keychain_read(keys, kApiKey);
  if (!value || TrimWhiteSpace(*value).empty()) return std::nullopt;
  return std::move(*value);
}

// Only a missing address is a failure of the command. Whatever is learned after that, good or bad,
// is a normal answer whose "ok" tells the two apart.
Result<Json> reelbinder_image_check(AppContext& app, const CancelToken& cancel) {
  auto address = keychain_read(app.keys, kUrlKey);
  if (!address) return Fail("Add the server URL first.");
  const std::optional<std::string> key = image_server_api_key(app.keys);
  const std::string base = image_server_base_url(*address);
  auto client = http_client(app.environment.certificates, 8);
  if (!client) return CheckAnswer(false, "Couldn't test the server", client.error().message, {});

  const ReceivedAnswer received = ReceiveAnswer(
      *client, WithKey(HttpRequest::Get(base + "/health"), key), cancel, JsonAnswerCap(kService));
  if (received.error && AnswerRefused(*received.error)) {
    // Something answers there, but far more than any server's health.
    return CheckAnswer(false, "That URL isn't a Reelbinder Image Server", received.error->message,
                       {});
  }
  // Only a transfer without any answer means that nothing is running there. If the status arrived
  // and the body broke off, the check goes on, so a 401 is still reported as a wrong key.
  if (received.error && !received.head_seen) {
    return CheckAnswer(false, "Server not running",
                       RedactSecret(fmt::format("Nothing answered at {}. Start runserver.bat on "
                                                "that machine. ({})",
                                                base, error_chain_text(*received.error)),
                                    key.value_or("")),
                       {});
  }
  // A body that broke off counts as empty.
  const std::string body = received.error ? std::string() : LossyUtf8(received.response.body);
  const int status = received.response.status;
  if (status == 401) {
    return CheckAnswer(false, "Wrong API key", "Copy the key from the server window again.", {});
  }
  if (status < 200 || status > 299) {
    // Redacted before the cut, so that a key lying across the 200th character is not left in part.
    return CheckAnswer(false, fmt::format("The server answered {}", status),
                       std::string(FirstCodePoints(RedactSecret(body, key.value_or("")), 200)), {});
  }
  auto parsed = ParseJson(body);
  if (!parsed) return CheckAnswer(false, "That URL isn't a Reelbinder Image Server", base, {});
  // `health` and the pointers taken from it lead into `parsed`, which therefore has to stay alive
  // and unchanged to the end of the function.
  const Json* health = &*parsed;

  std::vector<std::string> parts;
  const Json* gpus = JsonMember(JsonMember(health, "hardware"), "gpus");
  if (gpus != nullptr && gpus->is_array() && !gpus->empty()) {
    if (const std::string* name = Text(JsonMember(&(*gpus)[0], "name"))) parts.push_back(*name);
  }
  const Json* engine = JsonMember(health, "engine");
  // The engine's model is used only when "default_model" is not a string. An empty "default_model"
  // still wins here and is then dropped while joining.
  if (const std::string* model = Text(JsonMember(health, "default_model"))) {
    parts.push_back(*model);
  } else if (const std::string* engine_model = Text(JsonMember(engine, "model"))) {
    parts.push_back(*engine_model);
  }
  // With a graphics card "A" and a model "B" the detail reads "A · B"; with only one of them there
  // is no separator.
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += " · ";
    joined += part;
  }
  const std::optional<std::string> detail =
      joined.empty() ? std::nullopt : std::optional<std::string>(joined);

  std::optional<std::string> warning;
  const std::string* fallback = Text(JsonMember(engine, "cpu_fallback_reason"));
  const Json* version = JsonMember(health, "api_version");
  // There is room for one warning, and running on the CPU takes precedence over the API version.
  if (fallback != nullptr && !fallback->empty()) {
    warning = fmt::format("Running on the CPU ({}) — each image takes minutes.", *fallback);
  } else if (version != nullptr && version->is_number_unsigned() &&
             version->get<std::uint64_t>() != 1) {
    // Only a whole number as written counts: 1.0, 2.0 and 1e0 are read as
    // fractions and never warn.
    warning = "This server speaks a newer API than this app knows — update Reelbinder if images fail.";
  }

  const std::string* status_text = Text(JsonMember(health, "status"));
  // A missing status becomes an empty text, matches none of the states below and ends in the
  // "Unexpected status" answer.
  const std::string state = status_text ? *status_text : std::string();
  if (state == "ready") return CheckAnswer(true, "Connected — ready", detail, warning);
  if (state == "loading") return CheckAnswer(true, "Connected — loading the model…", detail, warning);
  if (state == "idle") {
    return CheckAnswer(true, "Connected — the model loads on the first image (a few seconds)",
                       detail, warning);
  }
  if (state == "no_model") {
    return CheckAnswer(false, "No model installed", "Run install.bat on the server machine.", {});
  }
  if (state == "error") {
    const std::string* last_error = Text(JsonMember(engine, "last_error"));
    return CheckAnswer(false, "The server reports an error",
                       last_error ? std::optional<std::string>(*last_error) : std::nullopt, {});
  }
  return CheckAnswer(false, fmt::format("Unexpected status \"{}\"", state), detail, {});
}

// The model name selects a size here: "full-hd" with "16:9" gives 1920 x 1088, and with another
// ratio 1088 x 1920. Names other than "full-hd" and "fast" get 1344 x 768 or its turned form.
ImageSize image_server_size(std::string_view model, std::string_view aspect_ratio) {
  ImageSize landscape{1344, 768};
  if (model == "full-hd") landscape = {1920, 1088};
  if (model == "fast") landscape = {1024, 576};
  return landscape_or_portrait(aspect_ratio, landscape);
}

std::string image_server_unreachable_text(std::string_view base, const HttpError& error) {
  return fmt::format(
      "Can't reach the Reelbinder Image Server at {} — is runserver.bat running on that machine? "
      "({})",
      base, error_chain_text(error));
}

// The order of the tests decides the sentence. A 401 comes first whatever its code; then the
// specific codes, so that a 500 with "out_of_memory" still gives the advice about memory; then the
// general failure; last the bare status. A body that isn't JSON leaves code and message empty, and
// the status alone decides.
std::string image_server_error_text(int status, std::string_view body, std::string_view key) {
  std::string code;
  std::string message;
  if (auto parsed = ParseJson(body)) {
    const Json* error = JsonMember(&*parsed, "error");
    if (const std::string* text = Text(JsonMember(error, "code"))) code = *text;
    if (const std::string* text = Text(JsonMember(error, "message"))) message = *text;
  }
  const std::string_view trimmed = TrimWhiteSpace(message);
  // The leading space and the brackets belong to the detail, so the sentences below read well with
  // or without one.
  const std::string detail =
      trimmed.empty() ? std::string() : RedactSecret(fmt::format(" ({})", trimmed), key);
  if (status == 401) {
    return "Reelbinder Image Server: wrong or missing API key — copy it again from the server "
           "window into Settings.";
  }
  if (code == "timeout") {
    return "Reelbinder Image Server took too long on this image — on a CPU-only machine, pick the "
           "Fast size.";
  }
  if (code == "queue_full") {
    return "Reelbinder Image Server is busy with a full queue — try again in a moment.";
  }
  if (code == "cancelled") return "The image was cancelled on the Reelbinder Image Server.";
  if (code == "out_of_memory") {
    return fmt::format(
        "Reelbinder Image Server ran out of GPU memory — pick a smaller size, or close GPU-heavy "
        "apps{}.",
        detail);
  }
  if (code == "no_model_installed") {
    return "Reelbinder Image Server has no model installed yet — run install.bat on that machine.";
  }
  if (status == 500 || code == "generation_failed" || code == "engine_crashed") {
    return fmt::format(
        "Reelbinder Image Server failed on this image{} — it restarts itself; try again, and check "
        "logs/engine.log if it keeps happening.",
        detail);
  }
  return fmt::format("Reelbinder Image Server returned {}{}", status, detail);
}

// Prefers an address over inline data. Inline data is wrapped as a PNG data URL, matching the
// "output_format" the job asks for, so the caller gets a string in both cases.
Result<std::string> image_server_result_url(const Json* result) {
  const Json* data = JsonMember(result, "data");
  if (data != nullptr && data->is_array() && !data->empty() && (*data)[0].is_object()) {
    const Json* first = &(*data)[0];
    if (const std::string* url = Text(JsonMember(first, "url"))) return *url;
    if (const std::string* b64 = Text(JsonMember(first, "b64_json"))) {
      return "data:image/png;base64," + *b64;
    }
  }
  return Fail("Reelbinder Image Server finished the job but sent no image");
}

// For this service `call.key` holds the server's address. The API key is read from the key store
// instead, and that is the text `redact` takes out of the sentences.
Result<std::string> image_server_image(const ImageCall& call) {
  AppContext& app = *call.app;
  Clock& clock = *app.clock;
  const std::optional<std::string> key = image_server_api_key(app.keys);
  const std::string redact = key.value_or("");
  const std::string base = image_server_base_url(call.key);
  HttpClient client = TRY(http_client(app.environment.certificates, 60));
  const ImageSize size = image_server_size(call.model, call.aspect_ratio);
  Json job = Json::object();
  job["prompt"] = call.prompt;
  job["size"] = fmt::format("{}x{}", size.width, size.height);
  job["response_format"] = "url";
  job["output_format"] = "png";
  if (call.seed) job["seed"] = *call.seed;
  if (!call.references.empty()) {
    Json images = Json::array();
    // At most four references are sent; with six given, the last two are left out.
    for (std::size_t i = 0; i < call.references.size() && i < 4; ++i) {
      images.push_back(call.references[i]);
    }
    job["images"] = std::move(images);
  }

  // One exchange: the answer whatever its status, or the sentence.
  auto exchange = [&](const HttpRequest& request) -> Result<HttpResponse> {
    ReceivedAnswer received =
        ReceiveAnswer(client, WithKey(request, key), call.cancel, JsonAnswerCap(kService));
    // An answer with a refusal status is no error here. The callers need its status and body for
    // the busy test and for image_server_error_text.
    if (!received.error) return std::move(received.response);
    if (received.error->kind == HttpErrorKind::kCancelled) return Fail("cancelled");
    // The order matters from here on: a cancel and a refused answer have their own sentences and
    // must not be worded as an unreachable server.
    if (AnswerRefused(*received.error)) return Fail(received.error->message);
    if (!received.head_seen) {
      return Fail(RedactSecret(image_server_unreachable_text(base, *received.error), redact));
    }
    return Fail(RedactSecret(
        fmt::format("Reelbinder Image Server: {}", error_chain_text(*received.error)), redact));
  };

  const Sleeper sleep = CallSleeper(call);
  nanoseconds backoff = seconds(2);
  int busy = 0;
  HttpResponse submitted;
  while (true) {
    submitted = TRY(exchange(HttpRequest::PostJson(base + "/jobs", job)));
    // Only 429 is tried again, with the same job. Other statuses, and a 429 after the sixth wait,
    // leave the loop and are judged below.
    if (submitted.status == 429 && busy < kBusyWaitsMost) {
      ++busy;
      if (!sleep(backoff)) return Fail("cancelled");
      // Doubling 16 s would give 32 s; the cap makes it 30 s and holds it there.
      backoff = std::min(backoff * 2, nanoseconds(seconds(30)));
      continue;
    }
    break;
  }
  if (!submitted.IsSuccess()) {
    return Fail(image_server_error_text(submitted.status, submitted.body, redact));
  }
  auto parsed = ParseJson(submitted.body);
  if (!parsed) {
    return Fail(fmt::format("Reelbinder Image Server sent an unreadable job: {}",
                            parsed.error().message));
  }
  const std::string* id = Text(JsonMember(&*parsed, "id"));
  if (id == nullptr) return Fail("Reelbinder Image Server sent a job without an id");
  // The id is the server's text and goes into paths of requests that carry
  // the key: one segment, whatever it holds.
  const std::string job_url = base + "/jobs/" + encode_url_path_segment(*id);

  // Started only after the job was accepted, so the waits for a busy server do not count against
  // the 15 minutes.
  const auto started = clock.SteadyNow();
  while (true) {
    // One failed transfer ends the call; polls are not repeated after an error. The first poll
    // goes out at once, because the pause stands at the end of the loop.
    const HttpResponse polled = TRY(exchange(HttpRequest::Get(job_url)));
    if (!polled.IsSuccess()) {
      return Fail(image_server_error_text(polled.status, polled.body, redact));
    }
    auto state = ParseJson(polled.body);
    if (!state) {
      return Fail(fmt::format("Reelbinder Image Server: {}", state.error().message));
    }
    const std::string* status = Text(JsonMember(&*state, "status"));
    // A missing or unknown status matches neither test and is taken as still running, so the loop
    // goes on until the time limit.
    if (status != nullptr && *status == "succeeded") {
      return image_server_result_url(JsonMember(&*state, "result"));
    }
    if (status != nullptr && (*status == "failed" || *status == "cancelled")) {
      const Json* error = JsonMember(&*state, "error");
      const std::string* code = Text(JsonMember(error, "code"));
      const std::string* message = Text(JsonMember(error, "message"));
      const std::string code_text = code ? *code : "generation_failed";
      // Rebuilds the error in the shape of a refused answer's body, so that
      // image_server_error_text words a failed job and a refused request in the same way.
      Json compact = {{"error", {{"code", code_text}, {"message", message ? *message : ""}}}};
      // Passing 500 gives a code without a sentence of its own the general "failed on this image"
      // text instead of a bare status.
      return Fail(image_server_error_text(code_text == "cancelled" ? 499 : 500,
                                          WriteJsonCompact(compact), redact));
    }
    // Checked after the poll, so a job that finished during the last pause is still taken.
    if (clock.SteadyNow() - started > kJobLimit) {
      // Asks the server to stop, since nobody will fetch this picture any more. It goes through
      // `exchange` and so carries the key like the other requests.
      HttpRequest stop;
      stop.method = "POST";
      stop.url = job_url + "/cancel";
      (void)exchange(stop);  // its answer or failure changes nothing
      return Fail(
          "Reelbinder Image Server took more than 15 minutes on this image — is it running on the "
          "CPU?");
    }
    if (!sleep(kJobPollPause)) return Fail("cancelled");
  }
}

}  // namespace rb
