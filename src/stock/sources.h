// The stock libraries that can be searched now for a kind of media: the
// catalogue rows that offer the kind and whose key, if they need one, is
// stored. Thread-safe; reads the key store on every call.
#pragma once

#include <string_view>
#include <vector>

#include <memory>

#include "core/json.h"
#include "core/keychain.h"
#include "core/stock_catalogue.h"

namespace rb {

// The usable catalogue rows for "video" (exactly) or, for any other kind,
// pictures, lowest rank first.
std::vector<StockSourceInfo> default_stock_sources(const std::shared_ptr<KeyStore>& keys,
                                                   std::string_view kind);

// A row can be searched when it needs no key or its key can be read.
bool stock_source_available(const std::shared_ptr<KeyStore>& keys, const StockSourceInfo& source);

// The stock_sources answer.
Json StockSourcesJson(const std::shared_ptr<KeyStore>& keys, std::string_view kind);

}  // namespace rb
