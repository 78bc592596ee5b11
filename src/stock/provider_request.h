// What every stock library's search shares: the hit record, the parameters a
// search is handed, the one GET-and-parse step with its failure texts, the
// field readers all sources use on their JSON answers and the tags cut.
//
// Answers are held whole, so every request carries a cap: a search answer
// stops at 16 MiB, a per-result follow-up at 8 MiB. Failure texts may carry
// the request address and a quoted body; both pass through the source's key
// redaction first (Pixabay's key rides in the query, and services like to
// echo a refused key).
//
// Thread-safe: everything here is stateless; each request makes its own client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "core/service_bases.h"

namespace rb {

inline constexpr std::uint64_t kStockAnswerCap = 16ull << 20;     // a search answer
inline constexpr std::uint64_t kStockFollowUpCap = 8ull << 20;    // one result's follow-up
inline constexpr std::uint64_t kStockClientTimeoutSecs = 30;

// One found item. `source` stays empty until the fan-out fills it in.
struct StockItem {
  std::string id;
  std::string kind;  // "image" or "video"
  std::string source;
  std::string thumb_url;
  std::string full_url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float duration = 0;  // seconds; 0 for pictures and unknown lengths
  std::string attribution;
  std::string license;
  std::string source_url;
  std::string tags;
};

// The twelve keys in their fixed order; a non-finite duration is null.
Json StockItemJson(const StockItem& item);

// What the fan-out hands one source's search.
struct StockSearchParams {
  std::string key;  // the stored key of a keyed source, else empty
  std::string query;
  std::string kind;
  std::string aspect_ratio;
  std::uint32_t per_page = 12;
  std::uint32_t page = 1;
};

// What a source's search works with: the service addresses (a copy: a search
// may outlive the command that started it) and its cancel token, which the
// deadline and a cancelled tag trip.
struct StockProviderContext {
  ServiceBases bases;
  CancelToken cancel;
  CertificateLocations certificates;  // the services context's
};

// One GET of a source.
struct ProviderRequest {
  std::string url;
  HttpHeaders headers;
  std::string key;  // redacted from every failure text; empty redacts nothing
  std::uint64_t body_cap = kStockAnswerCap;
  std::uint64_t timeout_secs = kStockClientTimeoutSecs;
};

// Why a request gave no JSON, in the parts the source words its text from.
struct ProviderFault {
  enum class Step { kClient, kRequest, kRead, kTooLarge, kStatus, kParse, kCancelled };
  Step step = Step::kRequest;
  // client/request/read/parse: the one-line text; too large: "the answer is
  // larger than {} MB" with the cap; status: the body, lossy.
  std::string text;
  int status = 0;
  // request/read: the one-line text followed by the client's own message and
  // detail, for sources that tell the whole chain.
  std::string chain;
};

// Sends the GET under the context's cancel token and parses the answer,
// whatever its status is read whole first. Texts are redacted of
// `request.key`.
std::expected<Json, ProviderFault> provider_get_json(const StockProviderContext& context,
                                                     const ProviderRequest& request);

// The usual wording of a fault: "{source} request failed: {}", "{source} read
// failed: {}", "{source} {status}: {first status_chars characters}",
// "{source} parse failed: {}", the size sentence, the client's text or
// "cancelled".
std::string ProviderFaultText(std::string_view source, const ProviderFault& fault,
                              std::size_t status_chars = 200);

// The HTTP client's one-line text of a failed transfer: its kind, then " for
// url (" the address ")". `head_seen` tells a failure while the body was read
// from one before any answer came.
std::string HttpErrorOneLine(const HttpError& error, bool head_seen, std::string_view url);
// The one-line text, then the client's own message and its causes, each
// told once.
std::string HttpErrorChainText(const HttpError& error, bool head_seen, std::string_view url);

// --- Field readers -----------------------------------------------------------

// A member that is a JSON string; none for anything else.
std::optional<std::string> json_text(const Json& object, std::string_view name);
// A JSON string member, or the empty text.
std::string json_text_or_empty(const Json& object, std::string_view name);
// A JSON integer of 0 or more, its low 32 bits; 0 for anything else (1920.0
// included).
std::uint32_t json_count(const Json& object, std::string_view name);
// A JSON integer of 0 or more; none for anything else.
std::optional<std::uint64_t> json_whole_number(const Json& object, std::string_view name);
// Any JSON number narrowed to a float (past the float range: infinity); 0
// for anything else.
float json_number(const Json& object, std::string_view name);
// A JSON integer of 0 or more in decimal; none for anything else.
std::optional<std::string> json_integer_id(const Json& object, std::string_view name);
// A member that is an object (array); null when it is anything else.
const Json* json_object(const Json& object, std::string_view name);
const Json* json_array(const Json& object, std::string_view name);

// At most the first 500 bytes, back to a character boundary, trimmed of white
// space at both ends.
std::string cut_tags(std::string_view text);

}  // namespace rb
