// The attempt scheme of every writing tool and planner: up to three chat
// calls, the first at one temperature and the others at a lower one, each
// reply read by the caller's reader. A failure marked final, or any failure on
// the third attempt, ends the attempts with its message; each caller says
// whether a too-large failure, an unreachable service or a cut-off reply ends
// them too. Anything else unusable is dropped silently and the next attempt is
// made. When three replies are unusable the answer is none, which each caller
// turns into its own result.
// Thread-safe: nothing shared.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel_token.h"
#include "core/json.h"
#include "llm/chat.h"
#include "llm/reply.h"

namespace rb {

inline constexpr int kWritingAttempts = 3;

// What every attempt sends: system then user message.
struct WritingCall {
  std::string provider;
  std::string model;
  std::string system;
  std::string user;
  float first_temperature = 0;
  float later_temperature = 0;
  std::uint32_t max_tokens = 0;
};

// The request of attempt `attempt` (1 to 3).
ChatRequest WritingRequest(const WritingCall& call, int attempt);

// The calls and token usage of a run, summed over every reply received.
// Counts saturate rather than wrap.
struct ChatTally {
  std::uint32_t calls = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::uint32_t completion_tokens = 0;

  void AddCall();
  void AddUsage(const ChatReply& reply);
  void Add(const ChatTally& other);
  // {"promptTokens","cachedTokens","completionTokens"}.
  Json UsageJson() const;
};

// How a caller wants the attempts to end. A failure marked final always ends
// them, as does any failure on the last attempt.
struct AttemptRules {
  // A too-large failure is returned at once (the caller splits its work).
  bool stop_on_too_large = false;
  // An unreachable service is returned at once: the next attempt would only
  // wait out the same failure.
  bool stop_on_unreachable = false;
  // A reply cut off at the token limit ends the attempts with a too-large
  // failure instead of being tried again.
  bool stop_on_cut_off = false;
};

// The sentence of a cut-off reply ended by stop_on_cut_off (marked too large).
inline constexpr std::string_view kCutOffMessage = "the reply was cut off at its token limit";

// Up to three chat calls of `call`, one per attempt; every reply's usage and
// every call go to `tally` when given. `read` takes a reply's text and
// answers none when it is unusable, which makes the next attempt. Answers the
// value read, the failure that ended the attempts, or none after three
// unusable replies.
template <typename T>
std::expected<std::optional<T>, ChatError> RunChatAttempts(
    ChatClient& client, const WritingCall& call, const AttemptRules& rules, ChatTally* tally,
    const std::function<std::optional<T>(std::string_view)>& read,
    const CancelToken& stop = CancelToken::Never()) {
  for (int attempt = 1; attempt <= kWritingAttempts; ++attempt) {
    if (tally) tally->AddCall();
    ChatResult<ChatReply> reply = client.Complete(WritingRequest(call, attempt), stop);
    if (!reply) {
      const ChatError& error = reply.error();
      if (error.final || (rules.stop_on_too_large && error.too_large) ||
          (rules.stop_on_unreachable && error.unreachable) || attempt == kWritingAttempts) {
        return std::unexpected(std::move(reply).error());
      }
      continue;
    }
    if (tally) tally->AddUsage(*reply);
    if (reply->cut_off) {
      if (rules.stop_on_cut_off) {
        return std::unexpected(ChatError{std::string(kCutOffMessage), false, true, false});
      }
      continue;
    }
    if (std::optional<T> value = read(reply->content)) return value;
  }
  return std::optional<T>();
}

// The writing tools' form: the reply is cleaned (extract_json_object) and
// parsed; a reply that doesn't read as JSON never reaches `read`, which
// answers none for a value without the expected shape.
template <typename T>
std::expected<std::optional<T>, ChatError> RunWritingAttempts(
    ChatClient& client, const WritingCall& call,
    const std::function<std::optional<T>(const Json&)>& read,
    const CancelToken& stop = CancelToken::Never()) {
  const std::function<std::optional<T>(std::string_view)> read_text =
      [&read](std::string_view text) -> std::optional<T> {
    Result<Json> value = ParseJson(extract_json_object(text));
    if (!value) return std::nullopt;
    return read(*value);
  };
  return RunChatAttempts<T>(client, call, AttemptRules{}, nullptr, read_text, stop);
}

}  // namespace rb
