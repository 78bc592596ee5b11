/*
 * Runs photo and video searches through one request: the kind picks the path, the array to read
 * from the answer and the mapper applied to each element. A mapper answers nothing for an element
 * it cannot use, which drops that element without failing the rest. Videos list several files, so
 * one is chosen before the item is filled. A request fault fails the search, while an answer
 * without the expected array gives an empty list.
 */
#include "stock/pexels.h"

#include <fmt/format.h>

#include "core/util.h"

namespace rb {
namespace {

constexpr std::string_view kPexelsLicense = "Pexels License (free, attribution not required)";

std::optional<StockItem> PhotoHit(const Json& photo) {
  auto id = json_integer_id(photo, "id");
  const Json* src = json_object(photo, "src");
  // A whole-number id and the "large2x" address are required; the other fields have fallbacks.
  if (!id || src == nullptr) return std::nullopt;
  auto large = json_text(*src, "large2x");
  if (!large) return std::nullopt;
  StockItem hit;
  hit.id = std::move(*id);
  hit.kind = "image";
  // Copies large as the fallback, so it has to run before large is moved from.
  hit.thumb_url = json_text(*src, "medium").value_or(*large);
  hit.full_url = std::move(*large);
  hit.width = json_count(photo, "width");
  hit.height = json_count(photo, "height");
  hit.attribution =
      fmt::format("Photo by {} on Pexels", json_text(photo, "photographer").value_or("Pexels"));
  hit.license = kPexelsLicense;
  hit.source_url = json_text_or_empty(photo, "url");
  hit.tags = json_text_or_empty(photo, "alt");
  return hit;
}

std::optional<StockItem> PexelsVideoHit(const Json& video) {
  const Json* files = json_array(video, "video_files");
  // The chosen file points into the video's own JSON and is not a copy.
  const Json* file = files ? best_pexels_video_file(*files) : nullptr;
  if (file == nullptr) return std::nullopt;
  auto link = json_text(*file, "link");
  auto id = json_integer_id(video, "id");
  if (!link || !id) return std::nullopt;
  StockItem hit;
  hit.id = std::move(*id);
  hit.kind = "video";
  hit.thumb_url = json_text_or_empty(video, "image");
  hit.full_url = std::move(*link);
  // The size is that of the video entry, not of the chosen file, so the two can differ.
  hit.width = json_count(video, "width");
  hit.height = json_count(video, "height");
  hit.duration = json_number(video, "duration");
  // Without a user name the credit reads "Video by Pexels on Pexels".
  std::optional<std::string> name;
  if (const Json* user = json_object(video, "user")) name = json_text(*user, "name");
  hit.attribution = fmt::format("Video by {} on Pexels", name.value_or("Pexels"));
  hit.license = kPexelsLicense;
  hit.source_url = json_text_or_empty(video, "url");
  return hit;
}

}  // namespace

const Json* best_pexels_video_file(const Json& files) {
  const Json* best = nullptr;
  std::uint64_t best_rank = 0;
  for (const Json& file : files) {
    if (!file.is_object() || json_text(file, "file_type") != "video/mp4") continue;
    // Widths 1280, 1920 and 3840 rank as 1280, 1920 and 1920. As the test below accepts equal
    // ranks, the 3840 file wins when it is listed last. A missing width ranks 0, so such a file is
    // taken only if nothing wider follows or precedes it.
    const std::uint64_t rank = std::min<std::uint64_t>(json_whole_number(file, "width").value_or(0), 1920);
    if (best == nullptr || rank >= best_rank) {
      best = &file;
      best_rank = rank;
    }
  }
  return best;
}

Result<std::vector<StockItem>> search_pexels(const StockProviderContext& context,
                                             const StockSearchParams& params) {
  const bool videos = params.kind == "video";
  ProviderRequest request;
  request.url = fmt::format(
      "{}?query={}&per_page={}&page={}&orientation={}",
      context.bases.Url("pexels", videos ? "/videos/search" : "/v1/search"),
      form_urlencode(params.query), params.per_page, params.page,
      params.aspect_ratio == "16:9" ? "landscape" : "portrait");
  request.headers.emplace_back("Authorization", params.key);
  // The header sends the key; this copy is what provider_get_json strips from fault texts.
  request.key = params.key;
  auto answer = provider_get_json(context, request);
  if (!answer) return Fail(ProviderFaultText("pexels", answer.error()));

  std::vector<StockItem> hits;
  const Json* results = json_array(*answer, videos ? "videos" : "photos");
  if (results == nullptr) return hits;
  for (const Json& result : *results) {
    if (!result.is_object()) continue;
    auto hit = videos ? PexelsVideoHit(result) : PhotoHit(result);
    if (hit) hits.push_back(std::move(*hit));
  }
  return hits;
}

}  // namespace rb
