// Together's image generations: one synchronous request per attempt, refusals
// that may pass retried under the shared rate-limit policy.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json.h"
#include "core/retry.h"
#include "core/text.h"
#include "visuals/dispatch.h"

namespace rb {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 0 to 999 ms taken from the wall clock's sub-second nanoseconds, so calls
// refused together do not come back together.
nanoseconds Jitter(Clock& clock) {
  const auto since_epoch = clock.Now().time_since_epoch();
  // A remainder of a negative count would be negative and shorten the wait instead of spreading
  // it.
  if (since_epoch.count() < 0) return nanoseconds(0);
  const auto nanos = std::chrono::duration_cast<nanoseconds>(since_epoch).count() % 1'000'000'000;
  // Uses the last three digits of the nanoseconds: 123456789 gives 789 ms.
  return milliseconds(nanos % 1000);
}

Json TogetherBody(const ImageCall& call) {
  const ImageSize size = landscape_or_portrait(call.aspect_ratio, {1344, 768});
  Json body = Json::object();
  body["model"] = call.model;
  body["prompt"] = call.prompt;
  body["width"] = size.width;
  body["height"] = size.height;
  body["n"] = 1;
  // Without a step count for the model the key is left out altogether rather than sent as null or
  // 0.
  if (auto steps = together_steps(call.model)) body["steps"] = *steps;
  return body;
}

// Gives one string for either form of answer: a URL as it stands, or base64 data wrapped as a PNG
// data URL. The URL wins when both are present. Each level's type is checked before it is read, so
// an unexpected shape ends in the last failure.
Result<std::string> ReadTogetherAnswer(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed) return Fail(fmt::format("together parse failed: {}", parsed.error().message));
  const Json& answer = *parsed;
  if (answer.is_object()) {
    auto data = answer.find("data");
    if (data != answer.end() && data->is_array() && !data->empty() && (*data)[0].is_object()) {
      const Json& first = (*data)[0];
      auto url = first.find("url");
      if (url != first.end() && url->is_string()) return url->get<std::string>();
      auto b64 = first.find("b64_json");
      if (b64 != first.end() && b64->is_string()) {
        return "data:image/png;base64," + b64->get<std::string>();
      }
    }
  }
  return Fail("together: no image in response");
}

}  // namespace

// Sends the same request until it succeeds, is refused for good, is cancelled or the retry policy
// gives up. A success status ends the loop even if its body can't be read, and a failed send
// returns at once through TRY.
Result<std::string> together_image(const ImageCall& call) {
  Clock& clock = *call.app->clock;
  const HttpRequest request =
      HttpRequest::PostJson(call.app->bases.Url("together", "/v1/images/generations"),
                            TogetherBody(call))
          .WithHeader("Authorization", "Bearer " + call.key);
  HttpClient client = TRY(http_client(call.app->environment.certificates, 120));
  nanoseconds backoff = seconds(2);
  // Lives outside the loop so that one policy object sees every refusal of this call.
  RetryLoop retry(clock, call.cancel);
  while (true) {
    ImageSend how;
    how.service = "together";
    const HttpResponse answer = TRY(SendImageRequest(client, request, call, how));
    if (answer.IsSuccess()) return ReadTogetherAnswer(answer.body);
    const int status = answer.status;
    if (RetryableStatus(status)) {
      // Calls refused together spread out: the wait grows with each refusal
      // and carries a jitter, within the longest single wait.
      const nanoseconds wait = std::min(
          std::max(backoff, retry.Advise(answer.headers, answer.body)) + Jitter(clock),
          nanoseconds(kLongestWait));
      // With a backoff of 2 s, advice of 5 s and a jitter of 789 ms the wait is 5.789 s, unless
      // kLongestWait is shorter. The cap comes after the jitter, so the sum can't exceed it.
      const RetryWait waited = retry.Wait(wait);
      if (waited == RetryWait::kCancelled) return Fail("cancelled");
      if (waited == RetryWait::kGiveUp) {
        return Fail(RedactSecret(retry.GiveUpText("together", status), call.key));
      }
      // Doubles the backoff, not the wait just served, so long advice doesn't inflate later
      // rounds: 2, 4, 8, 16, then 30 s from there on.
      backoff = std::min(backoff * 2, nanoseconds(seconds(30)));
      continue;
    }
    // Reached only for statuses that aren't retried. This refusal depends on an account setting,
    // so the user is told what to change instead of being shown the raw body.
    if (answer.body.find("third_party_data_sharing_blocked") != std::string::npos) {
      return Fail(
          "Together refused this model: it needs third-party data sharing turned on. Enable it in "
          "your Together account's privacy settings, then try again.");
    }
    return Fail(fmt::format("together {}: {}", status, QuotedBody(answer.body, call.key)));
  }
}

}  // namespace rb
