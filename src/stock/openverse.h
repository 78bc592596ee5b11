// The Openverse search: openly licensed pictures on "/v1/images/"; clips are
// not offered there, so a clip search answers no items without asking.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "stock/provider_request.h"

namespace rb {

Result<std::vector<StockItem>> search_openverse(const StockProviderContext& context,
                                                const StockSearchParams& params);

// "CC BY-SA 4.0 (url)", "CC0", "Public Domain Mark", "Unknown licence"...
std::string openverse_license_label(std::string_view license, std::string_view version,
                                    std::string_view url);

// The "name" texts of the tag objects that have one, in order.
std::vector<std::string> openverse_tag_names(const Json& tags);

// The attribution before its licence notice, trimmed.
std::string trim_openverse_attribution(std::string_view text);

}  // namespace rb
