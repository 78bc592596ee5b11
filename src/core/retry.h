// The retry policy for rate-limited services (chat, image generation,
// transcription): how long an answer that refuses for the moment asks us to
// wait, how long we are willing to wait, and the sentence that tells the user
// when we give up.
//
// A request's loop holds a RetryLoop: an answer with a RetryableStatus waits
// what it advises (or kDefaultWait), a send that reached no service waits
// kDefaultWait, and past a limit the loop fails with GiveUpText. Waits run on
// the clock the caller passes (the services context's), so a cancel cuts them
// short and tests never sleep. Thread-safe: nothing shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cancel_token.h"
#include "core/clock.h"
#include "core/http.h"

namespace rb {

// Whole seconds and nanoseconds. Waits too long to hold saturate at the
// largest value, which is longer than every limit.
using RetryDuration = std::chrono::nanoseconds;

inline constexpr RetryDuration kShortestWait = std::chrono::seconds(1);
inline constexpr RetryDuration kLongestWait = std::chrono::seconds(60);
inline constexpr RetryDuration kLongestTotal = std::chrono::seconds(300);
inline constexpr RetryDuration kDefaultWait = std::chrono::seconds(5);

// 408, 429 and 500 to 599: refused for the moment.
bool RetryableStatus(int status);

// The wait the answer asks for, from Retry-After, then the phrases "try again
// in " / "retry starting from ~" in the body, then the rate-limit reset
// headers; none when it asks for none that can be read.
std::optional<RetryDuration> retry_delay_from_response(const HttpHeaders& headers,
                                                       std::string_view body);

// Texts such as 1m30s, 2m59.56s, 250ms or 1h; none for anything else.
std::optional<RetryDuration> parse_duration_text(std::string_view text);

enum class RetryWait {
  kWaited,    // the wait is over; send again
  kGiveUp,    // past a limit; nothing was waited and `total` is unchanged
  kCancelled  // the sleeper was cut short
};

// Waits `wait` (at least kShortestWait) and adds it to `total`, unless a single
// wait over kLongestWait or a total over kLongestTotal makes it give up.
RetryWait wait_before_retry(RetryDuration wait, RetryDuration& total, const Sleeper& sleep);

std::string retry_exhausted_message(std::string_view provider, int status,
                                    std::optional<RetryDuration> advised,
                                    std::uint64_t total_secs);

// The display name of a provider id; an unknown id as it is.
std::string provider_label(std::string_view id);

// One request's attempts and waits. One thread at a time.
class RetryLoop {
 public:
  // Waits on `clock` (which outlives the loop), cut short by `cancel`.
  RetryLoop(Clock& clock, CancelToken cancel) : clock_(clock), cancel_(std::move(cancel)) {}

  // Starts the next attempt and answers its number, 1 for the first.
  std::uint32_t NextAttempt() { return ++attempt_; }
  std::uint32_t attempt() const { return attempt_; }

  // The wait an answer refused for the moment asks for
  // (retry_delay_from_response), kept for GiveUpText; kDefaultWait when it
  // asks for none.
  RetryDuration Advise(const HttpHeaders& headers, std::string_view body);

  // wait_before_retry of `wait` on the clock, added to waited().
  RetryWait Wait(RetryDuration wait);
  // Wait(Advise(headers, body)).
  RetryWait AfterRefusal(const HttpHeaders& headers, std::string_view body) {
    return Wait(Advise(headers, body));
  }
  // After a send that reached no answer: Wait(kDefaultWait).
  RetryWait AfterFailedSend() { return Wait(kDefaultWait); }

  // retry_backoff for the current attempt, on the clock; false when the
  // cancel cut it short. Not counted in waited().
  bool Backoff();

  RetryDuration waited() const { return waited_; }
  // retry_exhausted_message for a last answer of `status`, with the advice of
  // the last Advise and the whole seconds waited.
  std::string GiveUpText(std::string_view provider, int status) const;

 private:
  bool Sleep(RetryDuration wait) { return clock_.SleepFor(wait, cancel_); }

  Clock& clock_;
  CancelToken cancel_;
  std::uint32_t attempt_ = 0;
  RetryDuration waited_{0};
  std::optional<RetryDuration> advised_;
};

}  // namespace rb
