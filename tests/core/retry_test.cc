/*
 * Checks how long to pause after a refused HTTP call and when to stop trying.
 * retry_delay_from_response looks for advice in the headers and body, parse_duration_text reads
 * forms such as 1m30s, and wait_before_retry raises, limits and adds up the pauses. RetryLoop
 * joins this policy with an attempt count and words the final message from the last advice. The
 * pauses are recorded by RecordingSleeper or VirtualClock and not spent, so the tests can compare
 * them exactly. In the service test a client calls a fake local server, with NextAttempt before a
 * send and AfterRefusal after a retryable status.
 */
#include "core/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace rb {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Adding 0.5 rounds to the nearest nanosecond before the cast cuts the fraction off, since a
// product such as 179.56 * 1e9 may land just below the whole number. This holds for zero and
// positive input.
std::optional<RetryDuration> Secs(double secs) {
  return RetryDuration(static_cast<std::int64_t>(secs * 1e9 + 0.5));
}

// Records the pauses it is asked for and never really waits.
struct RecordingSleeper {
  std::vector<nanoseconds> slept;
  bool cut_short = false;
  // The returned function points back to this object, which must outlive it. A false answer stands
  // for a pause cut short, and wait_before_retry turns that into kCancelled.
  Sleeper Get() {
    return [this](nanoseconds d) {
      slept.push_back(d);
      return !cut_short;
    };
  }
};

// The sources are tried in turn: retry-after, then a phrase in the body, then the
// x-ratelimit-reset headers. A retry-after that can't be used, such as a date, passes control on
// to the next source, and std::nullopt means that none of them gave a delay.
TEST(RetryTest, DelayFromResponse) {
  struct Row {
    const char* name;
    HttpHeaders headers;
    std::string body;
    std::optional<RetryDuration> want;
  };
  // The phrase "try again in" comes before "retry starting from" and shuts it out even if no
  // duration follows, so that row ends with the reset header's 6 s and not the body's 5 s. Of two
  // readable reset headers the shorter counts: 6m0s and 1s give 1 s. A bare number means seconds
  // in retry-after but is no duration in a reset header, hence no advice from 20 and 3.
  const std::vector<Row> rows = {
      {"retry-after zero", {{"retry-after", "0"}}, "", Secs(0)},
      {"retry-after fraction", {{"retry-after", "1.5"}}, "", Secs(1.5)},
      {"retry-after with plus and exponent", {{"retry-after", "+2e1"}}, "", Secs(20)},
      {"retry-after negative zero", {{"retry-after", "-0"}}, "", Secs(0)},
      {"retry-after trimmed", {{"retry-after", " \t30 "}}, "", Secs(30)},
      {"retry-after duration text", {{"retry-after", "1m30s"}}, "", Secs(90)},
      {"retry-after any letter case of the name", {{"Retry-After", "7"}}, "", Secs(7)},
      {"retry-after date falls through to the body",
       {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "Please try again in 3s.", Secs(3)},
      {"retry-after date falls through to reset headers",
       {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"x-ratelimit-reset-tokens", "4s"}}, "",
       Secs(4)},
      {"retry-after negative", {{"retry-after", "-5"}}, "", std::nullopt},
      {"retry-after infinity", {{"retry-after", "inf"}}, "", std::nullopt},
      {"retry-after not a number", {{"retry-after", "NaN"}}, "", std::nullopt},
      {"retry-after hexadecimal", {{"retry-after", "0x10"}}, "", std::nullopt},
      {"retry-after overflowing", {{"retry-after", "1e400"}}, "", std::nullopt},
      {"retry-after with a control character", {{"retry-after", "5\x01"}}, "try again in 2s",
       Secs(2)},
      {"retry-after beats the body", {{"retry-after", "9"}}, "try again in 2s", Secs(9)},
      {"body phrase with a final point", {}, "Rate limit reached. Please try again in 2m59.56s.",
       Secs(179.56)},
      {"body phrase in capitals", {}, "TRY AGAIN IN 7S", Secs(7)},
      {"body second phrase", {}, "quota: retry starting from ~250ms now", Secs(0.25)},
      {"first phrase without a duration hides the second",
       {{"x-ratelimit-reset-requests", "6s"}},
       "try again in later; retry starting from ~5s",
       Secs(6)},
      {"first occurrence of the phrase is read", {}, "try again in 1s or try again in 9s", Secs(1)},
      {"reset headers take the shortest",
       {{"x-ratelimit-reset-requests", "6m0s"}, {"x-ratelimit-reset-tokens", "1s"}}, "", Secs(1)},
      {"reset headers bare numbers",
       {{"x-ratelimit-reset-requests", "20"}, {"x-ratelimit-reset-tokens", "3"}}, "", std::nullopt},
      {"one reset header readable",
       {{"x-ratelimit-reset-requests", "soon"}, {"x-ratelimit-reset-tokens", "1m"}}, "", Secs(60)},
      {"nothing advised", {{"content-type", "application/json"}}, "{\"error\":\"slow\"}",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(retry_delay_from_response(row.headers, row.body), row.want);
  }
}

// A duration is a run of number and unit pairs, added up: 30s2m is 30 + 120 = 150 s, so neither
// order nor repeated units matter. Space is trimmed around the text but refused inside it, and
// signs and exponents are refused too. Units are lower case: 5S fails here, although
// retry_delay_from_response does read 7S from a body in capitals.
TEST(RetryTest, ParseDurationText) {
  struct Row {
    const char* text;
    std::optional<RetryDuration> want;
  };
  const Row rows[] = {
      {"1m30s", Secs(90)},
      {"2m59.56s", Secs(179.56)},
      {"250ms", Secs(0.25)},
      {"1h", Secs(3600)},
      {"30s2m", Secs(150)},
      {"1s1s", Secs(2)},
      {"1.5s", Secs(1.5)},
      {"2.s", Secs(2)},
      {".5s", Secs(0.5)},
      {"1m5ms", Secs(60.005)},
      {"  6m0s\t", Secs(360)},
      {"\xC2\xA0" "3s" "\xE3\x80\x80", Secs(3)},  // no-break and ideographic spaces
      {"0s", Secs(0)},
      {"20", std::nullopt},
      {"1h 30m", std::nullopt},
      {"-5s", std::nullopt},
      {"5S", std::nullopt},
      {"m", std::nullopt},
      {"1.2.3s", std::nullopt},
      {".s", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1ms5", std::nullopt},
      {"1d", std::nullopt},
      {"+5s", std::nullopt},
      {"1e3s", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_duration_text(row.text), row.want);
  }
  // Too long to hold: longer than every limit.
  EXPECT_EQ(parse_duration_text(std::string(400, '9') + "h"), RetryDuration::max());
}

// A wait is raised to at least one second, then refused if it is over 60 s or would take the total
// over 300 s; both limits may be met exactly. On giving up, nothing is slept and the total stays
// as it was.
TEST(RetryTest, WaitBeforeRetry) {
  struct Row {
    const char* name;
    RetryDuration wait;
    RetryDuration total_before;
    RetryWait want;
    std::vector<nanoseconds> slept;
    RetryDuration total_after;
  };
  // Raising comes before the total is checked: 10 ms after 299.5 s would fit, but as 1 s it makes
  // 300.5 s and gives up.
  const std::vector<Row> rows = {
      {"zero raised to a second", seconds(0), seconds(0), RetryWait::kWaited, {seconds(1)},
       seconds(1)},
      {"fraction kept", milliseconds(1500), seconds(10), RetryWait::kWaited, {milliseconds(1500)},
       milliseconds(11500)},
      {"exactly sixty seconds", seconds(60), seconds(0), RetryWait::kWaited, {seconds(60)},
       seconds(60)},
      {"sixty and a half gives up", milliseconds(60500), seconds(0), RetryWait::kGiveUp, {},
       seconds(0)},
      {"sixty and a nanosecond gives up", seconds(60) + nanoseconds(1), seconds(0),
       RetryWait::kGiveUp, {}, seconds(0)},
      {"ninety seconds gives up", seconds(90), seconds(0), RetryWait::kGiveUp, {}, seconds(0)},
      {"total of exactly 300", seconds(5), seconds(295), RetryWait::kWaited, {seconds(5)},
       seconds(300)},
      {"total a nanosecond over", seconds(5) + nanoseconds(1), seconds(295), RetryWait::kGiveUp, {},
       seconds(295)},
      {"raised wait counts in the total", milliseconds(10), milliseconds(299500),
       RetryWait::kGiveUp, {}, milliseconds(299500)},
      {"saturated wait gives up", RetryDuration::max(), seconds(0), RetryWait::kGiveUp, {},
       seconds(0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingSleeper sleeper;
    RetryDuration total = row.total_before;
    EXPECT_EQ(wait_before_retry(row.wait, total, sleeper.Get()), row.want);
    EXPECT_EQ(sleeper.slept, row.slept);
    EXPECT_EQ(total, row.total_after);
  }
  RecordingSleeper cut;
  // The two seconds asked for below are within both limits, so kCancelled can only come from the
  // sleeper's false answer.
  cut.cut_short = true;
  RetryDuration total = seconds(0);
  EXPECT_EQ(wait_before_retry(seconds(2), total, cut.Get()), RetryWait::kCancelled);
}

// A caller's RetryLoop against a loopback service that refuses for a while:
// the waits land on the virtual clock, attempts are counted, and the give-up
// sentence reads the last advice and the whole seconds waited.
TEST(RetryTest, RetryLoopAgainstAService) {
  struct Row {
    const char* name;
    std::vector<testing::FakeResponse> script;
    int final_status;
    std::vector<nanoseconds> slept;
    std::string exhausted;  // empty when the call succeeds
  };
  auto refusal = [](int status, testing::FakeHeaders headers, std::string body = "") {
    testing::FakeResponse response = testing::FakeResponse::Text(status, std::move(body));
    response.headers = std::move(headers);
    return response;
  };
  // The pauses follow from the policy: "0" becomes 1 s, 1.5 s is kept, and a refusal without
  // advice waits 5 s. Five waits of 60 s reach the total of 300 s, so the sixth refusal, asking
  // for 1 s more, ends the loop. Without advice, 60 waits of 5 s spend the same total and the 61st
  // refusal ends it. Advice of 90 s is over the limit for a single wait and ends the loop after
  // one attempt.
  const std::vector<Row> rows = {
      {"waits as advised, then succeeds",
       {refusal(429, {{"Retry-After", "0"}}), refusal(503, {{"Retry-After", "1.5"}}),
        refusal(500, {}), testing::FakeResponse::Text(200, "ok")},
       200,
       {seconds(1), milliseconds(1500), seconds(5)},
       ""},
      {"single wait over the limit gives up at once",
       {refusal(429, {{"Retry-After", "1m30s"}})},
       429,
       {},
       "Together AI's rate limit is spent: it asked to be left alone for 1m 30s, which is a daily "
       "allowance rather than a short burst. Wait it out, or switch to another provider in "
       "Settings."},
      {"total limit reached",
       {refusal(502, {{"Retry-After", "60"}}), refusal(502, {{"Retry-After", "60"}}),
        refusal(502, {{"Retry-After", "60"}}), refusal(502, {{"Retry-After", "60"}}),
        refusal(502, {{"Retry-After", "60"}}), refusal(502, {{"Retry-After", "1"}})},
       502,
       {seconds(60), seconds(60), seconds(60), seconds(60), seconds(60)},
       "Together AI kept answering 502 — it was still failing after 300s of retrying."},
      {"rate limited without advice until the total is spent",
       std::vector<testing::FakeResponse>(61, refusal(429, {}, "{\"error\":\"slow down\"}")),
       429,
       std::vector<nanoseconds>(60, seconds(5)),
       "Together AI is rate limiting this key: still refusing after 300s of waiting and retrying. "
       "Give it a few minutes, or switch to another provider in Settings."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FakeHttpServer server;
    for (const auto& response : row.script) server.Enqueue(response);
    auto client = http_client({}, 30);
    ASSERT_TRUE(client.has_value());
    VirtualClock clock;
    RetryLoop retry(clock, CancelToken());
    std::string exhausted;
    int status = 0;
    for (;;) {
      // Counted before the send, so the final attempt() includes the call that ended the loop and
      // equals the length of the script.
      retry.NextAttempt();
      auto response = client->Send(HttpRequest::Get(server.Url("/v1/images")), CancelToken(),
                                   JsonAnswerCap("test"));
      ASSERT_TRUE(response.has_value());
      status = response->status;
      if (!RetryableStatus(status)) break;
      // The token is never cancelled here, so taking this branch means that the policy gave up.
      // GiveUpText has to come after AfterRefusal, which supplies the advice it puts into words.
      if (retry.AfterRefusal(response->headers, response->body) != RetryWait::kWaited) {
        exhausted = retry.GiveUpText("together", status);
        break;
      }
    }
    EXPECT_EQ(status, row.final_status);
    EXPECT_EQ(clock.Sleeps(), row.slept);
    EXPECT_EQ(retry.attempt(), row.script.size());
    EXPECT_EQ(exhausted, row.exhausted);
  }
}

// A cancelled token cuts every wait short: nothing more is waited and the
// caller hears kCancelled (or false from a backoff).
TEST(RetryTest, RetryLoopStopsOnCancel) {
  VirtualClock clock;
  CancelToken cancel;
  cancel.Cancel();
  RetryLoop retry(clock, cancel);
  retry.NextAttempt();
  EXPECT_EQ(retry.AfterFailedSend(), RetryWait::kCancelled);
  // The advised 2 s would be within the limits, so only the cancelled token can bring this result.
  EXPECT_EQ(retry.AfterRefusal({{"retry-after", "2"}}, ""), RetryWait::kCancelled);
  EXPECT_FALSE(retry.Backoff());
}

// Backoff pauses by the attempt count (2, 4, 8 s for attempts 1 to 3) on the
// clock, apart from the policy's waiting total.
TEST(RetryTest, RetryLoopBacksOffByAttempt) {
  VirtualClock clock;
  RetryLoop retry(clock, CancelToken());
  for (int i = 0; i < 3; ++i) {
    // Has to run before Backoff, which takes its length from the attempt count: 2 to the power of
    // that count, in seconds.
    retry.NextAttempt();
    EXPECT_TRUE(retry.Backoff());
  }
  EXPECT_EQ(clock.Sleeps(), (std::vector<nanoseconds>{seconds(2), seconds(4), seconds(8)}));
  EXPECT_EQ(retry.waited(), seconds(0));
}

// Status and advice together choose the sentence. A status other than 429 gets "kept answering"
// whatever was advised, as 408 with 3700 s shows. For 429, advice over 60 s gives the "limit is
// spent" sentence, while no advice or exactly 60 s gives the "is rate limiting" one.
TEST(RetryTest, ExhaustedMessage) {
  struct Row {
    const char* name;
    std::string provider;
    int status;
    std::optional<RetryDuration> advised;
    std::uint64_t total_secs;
    std::string want;
  };
  // Advised times are cut, not rounded: 3700 s is 1 h 1 min 40 s and reads "1h 1m", as seconds are
  // left out once there are hours, and 60.5 s reads "1m 0s".
  const std::vector<Row> rows = {
      {"server errors", "together", 503, std::nullopt, 295,
       "Together AI kept answering 503 — it was still failing after 295s of retrying."},
      {"rate limited, nothing advised", "groq", 429, std::nullopt, 300,
       "Groq is rate limiting this key: still refusing after 300s of waiting and retrying. Give it "
       "a few minutes, or switch to another provider in Settings."},
      {"rate limited, sixty seconds advised", "openai", 429, seconds(60), 12,
       "OpenAI is rate limiting this key: still refusing after 12s of waiting and retrying. Give "
       "it a few minutes, or switch to another provider in Settings."},
      {"hours", "gemini", 429, seconds(3700), 0,
       "Gemini's rate limit is spent: it asked to be left alone for 1h 1m, which is a daily "
       "allowance rather than a short burst. Wait it out, or switch to another provider in "
       "Settings."},
      {"minutes", "deepseek", 429, seconds(61), 0,
       "DeepSeek's rate limit is spent: it asked to be left alone for 1m 1s, which is a daily "
       "allowance rather than a short burst. Wait it out, or switch to another provider in "
       "Settings."},
      {"just over a minute", "deepgram", 429, milliseconds(60500), 0,
       "Deepgram's rate limit is spent: it asked to be left alone for 1m 0s, which is a daily "
       "allowance rather than a short burst. Wait it out, or switch to another provider in "
       "Settings."},
      {"timeout status", "ollama", 408, seconds(3700), 7,
       "Ollama kept answering 408 — it was still failing after 7s of retrying."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(retry_exhausted_message(row.provider, row.status, row.advised, row.total_secs),
              row.want);
  }
}

TEST(RetryTest, ProviderLabelsAndRetryableStatuses) {
  // Ids are matched in exact letter case, and one without a label comes back unchanged: OPENAI
  // stays OPENAI and runware stays runware.
  const std::pair<const char*, const char*> labels[] = {
      {"openai", "OpenAI"},     {"gemini", "Gemini"}, {"groq", "Groq"},
      {"deepseek", "DeepSeek"}, {"ollama", "Ollama"}, {"together", "Together AI"},
      {"deepgram", "Deepgram"}, {"OPENAI", "OPENAI"}, {"Together", "Together"},
      {"runware", "runware"},   {"", ""},
  };
  for (const auto& [id, label] : labels) {
    SCOPED_TRACE(id);
    EXPECT_EQ(provider_label(id), label);
  }
  // Besides 408 and 429, the retryable range is 500 to 599; 499 and 600 check that it ends there.
  const std::pair<int, bool> statuses[] = {{408, true},  {429, true},  {500, true},
                                           {599, true},  {400, false}, {404, false},
                                           {499, false}, {600, false}, {200, false}};
  for (const auto& [status, retryable] : statuses) {
    SCOPED_TRACE(status);
    EXPECT_EQ(RetryableStatus(status), retryable);
  }
}

}  // namespace
}  // namespace rb
