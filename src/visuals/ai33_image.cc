// ai33 image tasks: a multipart submit retried a little, then polls until the
// task is done, failed or too old. Every request carries the key in
// "xi-api-key", so none follows a redirect to another origin.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "core/util.h"
#include "visuals/dispatch.h"
#include "visuals/models.h"

namespace rb {
namespace {

using std::chrono::seconds;

// The clock for this limit starts after the submit succeeded. It is read once a round, before the
// pause and the poll, so a slow poll or a backoff can carry the wait past 600 s.
constexpr seconds kTaskLimit{600};
constexpr seconds kTaskPollPause{3};
// Misses in a row that are ridden out. With 4, the fifth one in a row ends the task, and an answer
// that parses sets the count back to 0.
constexpr std::uint32_t kPollMissesMost = 4;

// The submit and the polls both pass through here, so the header and the flag that marks it as a
// credential are set together.
HttpRequest WithAi33Key(HttpRequest request, std::string_view key) {
  request.headers.emplace_back("xi-api-key", std::string(key));
  request.credential_in_header = true;
  return request;
}

// The submit with its retries. Failure: the pay-twice sentence after a
// time-out, "ai33 image read failed: {}", "ai33 request failed: {}",
// "cancelled".
Result<HttpResponse> SubmitTask(const ImageCall& call, const std::vector<MultipartPart>& form) {
  const JobSubmit how{.service = "ai33", .key = call.key, .read_failure = "ai33 image read failed"};
  // The client and the request are built inside the callback and moved out of it, so a further try
  // gets a fresh pair. The form is only read, which lets it be sent again.
  return send_job_submit(*call.app->clock, call.cancel, how, [&]() -> Result<BuiltRequest> {
    HttpClient client = TRY(http_client(call.app->environment.certificates, 60));
    HttpRequest request = WithAi33Key(
        HttpRequest::PostMultipart(call.app->bases.Url("ai33", "/v1i/task/generate-image"), form), call.key);
    return BuiltRequest{std::move(client), std::move(request)};
  });
}

// One poll: the JSON answer, or its sentence and whether it may pass.
struct PollFailure {
  // The sentence is ready to show to the user. With `passing` set the caller counts a miss and
  // polls again; without it the task ends with this sentence.
  std::string sentence;
  bool passing = false;
};

// Sorts one poll into an answer, a final failure or a passing one. It does not wait or count; the
// loop in ai33_image does both.
std::expected<Json, PollFailure> PollTask(const ImageCall& call, HttpClient& client,
                                          const std::string& url) {
  ReceivedAnswer answer = ReceiveAnswer(client, WithAi33Key(HttpRequest::Get(url), call.key),
                                        call.cancel, JsonAnswerCap("ai33"));
  if (answer.error) {
    if (answer.error->kind == HttpErrorKind::kCancelled) {
      return std::unexpected(PollFailure{"cancelled", false});
    }
    // Tested ahead of the general transfer failure below, which would mark a refused answer as
    // passing and ask for it again.
    if (AnswerRefused(*answer.error))
      return std::unexpected(PollFailure{answer.error->message, false});
    const std::string chain = error_chain_text(*answer.error);
    // `head_seen` tells a request that got no answer ("poll failed") from a body that broke off
    // ("poll read failed"). Both may pass, since the task runs on at the service whatever happens
    // to the connection.
    return std::unexpected(PollFailure{
        RedactSecret(answer.head_seen ? fmt::format("ai33 poll read failed: {}", chain)
                                      : fmt::format("ai33 poll failed: {}", chain),
                     call.key),
        true});
  }
  const int status = answer.response.status;
  const std::string body = LossyUtf8(answer.response.body);
  if (status < 200 || status > 299) {
    // Too many requests and server errors may pass: 429 or 503 is polled again, while 401 or 404
    // ends the task at once.
    return std::unexpected(PollFailure{ai33_status_text(status, body, call.key),
                                       status == 429 || (status >= 500 && status <= 599)});
  }
  // A blank or unreadable body under a success status says nothing about the task, so it counts as
  // a miss and not as the end.
  if (TrimWhiteSpace(body).empty()) return std::unexpected(PollFailure{"ai33 poll came back empty", true});
  auto parsed = ParseJson(body);
  if (!parsed) {
    return std::unexpected(
        PollFailure{fmt::format("ai33 poll parse failed: {}", parsed.error().message), true});
  }
  return std::move(*parsed);
}

}  // namespace

// "m@2k" gives base "m" and variant "2k", and "m@a@b" gives "m" and "a@b". "m@" has nothing after
// the sign and stays whole, with the '@' still in the base.
Ai33ModelId split_ai33_model_id(std::string_view model) {
  const std::size_t at = model.find('@');
  if (at == std::string_view::npos || at + 1 == model.size()) return {std::string(model), std::nullopt};
  return {std::string(model.substr(0, at)), std::string(model.substr(at + 1))};
}

// "16:9" gives about 1.778. "16:9:1" gives none, because the right side is then "9:1" and is not
// read to its end.
std::optional<double> aspect_ratio_value(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto side = [](std::string_view part) -> std::optional<double> {
    part = TrimWhiteSpace(part);
    double value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character it can't use and still reports success, so "9x" is
    // caught only by comparing `end` with the end of the text.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    // from_chars also reads "inf" and "nan". The negated comparison turns away NaN along with zero
    // and negative numbers, and the second test turns away infinity.
    if (!(value > 0) || !std::isfinite(value)) return std::nullopt;
    return value;
  };
  const auto left = side(text.substr(0, colon));
  const auto right = side(text.substr(colon + 1));
  if (!left || !right) return std::nullopt;
  return *left / *right;
}

// Settles the ratio to send: the requested text when there is no listing entry, when the entry
// lists it, or when it is no ratio itself; otherwise the nearest listed one.
std::string ai33_aspect_ratio(std::string_view requested, const Ai33ImageModel* entry) {
  if (entry == nullptr) return std::string(requested);
  for (const std::string& ratio : entry->aspect_ratios) {
    if (ratio == requested) return std::string(requested);
  }
  const auto wanted = aspect_ratio_value(requested);
  if (!wanted) return std::string(requested);
  const std::string* best = nullptr;
  double best_distance = 0;
  for (const std::string& ratio : entry->aspect_ratios) {
    if (ratio == "auto") continue;
    const auto value = aspect_ratio_value(ratio);
    if (!value) continue;
    // Logarithms make wide and tall shapes count alike. Seen from 1:1, both 4:3 and 3:4 lie about
    // 0.288 away, while plain values would give 0.333 and 0.25 and favour the tall one.
    const double distance = std::fabs(std::log(*value) - std::log(*wanted));
    if (best == nullptr || distance < best_distance) {
      best = &ratio;
      best_distance = distance;
    }
  }
  // Without a readable ratio in the list, the requested text goes out unchanged.
  return best ? *best : std::string(requested);
}

// Fills the map from the strongest source to the weakest: the ratio, then the variant, then the
// entry's defaults. emplace leaves a key that is already there, so a default can't replace a
// chosen value; swapping the steps would change which one wins.
std::string ai33_model_parameters(const std::string& aspect_ratio,
                                  const std::optional<std::string>& variant,
                                  const Ai33ImageModel* entry) {
  std::map<std::string, std::string> parameters;
  parameters["aspect_ratio"] = aspect_ratio;
  if (variant) {
    // The entry names the parameter that the variant stands for; without an entry, or without a
    // variant in it, "resolution" is used.
    const std::string name = entry && entry->variant ? entry->variant->first : "resolution";
    parameters.emplace(name, *variant);
  }
  if (entry) {
    for (const auto& [name, value] : entry->defaults) parameters.emplace(name, value);
  }
  // Json keeps insertion order; the map hands the keys over in byte order.
  Json object = Json::object();
  for (const auto& [name, value] : parameters) object[name] = value;
  return WriteJsonCompact(object);
}

Result<std::string> ai33_image(const ImageCall& call) {
  const Ai33ModelId id = split_ai33_model_id(call.model);
  std::optional<Ai33ImageModel> entry;
  // A listing that can't be fetched is not an error. `entry` stays empty, and the call goes on
  // with the ratio as requested, a 2000 character prompt limit and no defaults.
  if (auto listing = fetch_ai33_models(*call.app, call.key, call.cancel)) {
    for (Ai33ImageModel& model : *listing) {
      if (model.model_id == id.base) {
        // Moving the element out of the list is fine only because the loop ends right after it.
        entry = std::move(model);
        break;
      }
    }
  }
  // The listing's failure is dropped above, a cancelled one included, so the token is asked here
  // before a task is submitted.
  if (call.cancel.IsCancelled()) return Fail("cancelled");
  const Ai33ImageModel* found = entry ? &*entry : nullptr;
  const std::string ratio = ai33_aspect_ratio(call.aspect_ratio, found);
  const std::uint64_t most = found ? found->max_prompt_length : 2000;
  std::vector<MultipartPart> form = {
      MultipartPart::Field("prompt", std::string(FirstCodePoints(call.prompt, most))),
      MultipartPart::Field("model_id", id.base),
      MultipartPart::Field("generations_count", "1"),
      MultipartPart::Field("model_parameters", ai33_model_parameters(ratio, id.variant, found)),
  };

  const HttpResponse submitted = TRY(SubmitTask(call, form));
  const std::string body = LossyUtf8(submitted.body);
  if (!submitted.IsSuccess()) return Fail(ai33_status_text(submitted.status, body, call.key));
  auto parsed = ParseJson(body);
  if (!parsed) return Fail(fmt::format("ai33 image parse failed: {}", parsed.error().message));
  const Json* success = JsonMember(*parsed, "success");
  // A success status can still carry a rejection. Only a JSON `true` passes; a missing member or
  // the text "true" counts as rejected.
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    const Json* message = JsonMember(*parsed, "message");
    return Fail(RedactSecret(
        fmt::format("ai33: {}", message && message->is_string() ? message->get<std::string>()
                                                                : std::string("request rejected")),
        call.key));
  }
  const Json* task = JsonMember(*parsed, "task_id");
  if (task == nullptr || !task->is_string()) return Fail("ai33 returned no task_id");
  const std::string task_id = task->get<std::string>();
  // The id is the service's text: one path segment, whatever it holds.
  const std::string poll_url = call.app->bases.Url("ai33", "/v1/task/" + encode_url_path_segment(task_id));

  Clock& clock = *call.app->clock;
  const Sleeper sleep = CallSleeper(call);
  HttpClient client = TRY(http_client(call.app->environment.certificates, 30));
  const auto started = clock.SteadyNow();
  std::uint32_t misses = 0;
  while (true) {
    if (clock.SteadyNow() - started >= kTaskLimit) {
      return Fail(fmt::format(
          "ai33: image was still generating after {}s (task {}). It may yet finish and use "
          "credits — check your AI33 history before retrying",
          kTaskLimit.count(), task_id));
    }
    // The pause comes before the poll, so the first question goes out 3 s after the loop starts. A
    // false result means the token cut the pause short.
    if (!sleep(kTaskPollPause)) return Fail("cancelled");
    auto polled = PollTask(call, client, poll_url);
    if (!polled) {
      if (!polled.error().passing) return Fail(polled.error().sentence);
      ++misses;
      if (misses > kPollMissesMost) {
        return Fail(fmt::format("{} (after {} tries, task {})", polled.error().sentence, misses,
                                task_id));
      }
      call.diagnostic(fmt::format("ai33 image poll miss {}: {}", misses, polled.error().sentence));
      // This backoff comes on top of the regular pause at the start of the next round.
      if (!retry_backoff(misses, sleep)) return Fail("cancelled");
      continue;
    }
    misses = 0;
    const Json* status = JsonMember(*polled, "status");
    const std::string state = status && status->is_string() ? status->get<std::string>() : "";
    // States other than "done", "failed" and "error", a missing one included, fall through to the
    // next round until the time limit ends the wait.
    if (state == "done") {
      const Json* images = nullptr;
      if (const Json* metadata = JsonMember(*polled, "metadata")) images = JsonMember(*metadata, "result_images");
      if (images && images->is_array() && !images->empty()) {
        // One picture was asked for with "generations_count", so only the first element is read.
        if (const Json* url = JsonMember((*images)[0], "imageUrl"); url && url->is_string()) {
          return url->get<std::string>();
        }
      }
      return Fail("ai33 finished the task without an image");
    }
    if (state == "failed" || state == "error") {
      const Json* message = JsonMember(*polled, "error_message");
      return Fail(RedactSecret(
          fmt::format("ai33: {}", message && message->is_string() ? message->get<std::string>()
                                                                  : std::string("image generation failed")),
          call.key));
    }
  }
}

}  // namespace rb
