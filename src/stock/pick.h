// The stock pick: the item the user chose from a stock search, downloaded
// into the project's "visuals" folder as the visual of one scene. The body is
// streamed into a partial file beside the target under watch (a first answer
// within 30 s, no 30 s without data, 15 minutes in all, at least 64 KiB/s on
// average from the 45th second, at most 250 MiB) and lands through the one
// scene-file landing step only when complete, so neither a partial file nor a
// broken target outlives a failed or cancelled pick. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record_reader.h"

namespace rb {

struct StockPickRequest {
  std::string projectId;
  std::string sceneId;
  std::string source;
  std::string kind;
  std::string fullUrl;
  std::string attribution;
  std::optional<std::string> license;
  std::optional<std::string> sourceUrl;
  std::optional<std::string> jobTag;
  static const RecordSpec<StockPickRequest>& Spec();
};

// What a download may take. The program uses these values; tests shrink them.
struct StockDownloadLimits {
  std::uint64_t size_cap = 262'144'000;  // 250 MiB
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds head{30'000};
  std::chrono::milliseconds stall{30'000};
  std::uint64_t whole_secs = 900;
  std::uint64_t min_bytes_per_sec = 65'536;
  std::uint64_t speed_from_secs = 45;
  long max_redirects = 10;
};

// The extension a pick is stored with: the address up to its first '?',
// after its last '/', after its last '.', ASCII lower-cased; kept when its
// media kind is the one wanted ("video" for a kind of exactly "video", else
// "image"), else "mp4" or "jpg".
std::string stock_file_extension(std::string_view full_url, std::string_view kind);

// The checks after each written piece: the whole-transfer limit, then the
// average speed once `speed_from_secs` whole seconds have passed. Answers the
// failure sentence, or none.
std::optional<std::string> stock_download_pace(std::uint64_t received, std::uint64_t elapsed_secs,
                                               const StockDownloadLimits& limits);

// Downloads and lands the file; answers the MediaItem JSON. Stops at once on
// `cancel` ("cancelled"), leaving no partial file.
Result<Json> download_stock_file(AppContext& app, const StockPickRequest& request,
                                 const CancelToken& cancel, const StockDownloadLimits& limits);

// The command: the download raced against the request's job tag.
Result<Json> stock_pick(AppContext& app, const StockPickRequest& request,
                        const StockDownloadLimits& limits = {});

}  // namespace rb
