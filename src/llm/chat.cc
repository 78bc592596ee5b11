/*
 * Shapes chat request bodies by model family, looks up provider rows and reads details out of
 * error bodies. The model's name alone decides the token key, whether a temperature is sent, the
 * extra token allowance and the reasoning effort, so a new family is added in the two name tests
 * and, for its effort, in BuildChatBody. ChatMessagesJson produces the array that BuildChatBody
 * takes as its messages.
 */
#include "llm/chat.h"

#include <array>
#include <charconv>
#include <cmath>

#include "core/keychain.h"
#include "core/text.h"

namespace rb {
namespace {

constexpr std::array<LlmProvider, 4> kProviders = {{
    {"openai", "/v1/chat/completions", "OPENAI_API_KEY"},
    {"groq", "/openai/v1/chat/completions", "GROQ_API_KEY"},
    {"gemini", "/v1beta/openai/chat/completions", "GEMINI_API_KEY"},
    {"deepseek", "/chat/completions", "DEEPSEEK_API_KEY"},
}};

}  // namespace

// The returned copy holds views of string literals, so it stays valid for the whole run.
std::optional<LlmProvider> find_llm_provider(std::string_view id) {
  for (const LlmProvider& row : kProviders) {
    if (row.id == id) return row;
  }
  return std::nullopt;
}

std::string llm_provider_label(std::string_view id) {
  if (id == "openai") return "OpenAI";
  if (id == "gemini") return "Gemini";
  if (id == "groq") return "Groq";
  if (id == "deepseek") return "DeepSeek";
  return std::string(id);
}

bool uses_max_completion_tokens(std::string_view model) {
  const std::string lower = AsciiLower(model);
  for (std::string_view prefix : {"gpt-5", "gpt-6", "o1", "o3", "o4"}) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

bool is_reasoning_model(std::string_view model) {
  const std::string lower = AsciiLower(model);
  // Searched anywhere in the name, so a prefixed name such as "openai/gpt-oss-20b" matches too.
  for (std::string_view part : {"gpt-oss", "qwen3", "deepseek-r1"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return lower.starts_with("gemini") || lower.starts_with("deepseek") ||
         uses_max_completion_tokens(model);
}

// Trailing slashes go so that a path beginning with '/' can be appended without doubling it.
std::string ollama_base_url(const AppContext& app) {
  std::optional<std::string> url = setting_value(app, "OLLAMA_URL");
  if (!url) return "http://127.0.0.1:11434";
  while (url->ends_with('/')) url->pop_back();
  return *url;
}

std::string error_body_snippet(std::string_view text) {
  constexpr std::size_t kLimit = 300;
  if (text.size() <= kLimit) return std::string(text);
  // The cut moves back while the byte after it is a UTF-8 continuation byte. If a character fills
  // bytes 299 to 301, the cut moves from 300 to 299 and the whole character is left out.
  std::size_t end = kLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

std::optional<std::uint32_t> token_limit_in_body(std::string_view body) {
  const std::size_t at = body.find("Limit ");
  if (at == std::string_view::npos) return std::nullopt;
  // Skips the six bytes of "Limit ". "Limit 6000, Used 10" gives 6000; when no digit follows this
  // first match, later ones are not tried.
  std::string_view rest = body.substr(at + 6);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, value);
  // A number above 4294967295 makes from_chars report an error, so it gives none rather than a
  // wrapped value.
  if (ec != std::errc() || end != rest.data() + digits) return std::nullopt;
  return value;
}

Json BuildChatBody(const Json& messages, std::string_view model, float temperature,
                   std::uint32_t max_tokens) {
  const bool reasoning = is_reasoning_model(model);
  // Added in 64 bits so that a limit near the 32-bit maximum can't wrap. A limit of 500 becomes
  // 1524 for a reasoning model.
  const std::uint64_t allowance = static_cast<std::uint64_t>(max_tokens) + (reasoning ? 1024 : 0);
  Json body = Json::object();
  body["model"] = std::string(model);
  body["response_format"] = Json{{"type", "json_object"}};
  body["messages"] = messages;
  // Models on this branch are sent no temperature, so the caller's value has no effect on them.
  if (uses_max_completion_tokens(model)) {
    body["max_completion_tokens"] = allowance;
  } else {
    // The 32-bit value widened, so 0.7 goes out as 0.699999988079071.
    body["temperature"] =
        std::isfinite(temperature) ? Json(static_cast<double>(temperature)) : Json(nullptr);
    body["max_tokens"] = allowance;
  }
  if (reasoning) {
    const std::string lower = AsciiLower(model);
    // Families given "none" still keep the 1024 extra tokens; the other reasoning models, such as
    // the gemini and gpt-oss ones, get "low".
    const bool none = lower.find("qwen3") != std::string::npos || lower.starts_with("deepseek");
    body["reasoning_effort"] = none ? "none" : "low";
  }
  return body;
}

Json ChatMessagesJson(const std::vector<ChatMessage>& messages) {
  Json out = Json::array();
  for (const ChatMessage& message : messages) {
    out.push_back(Json{{"role", message.role}, {"content", message.content}});
  }
  return out;
}

ChatResult<ChatText> llm_chat(ChatClient& client, const ChatRequest& request,
                              const CancelToken& stop) {
  ChatResult<ChatReply> reply = client.Complete(request, stop);
  // The error is passed on whole, so its final, too_large and unreachable marks still reach the
  // caller.
  if (!reply) return std::unexpected(std::move(reply).error());
  return ChatText{std::move(reply->content), reply->cut_off};
}

}  // namespace rb
