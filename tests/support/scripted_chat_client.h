// A chat client for tests of the writing tools and planners: it answers from a
// queue of scripted replies and failures, in order, and records every request
// it was handed (Complete and SendWithRetries alike). With nothing left in
// the queue it fails with "scripted chat client: nothing queued". A handler,
// when set, answers every request instead of the queue (as a function of the
// request, so concurrent callers get their own answers). Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/chat.h"

namespace rb::testing {

class ScriptedChatClient : public ChatClient {
 public:
  // One request as it reached the client.
  struct Recorded {
    std::string provider;
    std::string model;
    std::string address;                // SendWithRetries only
    std::optional<std::string> key;     // SendWithRetries only
    std::vector<ChatMessage> messages;  // Complete only
    Json message_values;                // as sent: the JSON message values
    float temperature = 0;
    std::uint32_t max_tokens = 0;
  };

  // A reply with this content; cut off when `cut_off`.
  void Reply(std::string content, bool cut_off = false);
  void Reply(ChatReply reply);
  void Error(std::string message, bool final = false, bool too_large = false);
  void Fail(ChatError error);

  using Handler = std::function<ChatResult<ChatReply>(const Recorded&, const CancelToken&)>;
  void Answer(Handler handler);

  ChatResult<ChatReply> Complete(const ChatRequest& request, const CancelToken& stop) override;
  ChatResult<ChatReply> SendWithRetries(std::string_view address, std::string_view provider,
                                        std::string_view model,
                                        const std::optional<std::string>& key, const Json& messages,
                                        float temperature, std::uint32_t max_tokens,
                                        const CancelToken& stop) override;

  std::vector<Recorded> Requests() const;
  std::size_t RequestCount() const;
  std::size_t Left() const;

 private:
  ChatResult<ChatReply> Next(Recorded recorded, const CancelToken& stop);

  mutable std::mutex mu_;
  std::deque<std::variant<ChatReply, ChatError>> queue_;
  std::vector<Recorded> requests_;
  Handler handler_;
};

}  // namespace rb::testing
