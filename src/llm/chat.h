// The language-model chat client's vocabulary: what a feature asks
// (ChatRequest), what comes back (ChatReply) or how it failed (ChatError, with
// the two marks the planners decide on), the chat provider table and the rules
// that shape a request body for a model family.
//
// Every writing tool and planner talks to a model through a ChatClient: the
// program's client (HttpChatClient, http_chat_client.h) speaks the
// chat-completions dialect to the cloud services and to a local Ollama server;
// tests hand in a scripted client. Thread-safe: a client may serve concurrent
// calls; the free functions are stateless.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "core/json.h"

namespace rb {

struct ChatMessage {
  std::string role;  // "system" or "user"
  std::string content;
};

struct ChatRequest {
  std::string provider;  // "openai", "groq", "gemini", "deepseek" or "ollama"
  std::string model;
  std::vector<ChatMessage> messages;
  float temperature = 0;
  std::uint32_t max_tokens = 0;  // before any reasoning allowance
};

struct ChatReply {
  std::string content;   // as received, not trimmed; may be empty
  bool cut_off = false;  // finish_reason exactly "length"
  std::uint32_t prompt_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::uint32_t completion_tokens = 0;
};

// What llm_chat answers: the reply without its token counts.
struct ChatText {
  std::string content;
  bool cut_off = false;
};

struct ChatError {
  std::string message;  // the sentence the user sees
  // No credit left, or the retries were given up: ends a whole command.
  bool final = false;
  // A 413 naming "rate_limit_exceeded": the request is over the key's
  // per-minute token budget and should be split.
  bool too_large = false;
  // The service could not be reached (sends kept failing, or no HTTP client):
  // further calls of the same run would only wait out the same failure.
  bool unreachable = false;
};

template <typename T>
using ChatResult = std::expected<T, ChatError>;

inline std::unexpected<ChatError> ChatFail(std::string message, bool final = false,
                                           bool too_large = false) {
  return std::unexpected(ChatError{std::move(message), final, too_large, false});
}

// One row of the chat provider table.
struct LlmProvider {
  std::string_view id;
  std::string_view path;      // below the service's base address
  std::string_view key_name;  // in the key store
};

// Exact, case-sensitive match on the four cloud ids; none for "ollama" and
// every other text.
std::optional<LlmProvider> find_llm_provider(std::string_view id);
// "OpenAI", "Gemini", "Groq", "DeepSeek"; any other id unchanged.
std::string llm_provider_label(std::string_view id);
// The model name, ASCII lower-cased, begins with "gpt-5", "gpt-6", "o1",
// "o3" or "o4".
bool uses_max_completion_tokens(std::string_view model);
// Contains "gpt-oss", "qwen3" or "deepseek-r1", or begins with "gemini" or
// "deepseek", or uses_max_completion_tokens.
bool is_reasoning_model(std::string_view model);
// The setting OLLAMA_URL without trailing '/', else http://127.0.0.1:11434.
std::string ollama_base_url(const AppContext& app);
// At most 300 bytes, cut back to a character boundary, then "…".
std::string error_body_snippet(std::string_view text);
// The ASCII digits right after the first "Limit ", when they fit 32 bits.
std::optional<std::uint32_t> token_limit_in_body(std::string_view body);

// The request body for `messages` (JSON message values, sent unchanged): model,
// response_format, messages, then the token and temperature keys and the
// reasoning effort the model family takes.
Json BuildChatBody(const Json& messages, std::string_view model, float temperature,
                   std::uint32_t max_tokens);
// {"role","content"} objects, in order.
Json ChatMessagesJson(const std::vector<ChatMessage>& messages);

// Where a provider's chat requests go and the key they carry.
struct ChatEndpoint {
  std::string address;
  std::string provider;
  std::optional<std::string> key;
};

// The provider's chat address and key: "ollama" at OLLAMA_URL with the
// optional OLLAMA_API_KEY, the four cloud rows at the context's base
// addresses with their stored key. Failures: "unknown LLM provider: {}", the
// key store's sentence.
Result<ChatEndpoint> resolve_chat_endpoint(const AppContext& app, std::string_view provider);

class ChatClient {
 public:
  virtual ~ChatClient() = default;

  // chat_complete: resolves the provider and its key and runs the exchange.
  // `stop` ends a transfer or a wait at once with "cancelled".
  virtual ChatResult<ChatReply> Complete(const ChatRequest& request, const CancelToken& stop) = 0;

  // send_chat_with_retries: one exchange with `messages` as given (the vision
  // finder sends picture content this way) at a resolved address and key.
  virtual ChatResult<ChatReply> SendWithRetries(std::string_view address, std::string_view provider,
                                                std::string_view model,
                                                const std::optional<std::string>& key,
                                                const Json& messages, float temperature,
                                                std::uint32_t max_tokens,
                                                const CancelToken& stop) = 0;
};

// llm_chat: Complete without the token counts.
ChatResult<ChatText> llm_chat(ChatClient& client, const ChatRequest& request,
                              const CancelToken& stop);

}  // namespace rb
