/*
 * Reads the remembered rate limits of a provider's stored key as a tier and a JSON answer, and can
 * send one tiny chat request to learn them. key_plan picks a model, reads the table through
 * director_tier and, when told to probe, runs probe_key_limits and reads again. The probe returns
 * no limits itself: it writes them to the KeyLimitsTable, where director_tier finds them under the
 * same provider, model and key.
 */
#include "story/key_tier.h"

#include <chrono>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/http.h"
#include "core/keychain.h"
#include "core/text.h"
#include "llm/chat.h"

namespace rb {
namespace {

constexpr std::uint32_t kPaidAbove = 30000;
constexpr auto kProbeTimeout = std::chrono::seconds(30);

// Gives the same four fields in both cases, so a reader can index them without checking. Limits
// that lack a tokens-per-minute figure still show their rpd and checkedAt beside the tier
// "unknown".
Json LimitsAnswer(const TierLimits& known) {
  if (!known.limits) {
    return Json{{"tier", "unknown"}, {"tpm", nullptr}, {"rpd", nullptr}, {"checkedAt", nullptr}};
  }
  const KeyLimits& limits = *known.limits;
  auto number = [](const std::optional<std::uint32_t>& value) -> Json {
    return value ? Json(static_cast<std::uint64_t>(*value)) : Json(nullptr);
  };
  return Json{{"tier", key_tier_text(known.tier)},
              {"tpm", number(limits.tpm)},
              {"rpd", number(limits.rpd)},
              {"checkedAt", limits.checkedAt}};
}

}  // namespace

std::string_view key_tier_text(KeyTier tier) {
  switch (tier) {
    case KeyTier::kFree:
      return "free";
    case KeyTier::kPaid:
      return "paid";
    case KeyTier::kUnknown:
      // Leaves the switch for the shared return below, which also covers a value outside the
      // enumerators.
      break;
  }
  return "unknown";
}

TierLimits director_tier(const AppContext& app, KeyLimitsTable& table, std::string_view provider,
                         std::string_view model) {
  const std::optional<LlmProvider> row = find_llm_provider(provider);
  if (!row) return {};
  Result<std::string> key = keychain_read(app.keys, row->key_name);
  if (!key) return {};
  std::optional<KeyLimits> limits = table.Load(provider, model, *key, app.clock->UnixSecs());
  if (!limits) return {};
  TierLimits known;
  // Exactly 30000 is still free and 30001 is paid. Without a figure the tier keeps its default,
  // unknown. This must read limits before the move below empties it.
  if (limits->tpm) known.tier = *limits->tpm > kPaidAbove ? KeyTier::kPaid : KeyTier::kFree;
  known.limits = std::move(limits);
  return known;
}

// Also serves key_plan as the test of whether a provider may be probed at all, so adding a
// provider here turns its probing on.
std::optional<std::string_view> probe_model(std::string_view provider) {
  if (provider == "groq") return "openai/gpt-oss-120b";
  if (provider == "openai") return "gpt-6-luna";
  if (provider == "deepseek") return "deepseek-flash";
  return std::nullopt;
}

Result<void> probe_key_limits(const AppContext& app, KeyLimitsTable& table,
                              std::string_view provider, std::string_view model,
                              const CancelToken& stop) {
  const std::optional<LlmProvider> row = find_llm_provider(provider);
  if (!row) return Fail(fmt::format("unknown LLM provider: {}", provider));
  const std::string key = TRY(keychain_read(app.keys, row->key_name));
  const std::string label = llm_provider_label(provider);

  Json body = Json::object();
  body["model"] = std::string(model);
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", "ok"}}});
  if (uses_max_completion_tokens(model)) {
    body["max_completion_tokens"] = 16;
  } else {
    body["max_tokens"] = 1;
  }

  HttpClient client = TRY(HttpClient::Make(HttpClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout),
      .user_agent = std::string(),
      .certificates = app.environment.certificates}));
  HttpRequest request = HttpRequest::PostJson(app.bases.Url(row->id, row->path), body);
  request.headers.emplace_back("Authorization", "Bearer " + key);

  // Only the head matters; the transfer is stopped as soon as it is in.
  std::optional<HttpHead> head;
  const HttpReceiver receiver{
      .on_head =
          [&head](const HttpHead& in) {
            head = in;
            return false;
          },
      .on_chunk = [](std::string_view) { return false; },
  };
  HttpResult<HttpHead> sent = client.Stream(request, stop, JsonAnswerCap(label), receiver);
  // A captured head decides the outcome whatever Stream returned, because on_head itself breaks
  // off the transfer. The result of Stream counts only when on_head was not reached.
  if (!head) {
    if (sent) {
      head = *sent;
    } else if (sent.error().kind == HttpErrorKind::kCancelled) {
      return Fail("cancelled");
    } else {
      // The error text may quote the request, so the key is blanked out before the sentence goes
      // to the caller.
      return Fail(fmt::format("request to {} failed: {}", label,
                              RedactSecret(error_chain_text(sent.error()), key)));
    }
  }

  // Has to come before the status check, whose early return would otherwise drop the limits a
  // refusal carried.
  if (std::optional<KeyLimits> seen = read_rate_limit_headers(head->headers, app.clock->UnixSecs())) {
    table.Store(provider, model, key, *seen);
  }
  // Other statuses, 429 and 500 among them, still end in Ok; the caller sees what was learned
  // through the table.
  if (head->status == 401 || head->status == 403) {
    return Fail(fmt::format("{} refused this key ({}).", label, head->status));
  }
  return Ok();
}

Result<Json> key_plan(const AppContext& app, KeyLimitsTable& table, std::string_view provider,
                      const std::optional<std::string>& model, bool probe_now,
                      const CancelToken& stop) {
  std::string chosen;
  if (model && !TrimWhiteSpace(*model).empty()) {
    chosen = *model;
  } else if (std::optional<std::string_view> fixed = probe_model(provider)) {
    chosen = std::string(*fixed);
  } else {
    // No model to look up: answers unknown without touching the key store or the table.
    return LimitsAnswer({});
  }
  TierLimits known = director_tier(app, table, provider, chosen);
  // Tests the provider, not the chosen model: a user's own model is probed too, while for a
  // provider without a probe model the flag is ignored and the stored limits are returned.
  if (probe_now && probe_model(provider)) {
    TRY(probe_key_limits(app, table, provider, chosen, stop));
    // The first reading predates the probe, so the table is read again. A failed probe has already
    // returned its error by now.
    known = director_tier(app, table, provider, chosen);
  }
  return LimitsAnswer(known);
}

}  // namespace rb
