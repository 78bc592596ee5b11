/*
 * Filters the stock catalogue down to the rows that offer a kind and can be used with the stored
 * keys, orders them by rank and renders them as JSON.
 */
#include "stock/sources.h"

#include <algorithm>

#include "core/keychain.h"

namespace rb {

bool stock_source_available(const std::shared_ptr<KeyStore>& keys, const StockSourceInfo& source) {
  return !source.key_name || keychain_read(keys, *source.key_name).has_value();
}

std::vector<StockSourceInfo> default_stock_sources(const std::shared_ptr<KeyStore>& keys,
                                                   std::string_view kind) {
  const bool videos = kind == "video";
  std::vector<StockSourceInfo> rows;
  for (const StockSourceInfo& source : stock_source_catalogue()) {
    // The kind is tested first, so no key is read for a row that is out anyway.
    if (!(videos ? source.videos : source.images)) continue;
    if (!stock_source_available(keys, source)) continue;
    rows.push_back(source);
  }
  // Stable, so rows of equal rank keep their catalogue order.
  std::ranges::stable_sort(rows, {}, &StockSourceInfo::rank);
  return rows;
}

Json StockSourcesJson(const std::shared_ptr<KeyStore>& keys, std::string_view kind) {
  Json out = Json::array();
  for (const StockSourceInfo& source : default_stock_sources(keys, kind)) {
    Json row = Json::object();
    row["id"] = source.id;
    row["label"] = source.label;
    // True tells that the row uses a key; rows whose key is missing were already left out.
    row["needsKey"] = source.key_name.has_value();
    row["attributionRequired"] = source.attribution_required;
    row["license"] = source.license;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace rb
