// What the planners know of an API key's size: its tier ("paid" above 30,000
// tokens a minute, "free" at or below, "unknown" when nothing usable is
// known), read from the limits the chat client learned, and the limits probe,
// one minimal chat request whose answer headers teach the table a key's
// limits on demand.
//
// Thread-safe: stateless apart from the key-limit table, which guards itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "core/json.h"
#include "llm/key_limits.h"

namespace rb {

enum class KeyTier { kFree, kPaid, kUnknown };

// "free", "paid", "unknown".
std::string_view key_tier_text(KeyTier tier);

struct TierLimits {
  KeyTier tier = KeyTier::kUnknown;
  std::optional<KeyLimits> limits;
};

// The tier and limits of the key stored for `provider`, learned under `model`
// (or, fresh, under another model of the same provider and key). Never fails:
// a provider without a row, an unreadable key or nothing learned is unknown
// without limits; limits without a tokens-per-minute figure are unknown with
// their limits.
TierLimits director_tier(const AppContext& app, KeyLimitsTable& table, std::string_view provider,
                         std::string_view model);

// The model a provider is probed with; none for a provider that is never
// probed ("gemini", "ollama", any other).
std::optional<std::string_view> probe_model(std::string_view provider);

// One POST of {"model","messages":[ok],token field} to the provider's chat
// address with its stored key, 30 s, no user agent and no retry. The answer's
// limit headers are stored whatever its status; its body is never read.
// Failures: "unknown LLM provider: {}", the key store's sentence, "http client
// error: {}", "request to {} failed: {}" (display label; a key that cannot be
// sent in a header fails here before anything is sent), "{} refused this key
// ({})." for 401 and 403.
Result<void> probe_key_limits(const AppContext& app, KeyLimitsTable& table,
                              std::string_view provider, std::string_view model,
                              const CancelToken& stop);

// The answer of llm_key_plan: {"tier","tpm","rpd","checkedAt"}. `model` is the
// user's when it holds a character other than Unicode white space (used
// untrimmed), else the provider's probe model.
Result<Json> key_plan(const AppContext& app, KeyLimitsTable& table, std::string_view provider,
                      const std::optional<std::string>& model, bool probe_now,
                      const CancelToken& stop);

}  // namespace rb
