// The Wikimedia Commons search: the action API first, the API gateway (a
// search, then one file request per result) when the first route fails. Each
// route tries up to three query texts until one gives hits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "stock/provider_request.h"

namespace rb {

Result<std::vector<StockItem>> search_wikimedia(const StockProviderContext& context,
                                                const StockSearchParams& params);

// The query texts in the order they are tried, each behind the file-type
// keyword: the whole trimmed query, the two longest keywords, the longest.
std::vector<std::string> wikimedia_queries(std::string_view query, std::string_view file_type);

// Runs of Unicode letters, digits and "-", lower-cased, without the listed
// stop and stock words and short words (all-digit ones stay).
std::vector<std::string> query_keywords(std::string_view query);

// The values of the action API's "pages" object: by member name bytes, then
// stably by "index" (pages without one last).
std::vector<const Json*> wikimedia_pages_by_index(const Json& pages);

// One metadata entry's "value" without markup, entities decoded, white space
// collapsed; "" when there is none.
std::string decode_html_entities(const Json& extmetadata, std::string_view key);

// "File:Sunset.over.sea.jpg" → "Sunset.over.sea".
std::string wikimedia_file_name(std::string_view title);

struct GatewayPageRef {
  std::string id;
  std::string title;
};
std::optional<GatewayPageRef> gateway_page_ref(const Json& result);

struct WikimediaFileInfo {
  std::string thumb_url;
  std::string full_url;
  std::string source_url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float duration = 0;
  bool is_video = false;
};
// The gateway's file request for one title; none on any failure.
std::optional<WikimediaFileInfo> wikimedia_file_info(const StockProviderContext& context,
                                                     std::string_view title);

// The gateway answer's "file_description_url", "https:"-completed when it
// starts with "//"; "" when absent.
std::string file_page_url(const Json& answer);

}  // namespace rb
