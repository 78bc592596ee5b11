/*
 * Stands in for a chat service in tests. The test queues replies and errors or sets a handler;
 * Complete and SendWithRetries both turn their arguments into a Recorded and pass it to Next,
 * which logs it and picks the answer. One mutex guards the queue, the log and the handler.
 */
#include "support/scripted_chat_client.h"

#include <utility>

namespace rb::testing {

void ScriptedChatClient::Reply(std::string content, bool cut_off) {
  ChatReply reply;
  reply.content = std::move(content);
  reply.cut_off = cut_off;
  Reply(std::move(reply));
}

void ScriptedChatClient::Reply(ChatReply reply) {
  std::lock_guard lock(mu_);
  queue_.emplace_back(std::move(reply));
}

void ScriptedChatClient::Error(std::string message, bool final, bool too_large) {
  std::lock_guard lock(mu_);
  queue_.emplace_back(ChatError{std::move(message), final, too_large, false});
}

void ScriptedChatClient::Fail(ChatError error) {
  std::lock_guard lock(mu_);
  queue_.emplace_back(std::move(error));
}

void ScriptedChatClient::Answer(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

// The request is logged before an answer is looked for, so one that finds the queue empty still
// counts in Requests.
ChatResult<ChatReply> ScriptedChatClient::Next(Recorded recorded, const CancelToken& stop) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(recorded);
    // Copied under the lock, so Answer may replace the handler while this call runs the old one.
    handler = handler_;
  }
  // Outside the lock: a handler may block until its call is stopped.
  if (handler) return handler(recorded, stop);
  // A second lock, taken apart from the logging: concurrent callers may take replies in another
  // order than their requests were logged. A test that pairs them needs a handler.
  std::lock_guard lock(mu_);
  if (queue_.empty()) return ChatFail("scripted chat client: nothing queued");
  std::variant<ChatReply, ChatError> next = std::move(queue_.front());
  queue_.pop_front();
  if (auto* error = std::get_if<ChatError>(&next)) return std::unexpected(std::move(*error));
  return std::get<ChatReply>(std::move(next));
}

ChatResult<ChatReply> ScriptedChatClient::Complete(const ChatRequest& request,
                                                   const CancelToken& stop) {
  // A call cancelled beforehand is neither logged nor given a queued reply, so the script stays in
  // step for the next call.
  if (stop.IsCancelled()) return ChatFail("cancelled");
  Recorded recorded;
  recorded.provider = request.provider;
  recorded.model = request.model;
  recorded.messages = request.messages;
  // Filled on both paths, so a test can check the JSON messages whichever method was called.
  recorded.message_values = ChatMessagesJson(request.messages);
  recorded.temperature = request.temperature;
  recorded.max_tokens = request.max_tokens;
  return Next(std::move(recorded), stop);
}

ChatResult<ChatReply> ScriptedChatClient::SendWithRetries(
    std::string_view address, std::string_view provider, std::string_view model,
    const std::optional<std::string>& key, const Json& messages, float temperature,
    std::uint32_t max_tokens, const CancelToken& stop) {
  if (stop.IsCancelled()) return ChatFail("cancelled");
  Recorded recorded;
  recorded.provider = std::string(provider);
  recorded.model = std::string(model);
  recorded.address = std::string(address);
  recorded.key = key;
  recorded.message_values = messages;
  recorded.temperature = temperature;
  recorded.max_tokens = max_tokens;
  return Next(std::move(recorded), stop);
}

std::vector<ScriptedChatClient::Recorded> ScriptedChatClient::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t ScriptedChatClient::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t ScriptedChatClient::Left() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace rb::testing
