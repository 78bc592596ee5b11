// The Internet Archive search: film clips of two public collections; one
// advanced search, then one metadata request per item (a pool job each) that
// chooses the item's MP4 file.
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

Result<std::vector<StockItem>> search_archive(const StockProviderContext& context,
                                              const StockSearchParams& params);

struct ArchiveFileChoice {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float duration = 0;
};

// The largest MP4 file of 1 byte to 200 MiB of an item's metadata answer, the
// last among equals; none when there is none.
std::optional<ArchiveFileChoice> archive_choose_file(const Json& metadata);

// The metadata request of one item and the choice above; none on any failure.
std::optional<ArchiveFileChoice> archive_pick_file(const StockProviderContext& context,
                                                   const std::string& identifier);

bool is_mp4_file(const Json& file);

// A "length": seconds, or "h:m:s" parts; 0 for what does not read.
float archive_length_seconds(const Json* value);

}  // namespace rb
