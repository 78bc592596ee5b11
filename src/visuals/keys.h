// Which stored setting holds an image provider's key or address, and its
// value. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/keychain.h"

namespace rb {

// The key setting of a provider id (exact): the six image services, then a
// stock source that has a key; none otherwise.
std::optional<std::string_view> provider_key_setting(std::string_view provider);

// The stored value, untrimmed. Failure: "unknown provider: {}", or the key
// store's sentence unchanged.
Result<std::string> provider_key_name(const std::shared_ptr<KeyStore>& keys,
                                      std::string_view provider);

}  // namespace rb
