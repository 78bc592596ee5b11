/*
 * Builds the request for each attempt and keeps saturating counts of calls and tokens.
 * RunChatAttempts counts a call before sending it but adds usage only once a reply has arrived, so
 * calls can exceed the replies whose tokens were summed. Add folds one finished tally into
 * another.
 */
#include "llm/attempts.h"

#include <cstdint>

namespace rb {

ChatRequest WritingRequest(const WritingCall& call, int attempt) {
  ChatRequest request;
  request.provider = call.provider;
  request.model = call.model;
  request.messages = {{"system", call.system}, {"user", call.user}};
  // Attempts count from 1; any other number takes the later temperature.
  request.temperature = attempt == 1 ? call.first_temperature : call.later_temperature;
  request.max_tokens = call.max_tokens;
  return request;
}

namespace {

// The builtin reports the wrap, so 4294967295 plus 1 stays at 4294967295.
std::uint32_t SaturatingAdd(std::uint32_t a, std::uint32_t b) {
  std::uint32_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT32_MAX : out;
}

}  // namespace

void ChatTally::AddCall() { calls = SaturatingAdd(calls, 1); }

void ChatTally::AddUsage(const ChatReply& reply) {
  prompt_tokens = SaturatingAdd(prompt_tokens, reply.prompt_tokens);
  cached_tokens = SaturatingAdd(cached_tokens, reply.cached_tokens);
  completion_tokens = SaturatingAdd(completion_tokens, reply.completion_tokens);
}

void ChatTally::Add(const ChatTally& other) {
  calls = SaturatingAdd(calls, other.calls);
  prompt_tokens = SaturatingAdd(prompt_tokens, other.prompt_tokens);
  cached_tokens = SaturatingAdd(cached_tokens, other.cached_tokens);
  completion_tokens = SaturatingAdd(completion_tokens, other.completion_tokens);
}

Json ChatTally::UsageJson() const {
  return Json{{"promptTokens", prompt_tokens},
              {"cachedTokens", cached_tokens},
              {"completionTokens", completion_tokens}};
}

}  // namespace rb
