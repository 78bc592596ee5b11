// The Pexels search: photos on "/v1/search", videos on "/videos/search", the
// key as the Authorization header exactly as stored.
#pragma once

#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "stock/provider_request.h"

namespace rb {

Result<std::vector<StockItem>> search_pexels(const StockProviderContext& context,
                                             const StockSearchParams& params);

// The "video/mp4" file of a video's "video_files" to download: the widest up
// to 1920 (wider counts as 1920), the last of equals; null when there is none.
const Json* best_pexels_video_file(const Json& files);

}  // namespace rb
