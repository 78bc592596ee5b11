// The voice record every voice command answers, and the cache of the voice
// lists of paid services: one small file per provider in the data root, tied
// to the API key the list was fetched with, so the picker opens without a
// request. Thread-safe: no state in memory; concurrent writers of one file
// replace it whole, the last one winning.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record_reader.h"
#include "core/settings.h"

namespace rb {

// One voice in a picker.
struct VoiceInfo {
  std::string shortName;  // the voice id synthesis is given
  std::string gender;     // as the source words it, or empty
  std::string locale;     // language or group shown beside it
  std::string friendly;   // the display name

  bool operator==(const VoiceInfo&) const = default;
  static const RecordSpec<VoiceInfo>& Spec();
};

// {"shortName","gender","locale","friendly"} in that order.
Json VoiceInfoJson(const VoiceInfo& voice);
// The compact JSON text of VoiceInfoJson.
std::string voice_info_to_json(const VoiceInfo& voice);
// A JSON array of VoiceInfoJson, in list order.
Json VoicesJson(const std::vector<VoiceInfo>& voices);

// SipHash-1-3 under an all-zero key over the API key's bytes and one 0xFF
// byte, as 16 lower-case hex digits. The key is hashed as stored, untrimmed.
std::string voice_cache_key(std::string_view api_key);
// The data root's cache/voices-{provider, file_name_component}.json; creates
// nothing.
std::filesystem::path voice_cache_path(const Folders& folders, std::string_view provider);
// The cached list of `provider` written under `cache_key`; none when the file
// is missing, unreadable, not UTF-8, malformed, of another key or empty.
std::optional<std::vector<VoiceInfo>> read_voice_cache(const Folders& folders,
                                                        std::string_view provider,
                                                        std::string_view cache_key);
// Replaces the cache file whole (a unique sibling, then a rename); every
// failure is ignored.
void write_voice_cache(const Folders& folders, std::string_view provider, std::string_view cache_key,
                       const std::vector<VoiceInfo>& voices);
// `fresh`, then the cached voices whose shortName no fresh voice has, in
// cached order.
std::vector<VoiceInfo> merge_voice_lists(std::vector<VoiceInfo> fresh,
                                         const std::optional<std::vector<VoiceInfo>>& cached);

}  // namespace rb
