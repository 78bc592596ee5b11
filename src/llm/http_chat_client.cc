/*
 * Sends chat-completion requests over HTTP and turns what comes back into a ChatReply or an error
 * sentence with marks that tell the caller how to go on. Complete resolves a provider name to an
 * address and key, then hands over to SendWithRetries, whose loop looks at transfer errors,
 * rate-limit headers, the too-large answer, success and refusals in that order. Each pass ends in
 * a return or in another attempt after RetryLoop has waited. Calls share the key limits table,
 * while the retry state, HTTP client and body belong to one call.
 */
#include "llm/http_chat_client.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/clock.h"
#include "core/http.h"
#include "core/keychain.h"
#include "core/log.h"
#include "core/record_reader.h"
#include "core/retry.h"
#include "core/text.h"
#include "core/util.h"

namespace rb {
namespace {

constexpr std::string_view kLogTarget = "reelbinder_lib::providers";
constexpr std::chrono::seconds kRequestTimeout{90};
// Recorded after a too-large answer when neither its body nor a stored record gives a limit, or
// when the number given is above kLargestBelievedTpm.
constexpr std::uint32_t kDefaultTpm = 8000;
// A larger number is replaced by kDefaultTpm, not capped to this one: 250000 is recorded as 8000,
// while 30000 is kept.
constexpr std::uint32_t kLargestBelievedTpm = 30000;

// The answer records, read tolerantly: other keys are ignored and an optional
// field that is null counts as missing.
struct ApiPromptDetails {
  std::optional<std::uint32_t> cached_tokens;
  static const RecordSpec<ApiPromptDetails>& Spec() {
    // A function-local static is built once, on first use; C++ makes concurrent first callers wait
    // until it is ready.
    static const RecordSpec<ApiPromptDetails> spec(
        "ApiPromptDetails", {Defaulted("cached_tokens", &ApiPromptDetails::cached_tokens)});
    return spec;
  }
};

struct ApiUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<ApiPromptDetails> prompt_tokens_details;
  static const RecordSpec<ApiUsage>& Spec() {
    static const RecordSpec<ApiUsage> spec(
        "ApiUsage", {
                        Defaulted("prompt_tokens", &ApiUsage::prompt_tokens),
                        Defaulted("completion_tokens", &ApiUsage::completion_tokens),
                        Defaulted("prompt_tokens_details", &ApiUsage::prompt_tokens_details),
                    });
    return spec;
  }
};

struct ApiMessage {
  // Optional so that a null or absent content still reads; SendWithRetries then reports "returned
  // no content" instead of an unexpected response.
  std::optional<std::string> content;
  static const RecordSpec<ApiMessage>& Spec() {
    static const RecordSpec<ApiMessage> spec("ApiMessage",
                                             {Defaulted("content", &ApiMessage::content)});
    return spec;
  }
};

struct ApiChoice {
  ApiMessage message;
  std::optional<std::string> finish_reason;
  static const RecordSpec<ApiChoice>& Spec() {
    static const RecordSpec<ApiChoice> spec(
        "ApiChoice", {
                         Required("message", &ApiChoice::message),
                         Defaulted("finish_reason", &ApiChoice::finish_reason),
                     });
    return spec;
  }
};

// The choices key must be there, but its list may be empty: a missing key fails the read, an empty
// list is caught later by the no-content check.
struct ApiResponse {
  std::vector<ApiChoice> choices;
  std::optional<ApiUsage> usage;
  static const RecordSpec<ApiResponse>& Spec() {
    static const RecordSpec<ApiResponse> spec("ApiResponse",
                                              {
                                                  Required("choices", &ApiResponse::choices),
                                                  Defaulted("usage", &ApiResponse::usage),
                                              });
    return spec;
  }
};

// Text that isn't JSON and JSON of another shape both come back as an error, and the caller puts
// either into the same "unexpected response" sentence.
Result<ApiResponse> ReadApiResponse(std::string_view body) {
  const Json value = TRY(ParseJson(body));
  return Read<ApiResponse>(value);
}

// Logged, and copied to stderr when tracing is on.
void WriteLine(const AppContext& app, const std::string& line) {
  Log(LogLevel::kInfo, kLogTarget, line);
  if (app.environment.trace) std::fprintf(stderr, "%s\n", line.c_str());
}

// These are searched for in a lower-cased body, so a phrase added here must be lower case or it
// can never match.
constexpr std::string_view kNoCreditPhrases[] = {
    "insufficient_quota", "credit_balance_exhausted",    "no credits remaining",
    "billing_hard_limit", "exceeded your current quota", "insufficient balance",
    "run out of balance",
};

bool NamesNoCredit(std::string_view body) {
  const std::string lower = AsciiLower(body);
  for (std::string_view phrase : kNoCreditPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Joins the words with single spaces so that a refusal body fits on one log line. A space goes in
// only once there is text before it, so the result never starts with one.
std::string CollapseWhiteSpace(std::string_view text) {
  std::string out;
  for (std::string_view word : split_words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// One call's running state: the start, and the attempts and time waited.
struct CallState {
  // Provider and model are views into the caller's arguments, so this state must not outlive the
  // call it describes.
  std::string_view provider;
  std::string_view model;
  std::chrono::steady_clock::time_point start;
  // Held by reference so that each log line shows the attempt number and waited time as they stand
  // at that moment, not as they were when the call began.
  const RetryLoop& retry;
};

// `reply` is null for an answer that gave no usable reply, and the token part is then left out.
// The first time runs from the start of the whole call, not of this attempt, so on a second try it
// covers the first try and the wait between them.
void LogAttempt(const AppContext& app, const CallState& call, int status,
                const ChatReply* reply) {
  Clock& clock = *app.clock;
  const float since = std::chrono::duration<float>(clock.SteadyNow() - call.start).count();
  const float waited = std::chrono::duration<float>(call.retry.waited()).count();
  std::string tokens;
  if (reply) {
    tokens = fmt::format(", {} in / {} out tokens", reply->prompt_tokens, reply->completion_tokens);
  }
  WriteLine(app, fmt::format("llm {} {}: {:.1f} s, try {}, status {}, waited {:.1f} s{}", call.provider,
                             call.model, since, call.retry.attempt(), status, waited, tokens));
}

// A give-up on reaching the service at all.
std::unexpected<ChatError> Unreachable(std::string message) {
  // Sets only the last mark, which no ChatFail call in SendWithRetries passes; the final and
  // too-large marks stay false.
  return std::unexpected(ChatError{std::move(message), false, false, true});
}

}  // namespace

Result<ChatEndpoint> resolve_chat_endpoint(const AppContext& app, std::string_view provider) {
  // Ollama is settled before the provider lookup because its address and key come from settings.
  // For the other providers the key comes from the key store, and a failure to read it ends the
  // call before anything is sent.
  if (provider == "ollama") {
    return ChatEndpoint{ollama_base_url(app) + "/v1/chat/completions", "ollama",
                        setting_value(app, "OLLAMA_API_KEY")};
  }
  const std::optional<LlmProvider> row = find_llm_provider(provider);
  if (!row) return Fail(fmt::format("unknown LLM provider: {}", provider));
  std::string key = TRY(keychain_read(app.keys, row->key_name));
  return ChatEndpoint{app.bases.Url(row->id, row->path), std::string(row->id), std::move(key)};
}

// The context and the table are both kept by reference and must outlive the client.
HttpChatClient::HttpChatClient(const AppContext& app, KeyLimitsTable* limits)
    : app_(app), limits_(limits ? *limits : ProgramKeyLimits(app)) {}

ChatResult<ChatReply> HttpChatClient::Complete(const ChatRequest& request,
                                               const CancelToken& stop) {
  Result<ChatEndpoint> endpoint = resolve_chat_endpoint(app_, request.provider);
  if (!endpoint) return ChatFail(endpoint.error().message);
  return SendWithRetries(endpoint->address, endpoint->provider, request.model, endpoint->key,
                         ChatMessagesJson(request.messages), request.temperature,
                         request.max_tokens, stop);
}

ChatResult<ChatReply> HttpChatClient::SendWithRetries(
    std::string_view address, std::string_view provider, std::string_view model,
    const std::optional<std::string>& key, const Json& messages, float temperature,
    std::uint32_t max_tokens, const CancelToken& stop) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(address);
  request.body = WriteJsonCompact(BuildChatBody(messages, model, temperature, max_tokens));
  request.headers.emplace_back("Content-Type", "application/json");
  // Without a key the header is left out altogether rather than sent with an empty token.
  if (key) request.headers.emplace_back("Authorization", "Bearer " + *key);

  Result<HttpClient> made =
      HttpClient::Make(HttpClientOptions{.timeout = kRequestTimeout,
                                         .user_agent = std::string(),
                                         .certificates = app_.environment.certificates});
  // Without a client nothing can be sent, so this counts as unreachable and isn't retried.
  if (!made) return Unreachable(made.error().message);
  HttpClient& client = *made;

  Clock& clock = *app_.clock;
  // Whatever a service echoes of the key is blanked before it is quoted.
  const auto redact = [&key](std::string_view text) {
    return key ? RedactSecret(text, *key) : std::string(text);
  };

  RetryLoop retry(clock, stop);
  const CallState call{provider, model, clock.SteadyNow(), retry};
  for (;;) {
    retry.NextAttempt();
    const ReceivedAnswer answered = ReceiveAnswer(client, request, stop, JsonAnswerCap(provider));
    if (answered.error) {
      const HttpError& error = *answered.error;
      // Tested before the other transfer errors so that a stop asked for by the caller is not
      // reported as a failed read or sent again.
      if (error.kind == HttpErrorKind::kCancelled) return ChatFail("cancelled");
      if (AnswerRefused(error)) return ChatFail(error.message);
      const std::string told = redact(error_chain_text(error));
      // The service had begun to answer, so a transfer that breaks off here ends the call. Only
      // sends that got no answer head go on to the retry below.
      if (answered.head_seen) return ChatFail(fmt::format("failed to read response: {}", told));
      // A request that can't be built fails the same way however often it is
      // sent.
      const RetryWait waited = error.kind == HttpErrorKind::kInvalidRequest
                                   ? RetryWait::kGiveUp
                                   : retry.AfterFailedSend();
      if (waited == RetryWait::kWaited) continue;
      if (waited == RetryWait::kCancelled) return ChatFail("cancelled");
      return Unreachable(fmt::format("request to {} failed: {}", provider, told));
    }

    const HttpResponse& head = answered.response;
    const int status = head.status;
    // Made valid UTF-8 once, so that the JSON parser, the log lines and the quoted sentences below
    // can all work on the same text.
    const std::string body = LossyUtf8(head.body);
    if (key) {
      // Done before the status is looked at, so refusals update the limits too. An answer without
      // either limit header leaves the stored record as it was.
      if (std::optional<KeyLimits> seen = read_rate_limit_headers(head.headers, clock.UnixSecs())) {
        limits_.Store(provider, model, *key, *seen);
      }
    }

    // Both the status and the phrase are needed; a 413 for another reason falls through to the
    // general refusal handling.
    if (status == 413 && body.find("rate_limit_exceeded") != std::string::npos) {
      const std::optional<std::uint32_t> named = token_limit_in_body(body);
      if (key) {
        const std::uint64_t now = clock.UnixSecs();
        // Loaded after this answer's own headers were stored, so the record may already carry
        // them.
        const std::optional<KeyLimits> loaded = limits_.Load(provider, model, *key, now);
        // The number named in the body comes first, then the stored one, then the default. A body
        // naming 6000 gives 6000; one naming nothing, with 12000 on record, gives 12000; one
        // naming 200000 is cut to 8000 by the next line.
        std::uint32_t tpm = named ? *named : (loaded && loaded->tpm ? *loaded->tpm : kDefaultTpm);
        if (tpm > kLargestBelievedTpm) tpm = kDefaultTpm;
        KeyLimits record;
        // Store replaces an entry whole, so the new record starts from the loaded one to keep the
        // request limit and the remaining counts.
        if (loaded) record = *loaded;
        record.tpm = tpm;
        record.checkedAt = now;
        limits_.Store(provider, model, *key, record);
      }
      // Quotes only a number the service itself named, never the fallback that may have gone into
      // the table.
      const std::string shown = named ? fmt::format(" ({} tokens)", *named) : std::string();
      // Not retried here, as the same body would be too large again. The too-large mark leaves it
      // to the caller to split the request.
      return ChatFail(fmt::format("This request is larger than your {} plan allows per "
                                  "minute{}. It will be sent in smaller pieces.",
                                  llm_provider_label(provider), shown),
                      false, true);
    }

    if (status >= 200 && status <= 299) {
      Result<ApiResponse> answer = ReadApiResponse(body);
      if (!answer) {
        return ChatFail(
            fmt::format("unexpected {} response: {}", provider, redact(answer.error().message)));
      }
      // Content is dereferenced below without another test, so both an empty list and an absent
      // content must be ruled out here. An empty string still counts as content.
      if (answer->choices.empty() || !answer->choices.front().message.content) {
        return ChatFail(fmt::format("{} returned no content", provider));
      }
      ApiChoice& first = answer->choices.front();
      ChatReply reply;
      reply.content = std::move(*first.message.content);
      // "length" is the dialect's word for an answer stopped by the token limit. A missing
      // finish_reason compares unequal and so counts as complete.
      reply.cut_off = first.finish_reason == "length";
      if (answer->usage) {
        // A count the service leaves out of its usage becomes 0 rather than an error, since the
        // text itself is still good.
        reply.prompt_tokens = answer->usage->prompt_tokens.value_or(0);
        reply.completion_tokens = answer->usage->completion_tokens.value_or(0);
        if (answer->usage->prompt_tokens_details) {
          reply.cached_tokens = answer->usage->prompt_tokens_details->cached_tokens.value_or(0);
        }
      }
      LogAttempt(app_, call, status, &reply);
      return reply;
    }

    LogAttempt(app_, call, status, nullptr);
    const std::string shown = redact(body);
    WriteLine(app_, fmt::format("llm {} {}: refused: {}", provider, model,
                          error_body_snippet(CollapseWhiteSpace(shown))));
    // Tested before RetryableStatus because a no-credit answer may carry a status that would
    // otherwise be waited on, and waiting brings no credit. The final mark tells the caller not to
    // expect a later try to work.
    if (NamesNoCredit(body)) {
      return ChatFail(fmt::format("{} says this key has no credit left. Add credit to the "
                                  "account, or switch to another provider in Settings.",
                                  provider_label(provider)),
                      true);
    }
    if (RetryableStatus(status)) {
      // The answer's headers and body go along so that the wait can follow what the service asked
      // for.
      const RetryWait waited = retry.AfterRefusal(head.headers, body);
      if (waited == RetryWait::kWaited) continue;
      if (waited == RetryWait::kCancelled) return ChatFail("cancelled");
      // Giving up on a retryable status is marked final, unlike the plain refusal below, which was
      // not retried and carries no marks.
      return ChatFail(retry.GiveUpText(provider, status), true);
    }
    return ChatFail(fmt::format("{} returned {}: {}", provider, status, error_body_snippet(shown)));
  }
}

}  // namespace rb
