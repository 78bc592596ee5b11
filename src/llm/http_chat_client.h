// The program's chat client: the OpenAI-compatible chat-completions dialect
// spoken to OpenAI, Groq, Gemini and DeepSeek at the services context's base
// addresses, and to a local Ollama server at the user's OLLAMA_URL.
//
// One call builds its own HTTP client (90 s for the whole exchange, no user
// agent) and its body once, sends it, learns the key's limits from every
// answer, and retries refused or failed sends under the shared retry policy
// (waits on the context's clock, so tests never sleep). A call holds no lock
// while it waits. Attempt and refusal lines go to the log under
// "reelbinder_lib::providers", and to standard error too while
// REELBINDER_TRACE is exactly "1". A key never reaches a line or a sentence:
// bodies are redacted before they are quoted.
//
// Thread-safe: any number of calls may run at once.
#pragma once

#include "core/command.h"
#include "llm/chat.h"
#include "llm/key_limits.h"

namespace rb {

class HttpChatClient : public ChatClient {
 public:
  // `limits` is the table answers feed; the process's table when null.
  explicit HttpChatClient(const AppContext& app, KeyLimitsTable* limits = nullptr);

  // Failures (marks false unless named): "unknown LLM provider: {}"; the key
  // store's sentence; and those of SendWithRetries.
  ChatResult<ChatReply> Complete(const ChatRequest& request, const CancelToken& stop) override;

  // Failures: "http client error: {}"; "request to {} failed: {}" once the
  // send kept failing past the wait budget, or at once for a request that
  // cannot be sent; the answer cap's sentence for an answer past 16 MiB;
  // "failed to read response: {}"; the too-large sentence
  // (too_large); the no-credit sentence and the retry give-up (final);
  // "{} returned {}: {}"; "unexpected {} response: {}"; "{} returned no
  // content"; "cancelled" when `stop` ends a transfer or a wait.
  ChatResult<ChatReply> SendWithRetries(std::string_view address, std::string_view provider,
                                        std::string_view model,
                                        const std::optional<std::string>& key, const Json& messages,
                                        float temperature, std::uint32_t max_tokens,
                                        const CancelToken& stop) override;

 private:
  const AppContext& app_;
  KeyLimitsTable& limits_;
};

}  // namespace rb
