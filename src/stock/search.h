// The stock search: every chosen library asked at once, each as a pool job of
// its own, all awaited under one deadline, their lists merged in turns.
//
// A source job owns its parameters, its cancel token and the slot its answer
// lands in, so it may outlive the command: a job that misses the deadline is
// cancelled and left to stop on its own; its answer is never read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record_reader.h"
#include "stock/provider_request.h"

namespace rb {

// The deadline of a whole search, counted from the start of its last source.
inline constexpr std::uint64_t kStockSearchDeadlineSecs = 15;

struct StockSearchRequest {
  std::vector<std::string> sources;
  std::string kind;
  std::string query;
  std::string aspectRatio;
  std::optional<std::uint32_t> page;
  std::optional<std::string> jobTag;
  static const RecordSpec<StockSearchRequest>& Spec();
};

// The search of one source by its catalogue id.
// Failure: the source's own sentence, or "unknown stock source: {}".
Result<std::vector<StockItem>> search_stock_provider(const StockProviderContext& context,
                                                     std::string_view source_id,
                                                     const StockSearchParams& params);

// The fan-out. `cancel` stops the waiting at once ("cancelled") and every
// source job with it. The deadline runs on the context's monotonic clock.
Result<std::vector<StockItem>> search_stock_sources(const AppContext& app,
                                                    const StockSearchRequest& request,
                                                    std::chrono::nanoseconds deadline,
                                                    const CancelToken& cancel);

// The stock_search command body: the tag race around the fan-out under the
// context's deadline.
Result<Json> stock_search(const AppContext& app, const StockSearchRequest& request);

}  // namespace rb
