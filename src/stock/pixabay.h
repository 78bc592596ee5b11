// The Pixabay search: pictures on "/api/", clips on "/api/videos/", the key
// in the query exactly as stored (so every failure text is redacted of it).
#pragma once

#include <vector>

#include "core/error.h"
#include "stock/provider_request.h"

namespace rb {

Result<std::vector<StockItem>> search_pixabay(const StockProviderContext& context,
                                              const StockSearchParams& params);

}  // namespace rb
