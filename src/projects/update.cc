/*
 * Serves the two update commands for the interface. A check posts the running version, install
 * kind and processor as JSON, then parses the reply and has UpdateInfo rebuild it under the
 * interface's own key names. The Read helpers turn missing or oddly typed members into false or
 * nothing, so one strange member doesn't spoil the answer. A failed request, an unparsable body or
 * a reply without a latest version ends as a one-sentence failure. The download command fails with
 * a fixed sentence.
 */
#include "projects/update.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/app_identity.h"
#include "core/install_kind.h"
#include "core/cancel_token.h"
#include "core/error.h"
#include "core/http.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"

namespace rb {
namespace {

#if defined(__x86_64__)
// Chosen at build time and sent within os_info, for example "linux x86_64"; a build for another
// processor stops at the #error.
constexpr std::string_view kProcessorName = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kProcessorName = "aarch64";
#else
#error "name this processor for the update request"
#endif

constexpr std::chrono::seconds kCheckTimeout{15};
// Appended to the base as it stands, so this leading slash is the only separator added between the
// two.
constexpr std::string_view kVersionPath = "/api/app/version";
constexpr std::string_view kUnreadableAnswer =
    "The update server gave an answer this version can't read.";
constexpr std::string_view kRateLimited =
    "The update server is limiting requests right now. Try again in a moment.";

// The server is lenient about types: flags and texts may come as strings,
// numbers or booleans, and anything unexpected counts as absent.
bool ReadFlag(const Json& answer, std::string_view key) {
  const auto it = answer.find(key);
  if (it == answer.end()) return false;
  const Json& value = *it;
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // An exact match: "True", "yes" or " 1" read as false.
      return text == "true" || text == "1";
    }
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      // Beyond the signed range the server can't have meant a flag.
      return value.get<std::uint64_t>() != 0 &&
             value.get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Floats land here too, so 1.0 is false although the whole number 1 is true.
    default:
      return false;
  }
}

std::optional<std::string> ReadText(const Json& answer, std::string_view key) {
  const auto it = answer.find(key);
  if (it == answer.end()) return std::nullopt;
  const Json& value = *it;
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::number_integer:
      return fmt::format("{}", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("{}", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return FormatF64(value.get<double>());
    // Booleans, null, arrays and objects give no text.
    default:
      return std::nullopt;
  }
}

// The text untrimmed, or none when it holds nothing but white space.
std::optional<std::string> ReadNonBlankText(const Json& answer, std::string_view key) {
  std::optional<std::string> text = ReadText(answer, key);
  if (text && TrimWhiteSpace(*text).empty()) return std::nullopt;
  return text;
}

// Absent text becomes an explicit null, so the interface finds the same keys whatever the server
// sent.
Json TextOrNull(std::optional<std::string> text) {
  return text ? Json(std::move(*text)) : Json(nullptr);
}

// A "supported" member that is present but unreadable as a flag, such as null, makes the update
// mandatory; leaving the member out doesn't.
Json UpdateInfo(const Json& answer) {
  Json info = Json::object();
  info["currentVersion"] = kVersion;
  info["latestVersion"] = TextOrNull(ReadText(answer, "latest_version"));
  info["available"] = ReadFlag(answer, "update_available");
  // Only a server that speaks of support can withdraw it; old servers don't.
  info["mandatory"] = answer.contains("supported") && !ReadFlag(answer, "supported");
  info["blockedReason"] = TextOrNull(ReadText(answer, "blocked_reason"));
  info["downloadUrl"] = TextOrNull(ReadNonBlankText(answer, "download_url"));
  info["releaseNotes"] = TextOrNull(ReadNonBlankText(answer, "release_notes"));
  info["fileSize"] = TextOrNull(ReadNonBlankText(answer, "file_size"));
  // Constant, whatever the server says, in step with update_download, which refuses.
  info["autoInstall"] = false;
  return info;
}

Result<Json> HandleUpdateCheck(CommandContext& context, const Args&) {
  const std::string base = context.app->bases.Base("update");
  Json request = Json::object();
  request["version"] = kVersion;
  request["platform"] = install_kind(context.app->environment.appimage);
  request["os_info"] = fmt::format("linux {}", kProcessorName);

  // No user agent and no retries: the server sees a plain request, and a
  // failed check is simply asked again by the interface.
  HttpClient client = TRY(HttpClient::Make(HttpClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCheckTimeout),
      .user_agent = {},
      .certificates = context.app->environment.certificates,
  }));
  // The token never cancels, so the client's timeout is what bounds this wait.
  HttpResult<HttpResponse> sent =
      client.Send(HttpRequest::PostJson(base + std::string(kVersionPath), request),
                  CancelToken::Never(), JsonAnswerCap("update server"));
  if (!sent) {
    // A refused answer keeps its own message; the wrapper below would wrongly say that the server
    // wasn't reached.
    if (AnswerRefused(sent.error())) return Fail(sent.error().message);
    return Fail(fmt::format("Couldn't reach the update server at {}: {}", base,
                            sent.error().message));
  }
  const HttpResponse& response = *sent;

  // Whatever the status, a readable answer is used as it stands.
  Result<Json> answer = ParseJson(response.body);
  // The status matters only once parsing has failed: a 500 carrying a usable object succeeds,
  // while a 429 with an HTML body gives the rate-limit sentence.
  if (!answer) {
    if (response.status == 429) return Fail(std::string(kRateLimited));
    return Fail(fmt::format("The update server answered {} and gave no usable answer.",
                            HttpStatusText(response.status)));
  }
  // The key's presence is enough: {"latest_version": null} passes and yields a null latestVersion,
  // while {} or an array fails here, even under status 429.
  if (!answer->is_object() || !answer->contains("latest_version")) {
    return Fail(std::string(kUnreadableAnswer));
  }
  return UpdateInfo(*answer);
}

Result<Json> HandleUpdateDownload(CommandContext&, const Args&) {
  return Fail(std::string(kUpdateDownloadRefusal));
}

}  // namespace

void BindUpdateCommands(CommandTable& table) {
  table.Bind("update_check", HandleUpdateCheck);
  table.Bind("update_download", HandleUpdateDownload);
}

}  // namespace rb
