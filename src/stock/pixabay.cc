/*
 * Searches pictures or clips with one request and maps each hit through the mapper for its kind,
 * both of which share a common base of credit, licence and tags. A hit without a usable file
 * address is dropped, and the remaining hits are kept in order. A request fault fails the whole
 * search, whereas an answer without a "hits" array gives an empty list.
 */
#include "stock/pixabay.h"

#include <fmt/format.h>

#include "core/util.h"

namespace rb {
namespace {

constexpr std::string_view kPixabayLicense =
    "Pixabay Content License (free, attribution not required)";

StockItem CommonHit(const Json& hit, std::string_view kind) {
  StockItem item;
  // A missing id does not drop the hit; the item then carries an empty id.
  item.id = json_integer_id(hit, "id").value_or("");
  item.kind = std::string(kind);
  item.attribution = fmt::format("{} by {} on Pixabay", kind == "video" ? "Video" : "Image",
                                 json_text(hit, "user").value_or("Pixabay"));
  item.license = kPixabayLicense;
  item.source_url = json_text_or_empty(hit, "pageURL");
  item.tags = json_text_or_empty(hit, "tags");
  return item;
}

std::optional<StockItem> PictureHit(const Json& hit) {
  auto large = json_text(hit, "largeImageURL");
  // The large address is the one required field of a picture, so it is tested before anything is
  // built.
  if (!large) return std::nullopt;
  StockItem item = CommonHit(hit, "image");
  // Reads large for the fallback and so must come before the move below.
  item.thumb_url = json_text(hit, "webformatURL").value_or(*large);
  item.full_url = std::move(*large);
  item.width = json_count(hit, "imageWidth");
  item.height = json_count(hit, "imageHeight");
  return item;
}

std::optional<StockItem> PixabayVideoHit(const Json& hit) {
  const Json* videos = json_object(hit, "videos");
  if (videos == nullptr) return std::nullopt;
  // A "large" member decides, usable or not: no second try with "medium".
  const char* name = videos->contains("large") ? "large" : "medium";
  if (!videos->contains(name)) return std::nullopt;
  const Json* rendition = json_object(*videos, name);
  if (rendition == nullptr) return std::nullopt;
  auto url = json_text(*rendition, "url");
  if (!url) return std::nullopt;
  StockItem item = CommonHit(hit, "video");
  item.thumb_url = json_text_or_empty(*rendition, "thumbnail");
  item.full_url = std::move(*url);
  // Size comes from the rendition, so it describes the file at full_url; the duration belongs to
  // the hit as a whole.
  item.width = json_count(*rendition, "width");
  item.height = json_count(*rendition, "height");
  item.duration = json_number(hit, "duration");
  return item;
}

}  // namespace

Result<std::vector<StockItem>> search_pixabay(const StockProviderContext& context,
                                              const StockSearchParams& params) {
  const bool videos = params.kind == "video";
  ProviderRequest request;
  // The clip request carries no orientation, so the aspect ratio affects pictures only. For those,
  // every ratio other than exactly "16:9" asks for "vertical".
  if (videos) {
    request.url = fmt::format("{}?key={}&q={}&per_page={}&page={}",
                              context.bases.Url("pixabay", "/api/videos/"), params.key,
                              form_urlencode(params.query), params.per_page, params.page);
  } else {
    request.url = fmt::format(
        "{}?key={}&q={}&image_type=photo&orientation={}&per_page={}&page={}",
        context.bases.Url("pixabay", "/api/"), params.key, form_urlencode(params.query),
        params.aspect_ratio == "16:9" ? "horizontal" : "vertical", params.per_page, params.page);
  }
  // Needed for redaction: the address holds the key, and a transport fault quotes the address in
  // its text.
  request.key = params.key;
  auto answer = provider_get_json(context, request);
  if (!answer) return Fail(ProviderFaultText("pixabay", answer.error()));

  std::vector<StockItem> items;
  const Json* hits = json_array(*answer, "hits");
  if (hits == nullptr) return items;
  for (const Json& hit : *hits) {
    // Elements that are not objects are skipped here, so the mappers can count on having one.
    if (!hit.is_object()) continue;
    auto item = videos ? PixabayVideoHit(hit) : PictureHit(hit);
    if (item) items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace rb
