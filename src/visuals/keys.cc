/*
 * Maps a provider id to the name of its stored setting, from a fixed table first and the stock
 * catalogue second, then reads that setting.
 */
#include "visuals/keys.h"

#include <fmt/format.h>

#include "core/stock_catalogue.h"

namespace rb {

std::optional<std::string_view> provider_key_setting(std::string_view provider) {
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"ai33", "AI33_API_KEY"},         {"runware", "RUNWARE_API_KEY"},
      {"reelbinder", "REELBINDER_IMAGE_URL"}, {"modal", "MODAL_ENDPOINT_URL"},
      {"together", "TOGETHER_API_KEY"}, {"replicate", "REPLICATE_API_TOKEN"},
  };
  for (const auto& [id, key] : kKeys) {
    if (id == provider) return key;
  }
  // A stock source without a key name gives none too, so provider_key_name reports it as an
  // unknown provider, like an unlisted id.
  if (auto source = stock_source_by_id(provider)) return source->key_name;
  return std::nullopt;
}

Result<std::string> provider_key_name(const std::shared_ptr<KeyStore>& keys,
                                      std::string_view provider) {
  const auto setting = provider_key_setting(provider);
  if (!setting) return Fail(fmt::format("unknown provider: {}", provider));
  return keychain_read(keys, *setting);
}

}  // namespace rb
