/*
 * Carries out the JSON request of a stock search and supplies the readers that pick fields out of
 * the answer. A request ends either in parsed JSON or in a fault that records the step it failed
 * at, which ProviderFaultText later turns into a sentence for the user. Each fault is built in one
 * place, where the request's key is redacted. The readers do not fail on an absent or wrongly
 * typed member: they answer none, null, zero or empty text.
 */
#include "stock/provider_request.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace rb {
namespace {

// A JSON integer of 0 or more (parsed ones are unsigned; built ones may be
// signed).
std::optional<std::uint64_t> WholeNumber(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // Tested first, so that values above the signed 64-bit range are read in full. Fractions,
  // negative numbers and numbers held as text give none.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// UTF-8 continuation bytes have 10 as their top two bits: 0x94 masks to 0x80 and matches, while
// the lead byte 0xE2 masks to 0xC0 and does not.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Json StockItemJson(const StockItem& item) {
  Json out = Json::object();
  out["id"] = item.id;
  out["kind"] = item.kind;
  out["source"] = item.source;
  out["thumbUrl"] = item.thumb_url;
  out["fullUrl"] = item.full_url;
  out["width"] = item.width;
  out["height"] = item.height;
  // JSON has no infinity or NaN, so such a duration is written as null.
  out["duration"] = std::isfinite(item.duration) ? JsonF32(item.duration) : Json(nullptr);
  out["attribution"] = item.attribution;
  out["license"] = item.license;
  out["sourceUrl"] = item.source_url;
  out["tags"] = item.tags;
  return out;
}

std::string HttpErrorOneLine(const HttpError& error, bool head_seen, std::string_view url) {
  std::string_view kind;
  switch (error.kind) {
    case HttpErrorKind::kInvalidRequest:
      kind = "builder error";
      break;
    case HttpErrorKind::kTooManyRedirects:
      kind = "error following redirect";
      break;
    default:
      // Only this default case depends on head_seen; the two kinds above read the same either way.
      kind = head_seen ? "request or response body error" : "error sending request";
      break;
  }
  return fmt::format("{} for url ({})", kind, url);
}

std::string HttpErrorChainText(const HttpError& error, bool head_seen, std::string_view url) {
  // Works on a copy: the one-line summary becomes the message, and the original message moves to
  // the front of the causes, so the chain runs from the general to the specific.
  HttpError chained = error;
  chained.message = HttpErrorOneLine(error, head_seen, url);
  chained.causes.insert(chained.causes.begin(), error.message);
  return error_chain_text(chained);
}

std::expected<Json, ProviderFault> provider_get_json(const StockProviderContext& context,
                                                     const ProviderRequest& request) {
  using Step = ProviderFault::Step;
  // All faults of this function go through here. Building one directly would skip the redaction of
  // the text and the chain, both of which can quote an address that holds the key.
  const auto fault = [&request](Step step, std::string text, int status = 0,
                                std::string chain = {}) {
    return std::unexpected(ProviderFault{step, RedactSecret(text, request.key), status,
                                         RedactSecret(chain, request.key)});
  };
  auto client = http_client(context.certificates, request.timeout_secs);
  if (!client) return fault(Step::kClient, client.error().message);

  HttpRequest get = HttpRequest::Get(request.url);
  get.headers = request.headers;
  // The source's own sentence tells a body past the cap (Step::kTooLarge).
  const ReceivedAnswer answer =
      ReceiveAnswer(*client, get, context.cancel, AnswerCap{"stock", request.body_cap});
  // Transport errors are sorted out first, because the body and status below count only for a
  // completed answer.
  if (answer.error) {
    const HttpError& error = *answer.error;
    if (error.kind == HttpErrorKind::kTooLarge) {
      // The cap is shown in whole units, rounded down: 8,388,608 bytes read as 8 MB.
      return fault(Step::kTooLarge,
                   fmt::format("the answer is larger than {} MB", request.body_cap / (1024 * 1024)));
    }
    if (error.kind == HttpErrorKind::kCancelled) return fault(Step::kCancelled, "cancelled");
    return fault(answer.head_seen ? Step::kRead : Step::kRequest,
                 HttpErrorOneLine(error, answer.head_seen, request.url), 0,
                 HttpErrorChainText(error, answer.head_seen, request.url));
  }
  const std::string text = LossyUtf8(answer.response.body);
  const int status = answer.response.status;
  // Outside 200 to 299 the body is not parsed but kept whole as the fault's text; the caller
  // decides how much of it to show.
  if (status < 200 || status > 299) return fault(Step::kStatus, text, status);
  auto parsed = ParseJson(text);
  if (!parsed) return fault(Step::kParse, parsed.error().message);
  return std::move(*parsed);
}

std::string ProviderFaultText(std::string_view source, const ProviderFault& fault,
                              std::size_t status_chars) {
  using Step = ProviderFault::Step;
  switch (fault.step) {
    case Step::kClient:
    case Step::kCancelled:
      // No source name is put in front, so a cancelled search reads exactly "cancelled".
      return fault.text;
    case Step::kRequest:
      return fmt::format("{} request failed: {}", source, fault.text);
    case Step::kRead:
    case Step::kTooLarge:
      return fmt::format("{} read failed: {}", source, fault.text);
    case Step::kStatus:
      // Only this text is cut, as it is a response body of any length. A 401 from "pexels" starts
      // with "pexels 401: ".
      return fmt::format("{} {}: {}", source, fault.status, std::string(FirstCodePoints(fault.text, status_chars)));
    case Step::kParse:
      return fmt::format("{} parse failed: {}", source, fault.text);
  }
  return fault.text;
}

std::optional<std::string> json_text(const Json& object, std::string_view name) {
  const Json* value = JsonMember(object, name);
  // Numbers are not converted to text; a member of another type counts as absent.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string json_text_or_empty(const Json& object, std::string_view name) {
  return json_text(object, name).value_or("");
}

std::uint32_t json_count(const Json& object, std::string_view name) {
  return static_cast<std::uint32_t>(json_whole_number(object, name).value_or(0));
}

std::optional<std::uint64_t> json_whole_number(const Json& object, std::string_view name) {
  return WholeNumber(JsonMember(object, name));
}

float json_number(const Json& object, std::string_view name) {
  const Json* value = JsonMember(object, name);
  if (value == nullptr || !value->is_number()) return 0;
  const double wide = value->get<double>();
  constexpr double kMax = std::numeric_limits<float>::max();
  // Past the float range a plain cast is undefined; the nearest float there is
  // an infinity, which the answer writes as null.
  if (wide > kMax) return std::numeric_limits<float>::infinity();
  if (wide < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(wide);
}

std::optional<std::string> json_integer_id(const Json& object, std::string_view name) {
  auto number = json_whole_number(object, name);
  // Turns the number 42 into "42"; an id that is already text gives none, so callers that require
  // an id drop the entry.
  if (!number) return std::nullopt;
  return std::to_string(*number);
}

const Json* json_object(const Json& object, std::string_view name) {
  const Json* value = JsonMember(object, name);
  // The pointer refers into the given JSON, so it must not be used after that JSON is gone.
  return value != nullptr && value->is_object() ? value : nullptr;
}

const Json* json_array(const Json& object, std::string_view name) {
  const Json* value = JsonMember(object, name);
  return value != nullptr && value->is_array() ? value : nullptr;
}

std::string cut_tags(std::string_view text) {
  constexpr std::size_t kMaxBytes = 500;
  // Beyond 500 bytes, text[500] exists and is the first byte cut off. If a three-byte character
  // starts at byte 499, byte 500 is a continuation byte, so the end moves back to 499 and the
  // whole character is dropped.
  if (text.size() > kMaxBytes) {
    std::size_t end = kMaxBytes;
    // A cut inside a character moves back to where that character begins.
    while (end > 0 && IsContinuationByte(text[end])) --end;
    text = text.substr(0, end);
  }
  // Trimmed after the cut, since the cut itself can leave a blank at the end.
  return std::string(TrimWhiteSpace(text));
}

}  // namespace rb
