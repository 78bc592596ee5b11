// The retry policy for rate-limited services (chat, image generation,
// transcription): how long an answer that refuses for the moment asks us to
// wait, how long we are willing to wait, and the sentence that tells the user
// when we give up.
//
// The caller owns the waiting total of one request (starting at zero) and the
// sleeper; tests pass a sleeper that only records. Thread-safe: nothing shared.
//
// The callers' loop: an answer with a RetryableStatus gives
// `advised = retry_delay_from_response(...)`; wait `advised` or kDefaultWait;
// on kGiveUp fail with retry_exhausted_message(provider, status, advised,
// whole seconds of the total).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace rb
