/*
 * Turns a service's refusal into a wait, and a request's waits into a decision to sleep or stop.
 * Header and body texts are read as seconds in a double, by ParseDecimalNumber or
 * parse_duration_text, and FromSeconds makes them nanoseconds. RetryLoop passes that wait to
 * wait_before_retry, which applies the limits and adds to waited_. Advise also keeps the raw
 * advice in advised_, so it must run before GiveUpText for the message to reflect what the service
 * asked.
 */
#include "core/retry.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/text.h"

namespace rb {
namespace {

using std::chrono::seconds;

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Header values count only when they are visible ASCII and tabs, as an HTTP
// header that reads as text must be.
bool IsVisibleAscii(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // DEL (127) and bytes from 128 up, as in UTF-8 text, fail. An empty value passes here and is
    // turned down later by the parsers.
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

// The value of a decimal number already checked against its grammar: ASCII
// digits with at most one point (`mantissa`, at least one digit) times ten to
// `exponent`. Too large to hold gives infinity, too small gives zero.
double DecimalValue(std::string_view mantissa, long exponent) {
  std::string text(mantissa);
  text += 'e';
  text += std::to_string(exponent);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // When the result is out of range, from_chars leaves value untouched and does not say whether it
  // was too large or too small, so the digits are examined below.
  if (error != std::errc::result_out_of_range) return value;
  // Out of range: the place of the first significant digit tells which way.
  long magnitude = 0;
  const size_t point = mantissa.find('.');
  const size_t whole_digits = point == std::string_view::npos ? mantissa.size() : point;
  for (size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] == '.' || mantissa[i] == '0') continue;
    // The power of ten just above the first significant digit: 3 for 100, 1 for 1.5, -2 for 0.001.
    // Added to the exponent, 1.5e400 gives 401 and so infinity, while 1e-400 gives -399 and so
    // zero.
    magnitude = i < whole_digits ? static_cast<long>(whole_digits - i)
                                 : -static_cast<long>(i - whole_digits - 1);
    break;
  }
  return magnitude + exponent > 0 ? HUGE_VAL : 0.0;
}

// A run of digits and at most one point with at least one digit: 1.5, 2., .5.
bool IsPlainDecimal(std::string_view text) {
  bool digit = false;
  bool point = false;
  for (const char c : text) {
    if (IsAsciiDigit(c)) {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // An empty text or a lone point has no digit and fails, which keeps both out of DecimalValue.
  return digit;
}

// A decimal floating-point number: optional sign, digits with an optional
// fraction, optional exponent. Infinity, not-a-number, hexadecimal and
// surrounding blanks are not numbers here.
std::optional<double> ParseDecimalNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  size_t end = 0;
  while (end < text.size() && (IsAsciiDigit(text[end]) || text[end] == '.')) ++end;
  const std::string_view mantissa = text.substr(0, end);
  // The scan above takes every point, so 1.2.3 arrives here whole and is refused.
  if (!IsPlainDecimal(mantissa)) return std::nullopt;
  long exponent = 0;
  if (end < text.size()) {
    if (text[end] != 'e' && text[end] != 'E') return std::nullopt;
    std::string_view digits = text.substr(end + 1);
    bool exponent_negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      exponent_negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // An exponent mark needs digits after it: 1e and 1e+ are refused.
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
      if (!IsAsciiDigit(c)) return std::nullopt;
      // Past a million the value is infinite or zero either way.
      if (exponent < 1'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  const double value = DecimalValue(mantissa, exponent);
  return negative ? -value : value;
}

RetryDuration FromSeconds(double secs) {
  // Anything at or beyond what nanoseconds can hold is longer than every limit.
  constexpr double kMaxSecs = 9.2e9;
  // The negated comparison sends not-a-number to the largest value as well as infinity. Below the
  // bound, 9.2e9 s is 9.2e18 ns, still under the 64-bit limit of about 9.22e18, so the rounding
  // cannot overflow.
  if (!(secs < kMaxSecs)) return RetryDuration::max();
  if (secs <= 0) return RetryDuration::zero();
  return RetryDuration(std::llround(secs * 1e9));
}

std::optional<RetryDuration> FromRetryAfter(const std::string* header) {
  if (!header || !IsVisibleAscii(*header)) return std::nullopt;
  const std::string_view value = TrimWhiteSpace(*header);
  if (const auto secs = ParseDecimalNumber(value)) {
    if (*secs == 0) return RetryDuration::zero();  // a negative zero too
    // A negative or infinite number falls through to parse_duration_text, which refuses it: -5
    // fails at the sign, 1e999 at the e. A finite 1e20 is accepted and saturates.
    if (std::isfinite(*secs) && *secs > 0) return FromSeconds(*secs);
  }
  // Reads forms such as 2m. An HTTP date gives none, so the caller goes on to the body.
  return parse_duration_text(value);
}

std::optional<RetryDuration> FromBodyPhrases(std::string_view body) {
  // The offsets below index this lowered copy, not body, and units in capitals match too.
  const std::string lower = AsciiLower(body);
  for (const std::string_view phrase : {"try again in ", "retry starting from ~"}) {
    const size_t at = lower.find(phrase);
    if (at == std::string::npos) continue;
    // Only the first phrase found is read, whatever it gives.
    size_t end = at + phrase.size();
    const size_t start = end;
    while (end < lower.size() && (IsAsciiDigit(lower[end]) || lower[end] == '.' ||
                                  lower[end] == 'h' || lower[end] == 'm' || lower[end] == 's')) {
      ++end;
    }
    // The full stop of a sentence gets into the run: "try again in 1.5s." yields "1.5s." and is
    // trimmed to 1.5s. From "try again in 20 seconds" only 20 is left, which has no unit and gives
    // none.
    std::string_view run = std::string_view(lower).substr(start, end - start);
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    return parse_duration_text(run);
  }
  return std::nullopt;
}

std::optional<RetryDuration> FromResetHeaders(const HttpHeaders& headers) {
  std::optional<RetryDuration> shortest;
  for (const std::string_view name : {"x-ratelimit-reset-requests", "x-ratelimit-reset-tokens"}) {
    const std::string* value = FindHeader(headers, name);
    if (!value || !IsVisibleAscii(*value)) continue;
    const auto wait = parse_duration_text(*value);
    // The shorter readable wait wins: 1s and 6m0s give 1s. A header that can't be read is passed
    // over.
    if (wait && (!shortest || *wait < *shortest)) shortest = wait;
  }
  return shortest;
}

}  // namespace

bool RetryableStatus(int status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::optional<RetryDuration> retry_delay_from_response(const HttpHeaders& headers,
                                                       std::string_view body) {
  // A later source is asked only when the earlier one gives nothing readable. A wait of zero
  // counts as an answer, since the test is for presence, not value.
  if (auto wait = FromRetryAfter(FindHeader(headers, "retry-after"))) return wait;
  if (auto wait = FromBodyPhrases(body)) return wait;
  return FromResetHeaders(headers);
}

std::optional<RetryDuration> parse_duration_text(std::string_view text) {
  text = TrimWhiteSpace(text);
  if (text.empty()) return std::nullopt;
  double total_secs = 0;
  size_t i = 0;
  // Adds up pairs of number and unit: 1m30s is 60 + 30 = 90 s. Order and repeats are not checked,
  // so 30s1m is 90 s too, but one bad pair refuses the whole text.
  while (i < text.size()) {
    const size_t start = i;
    while (i < text.size() && (IsAsciiDigit(text[i]) || text[i] == '.')) ++i;
    const std::string_view number = text.substr(start, i - start);
    if (i == text.size()) return std::nullopt;  // a number without a unit
    double unit_secs = 0;
    if (text[i] == 'h') {
      unit_secs = 3600;
      i += 1;
    } else if (text[i] == 'm' && i + 1 < text.size() && text[i + 1] == 's') {
      // Tested before the plain m; otherwise 250ms would be taken as 250 minutes followed by an s
      // without a number, and be refused.
      unit_secs = 0.001;
      i += 2;
    } else if (text[i] == 'm') {
      unit_secs = 60;
      i += 1;
    } else if (text[i] == 's') {
      unit_secs = 1;
      i += 1;
    } else {
      return std::nullopt;
    }
    // Refuses a unit with no number before it, such as a bare ms, and a number with two points.
    if (!IsPlainDecimal(number)) return std::nullopt;
    total_secs += DecimalValue(number, 0) * unit_secs;
  }
  return FromSeconds(total_secs);
}

RetryWait wait_before_retry(RetryDuration wait, RetryDuration& total, const Sleeper& sleep) {
  if (wait > kLongestWait) return RetryWait::kGiveUp;
  // Raised before the total is checked, so advice of zero still costs 1 s each time and runs out
  // after 300 waits.
  const RetryDuration effective = std::max(wait, kShortestWait);
  // effective is at most 60 s here, so the subtraction stays positive. Landing exactly on the
  // limit is allowed: 250 s plus 50 s goes on, 251 s plus 50 s gives up.
  if (total > kLongestTotal - effective) return RetryWait::kGiveUp;
  // Added before the sleep, so a wait that is cut short counts in full.
  total += effective;
  return sleep(effective) ? RetryWait::kWaited : RetryWait::kCancelled;
}

std::string retry_exhausted_message(std::string_view provider, int status,
                                    std::optional<RetryDuration> advised,
                                    std::uint64_t total_secs) {
  const std::string label = provider_label(provider);
  if (status != 429) {
    return fmt::format("{} kept answering {} — it was still failing after {}s of retrying.", label,
                       status, total_secs);
  }
  if (!advised || *advised <= kLongestWait) {
    return fmt::format(
        "{} is rate limiting this key: still refusing after {}s of waiting and retrying. Give it "
        "a few minutes, or switch to another provider in Settings.",
        label, total_secs);
  }
  const auto d = std::chrono::duration_cast<seconds>(*advised).count();
  // 5000 s reads as 1h 23m and 90 s as 1m 30s; the remainder is dropped.
  const std::string length = d >= 3600 ? fmt::format("{}h {}m", d / 3600, (d % 3600) / 60)
                                       : fmt::format("{}m {}s", d / 60, d % 60);
  return fmt::format(
      "{}'s rate limit is spent: it asked to be left alone for {}, which is a daily allowance "
      "rather than a short burst. Wait it out, or switch to another provider in Settings.",
      label, length);
}

RetryDuration RetryLoop::Advise(const HttpHeaders& headers, std::string_view body) {
  // Overwritten even when nothing was found, so GiveUpText does not quote an older answer. The
  // default wait is returned but not stored.
  advised_ = retry_delay_from_response(headers, body);
  return advised_.value_or(kDefaultWait);
}

RetryWait RetryLoop::Wait(RetryDuration wait) {
  // waited_ goes in by reference, so the total limit spans all waits of this loop.
  return wait_before_retry(wait, waited_, [this](RetryDuration d) { return Sleep(d); });
}

bool RetryLoop::Backoff() {
  return retry_backoff(attempt_, [this](RetryDuration d) { return Sleep(d); });
}

std::string RetryLoop::GiveUpText(std::string_view provider, int status) const {
  // Rounds down, so 7.9 s is told as 7. waited_ starts at zero and only grows, which makes the
  // unsigned cast below lossless.
  const auto whole_secs = std::chrono::duration_cast<seconds>(waited_).count();
  return retry_exhausted_message(provider, status, advised_, static_cast<std::uint64_t>(whole_secs));
}

std::string provider_label(std::string_view id) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"openai", "OpenAI"}, {"gemini", "Gemini"},        {"groq", "Groq"},
      {"deepseek", "DeepSeek"}, {"ollama", "Ollama"},    {"together", "Together AI"},
      {"deepgram", "Deepgram"},
  };
  for (const auto& [key, label] : kLabels) {
    if (key == id) return std::string(label);
  }
  return std::string(id);
}

}  // namespace rb
