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
  if (since_epoch.count() < 0) return nanoseconds(0);
  const auto nanos = std::chrono::duration_cast<nanoseconds>(since_epoch).count() % 1'000'000'000;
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
  if (auto steps = together_steps(call.model)) body["steps"] = *steps;
  return body;
}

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

Result<std::string> together_image(const ImageCall& call) {
  Clock& clock = *call.app->clock;
  const Sleeper sleep = CallSleeper(call);
  const HttpRequest request =
      HttpRequest::PostJson(call.app->bases.Url("together", "/v1/images/generations"),
                            TogetherBody(call))
          .WithHeader("Authorization", "Bearer " + call.key);
  HttpClient client = TRY(http_client(120));
  nanoseconds backoff = seconds(2);
  RetryDuration total{0};
  while (true) {
    ImageSend how;
    how.service = "together";
    const HttpResponse answer = TRY(SendImageRequest(client, request, call, how));
    if (answer.IsSuccess()) return ReadTogetherAnswer(answer.body);
    const int status = answer.status;
    if (RetryableStatus(status)) {
      const std::optional<RetryDuration> advised =
          retry_delay_from_response(answer.headers, answer.body);
      nanoseconds wait = std::max(backoff, advised.value_or(kDefaultWait)) + Jitter(clock);
      wait = std::min(wait, nanoseconds(kLongestWait));
      switch (wait_before_retry(wait, total, sleep)) {
        case RetryWait::kWaited:
          break;
        case RetryWait::kCancelled:
          return Fail("cancelled");
        case RetryWait::kGiveUp:
          return Fail(RedactSecret(
              retry_exhausted_message(
                  "together", status, advised,
                  static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(total).count())),
              call.key));
      }
      backoff = std::min(backoff * 2, nanoseconds(seconds(30)));
      continue;
    }
    if (answer.body.find("third_party_data_sharing_blocked") != std::string::npos) {
      return Fail(
          "Together refused this model: it needs third-party data sharing turned on. Enable it in "
          "your Together account's privacy settings, then try again.");
    }
    return Fail(fmt::format("together {}: {}", status, QuotedBody(answer.body, call.key)));
  }
}

}  // namespace rb
