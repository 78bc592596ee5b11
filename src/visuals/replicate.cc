// Replicate predictions: create one, asking the service to hold the answer,
// then poll it where the service says, but only on the API's own host.
#include <chrono>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "core/util.h"
#include "visuals/dispatch.h"

namespace rb {
namespace {

using std::chrono::milliseconds;

// With the pause below, the waits between polls add up to at most 60 × 1.2 = 72 seconds, the
// requests' own time not included.
constexpr int kRoundsMost = 60;
constexpr milliseconds kPredictionPollPause{1200};

}  // namespace

std::string replicate_predictions_path(std::string_view model) {
  // The model id is the page's text: owner and name each go as one segment.
  const std::size_t slash = model.find('/');
  if (slash == std::string_view::npos) {
    return "/v1/models/" + encode_url_path_segment(model) + "/predictions";
  }
  // Only the first slash divides: "a/b/c" has the owner "a" and the name "b/c", which is encoded
  // as one segment.
  return "/v1/models/" + encode_url_path_segment(model.substr(0, slash)) + "/" +
         encode_url_path_segment(model.substr(slash + 1)) + "/predictions";
}

// Accepts the output as a text or as a list, of which the first entry is taken and the rest
// ignored. A list whose first entry is not text fails with the same sentence as an empty one.
Result<std::string> replicate_output_url(const Json& prediction) {
  const Json* output = JsonMember(prediction, "output");
  if (output != nullptr && output->is_string()) return output->get<std::string>();
  if (output != nullptr && output->is_array()) {
    if (!output->empty() && (*output)[0].is_string()) return (*output)[0].get<std::string>();
    return Fail("replicate: empty output array");
  }
  return Fail("replicate: no output");
}

Result<std::string> replicate_image(const ImageCall& call) {
  const std::string base = call.app->bases.Base("replicate");
  // Only the prompt and the aspect ratio come from the call; the other inputs are the same for
  // every model.
  Json body = {{"input",
                {{"prompt", call.prompt},
                 {"aspect_ratio", call.aspect_ratio},
                 {"output_format", "png"},
                 {"num_inference_steps", 4},
                 {"disable_safety_checker", true}}}};
  HttpClient client = TRY(http_client(call.app->environment.certificates, 60));
  const std::string bearer = "Bearer " + call.key;
  HttpRequest create =
      HttpRequest::PostJson(base + replicate_predictions_path(call.model), body)
          .WithHeader("Authorization", bearer)
          .WithHeader("Prefer", "wait");
  ImageSend how;
  how.service = "replicate";
  const HttpResponse created = TRY(SendImageRequest(client, create, call, how));
  if (!created.IsSuccess()) {
    return Fail(fmt::format("replicate {}: {}", created.status, QuotedBody(created.body, call.key)));
  }
  auto parsed = ParseJson(LossyUtf8(created.body));
  if (!parsed) return Fail(fmt::format("replicate parse failed: {}", parsed.error().message));
  // Holds the latest answer: first the create request's, then each poll's in turn. The loop reads
  // nothing else.
  Json prediction = std::move(*parsed);

  const Sleeper sleep = CallSleeper(call);
  // The state is checked before the pause, so a prediction that is already finished in the first
  // answer returns without a poll.
  for (int round = 0; round < kRoundsMost; ++round) {
    const Json* status = JsonMember(prediction, "status");
    // A missing or non-text status becomes empty and, like any state not named below, leads to
    // another poll instead of a failure.
    const std::string state = status && status->is_string() ? status->get<std::string>() : "";
    if (state == "succeeded") return replicate_output_url(prediction);
    if (state == "failed" || state == "canceled") {
      const Json* error = JsonMember(prediction, "error");
      // The error text is the service's own and could repeat the key, so the whole sentence is
      // redacted.
      return Fail(RedactSecret(
          fmt::format("replicate generation {}: {}", state,
                      error && error->is_string() ? error->get<std::string>() : "unknown"),
          call.key));
    }
    // Read anew in each round, so every unfinished answer has to carry its own poll address, and
    // each address passes the origin check before the token is sent.
    const Json* urls = JsonMember(prediction, "urls");
    const Json* get = urls ? JsonMember(*urls, "get") : nullptr;
    if (get == nullptr || !get->is_string()) return Fail("replicate: missing poll url");
    const std::string poll_url = get->get<std::string>();
    // The answer names the address and the token goes with the poll: only the
    // API's own scheme, host and port may receive it.
    if (!SameOrigin(poll_url, base)) return Fail("replicate: poll url is not on the API host");
    // A false return means the call was cancelled during the pause, so no further request is sent.
    if (!sleep(kPredictionPollPause)) return Fail("cancelled");
    ReceivedAnswer polled =
        ReceiveAnswer(client, HttpRequest::Get(poll_url).WithHeader("Authorization", bearer),
                      call.cancel, JsonAnswerCap("replicate"));
    // Cancellation is sorted out first so that it is not reported as a network fault, and a
    // refused answer keeps its own message. For the rest, head_seen decides: a failure before the
    // response head counts as a failed poll, one after it as an answer that could not be read.
    if (polled.error) {
      if (polled.error->kind == HttpErrorKind::kCancelled) return Fail("cancelled");
      if (AnswerRefused(*polled.error)) return Fail(polled.error->message);
      const std::string chain = error_chain_text(*polled.error);
      return Fail(RedactSecret(polled.head_seen
                                   ? fmt::format("replicate poll parse failed: {}", chain)
                                   : fmt::format("replicate poll failed: {}", chain),
                               call.key));
    }
    auto next = ParseJson(LossyUtf8(polled.response.body));
    if (!next) return Fail(fmt::format("replicate poll parse failed: {}", next.error().message));
    prediction = std::move(*next);
  }
  // Reached when the rounds are used up without a final state.
  return Fail("replicate generation timed out");
}

}  // namespace rb
