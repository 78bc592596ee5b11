/*
 * Keeps a constant table of stock-media libraries and hands it out whole as a span or one row at a
 * time by id.
 */
#include "core/stock_catalogue.h"

namespace rb {

namespace {
// The rows stand in ascending rank (10, 12, 18, 20, 25, 35) because the span is handed out without
// sorting, so a new row must go in at its rank. A nullopt in third place marks a library that
// needs no key.
constexpr StockSourceInfo kStockSources[] = {
    {"pexels", "Pexels", "PEXELS_API_KEY", "Pexels License (free, attribution not required)", 10,
     true, true, false, true},
    {"pixabay", "Pixabay", "PIXABAY_API_KEY",
     "Pixabay Content License (free, attribution not required)", 12, true, true, false, true},
    {"openverse", "Openverse", std::nullopt,
     "Creative Commons, per item \u2014 the credit line says which", 18, true, false, true, true},
    {"wikimedia", "Wikimedia Commons", std::nullopt, "Varies per file \u2014 see the item page", 20,
     true, true, true, true},
    {"nasa", "NASA", std::nullopt,
     "NASA media guidelines (public domain, third-party material excepted)", 25, true, true, false,
     true},
    {"archive", "Internet Archive", std::nullopt,
     "Public domain / Creative Commons \u2014 see the item page", 35, false, true, false, false},
};
}  // namespace

std::span<const StockSourceInfo> stock_source_catalogue() { return kStockSources; }

std::optional<StockSourceInfo> stock_source_by_id(std::string_view id) {
  for (const StockSourceInfo& source : kStockSources) {
    if (source.id == id) return source;
  }
  return std::nullopt;
}

}  // namespace rb
