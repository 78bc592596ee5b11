// The built-in catalogue of the six stock-media libraries: what each offers,
// its licence, the key it needs and whether a search asks it by default.
// Fixed at build time. Thread-safe: constant data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace rb {

// One stock-media library of the built-in catalogue.
struct StockSourceInfo {
  std::string_view id;
  std::string_view label;
  std::optional<std::string_view> key_name;  // key-store name of its API key
  std::string_view license;
  std::uint8_t rank;  // order key, lower first
  bool images;
  bool videos;
  bool attribution_required;
  bool searched_by_default;
};

// The six libraries in rank order; fixed at build time.
std::span<const StockSourceInfo> stock_source_catalogue();
// The row whose id equals `id` exactly (letter case included); none otherwise.
std::optional<StockSourceInfo> stock_source_by_id(std::string_view id);

}  // namespace rb
