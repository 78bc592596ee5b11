// The NASA image library search: one search request, then one asset-list
// request per result (a pool job each) that picks the file to use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "stock/provider_request.h"

namespace rb {

Result<std::vector<StockItem>> search_nasa(const StockProviderContext& context,
                                           const StockSearchParams& params);

// The file of an asset list for "image" or "video": the first qualifying
// address of each rendition in order, else the first qualifying one.
std::optional<std::string> pick_nasa_asset(const std::vector<std::string>& addresses,
                                           std::string_view media_type);

// The asset list's chosen file address, made https and path-encoded; none on
// any failure. Only lists on the NASA hosts are fetched.
std::optional<std::string> nasa_asset_url(const StockProviderContext& context,
                                          const std::string& asset_list_url, bool wants_clips);

// Letters, digits, "-" and "." kept, other runs one "_", "_" and "." trimmed
// from both ends, "unknown" when empty, at most 120 characters.
std::string sanitize_nasa_id(std::string_view nasa_id);

}  // namespace rb
