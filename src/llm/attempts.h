// The writing tools' attempt scheme: up to three chat calls, the first at one
// temperature and the others at a lower one, each reply cleaned and read by
// the tool's reader. A failure marked final, or any failure on the third
// attempt, ends the tool with its message; a reply cut off at the token limit,
// not JSON, or not of the expected shape is dropped silently and the next
// attempt is made. When three replies are unusable the answer is none, which
// each tool turns into its own empty result.
// Thread-safe: nothing shared.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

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

// Reads the cleaned reply (extract_json_object, then the JSON reader); a reply
// that doesn't read as JSON never reaches `read`. `read` answers none for a
// value without the expected shape.
template <typename T>
std::expected<std::optional<T>, ChatError> RunWritingAttempts(
    ChatClient& client, const WritingCall& call,
    const std::function<std::optional<T>(const Json&)>& read,
    const CancelToken& stop = CancelToken::Never()) {
  for (int attempt = 1; attempt <= kWritingAttempts; ++attempt) {
    ChatResult<ChatText> reply = llm_chat(client, WritingRequest(call, attempt), stop);
    if (!reply) {
      if (reply.error().final || attempt == kWritingAttempts) {
        return std::unexpected(std::move(reply).error());
      }
      continue;
    }
    if (reply->cut_off) continue;
    Result<Json> value = ParseJson(extract_json_object(reply->content));
    if (!value) continue;
    if (std::optional<T> read_value = read(*value)) return read_value;
  }
  return std::optional<T>();
}

}  // namespace rb
