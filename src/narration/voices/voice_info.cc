/*
 * Turns voice records into JSON and back, and keeps each provider's list in a small disk cache.
 * write_voice_cache puts the VoicesJson array beside the key its caller passes; read_voice_cache
 * parses that file through the VoiceCache and VoiceInfo specs and answers only when the same key
 * comes back. Callers therefore pass both functions one value, which voice_cache_key can make from
 * the API key. To the caller, a failed read looks the same as no cache.
 */
#include "narration/voices/voice_info.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "core/files.h"
#include "core/settings.h"
#include "core/text.h"
#include "projects/project_store.h"

namespace rb {
namespace {

// The cache file as it is read back. write_voice_cache spells the same two names by hand, so a
// renamed field must change in both places.
struct VoiceCache {
  std::string key;
  std::vector<VoiceInfo> voices;
  static const RecordSpec<VoiceCache>& Spec() {
    static const RecordSpec<VoiceCache> spec("VoiceCache", {
                                                               Required("key", &VoiceCache::key),
                                                               Required("voices", &VoiceCache::voices),
                                                           });
    return spec;
  }
};

// Lets every early return in SipHash13 release the OpenSSL handle without a call of its own.
struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// SipHash-1-3 with a zero key and an 8-byte output, as the 64-bit number the
// little-endian output bytes make.
std::uint64_t SipHash13(std::string_view bytes) {
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  if (!mac) return 0;
  std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context(EVP_MAC_CTX_new(mac.get()));
  if (!context) return 0;
  // These three override OpenSSL's defaults of 2 and 4 rounds and a 16-byte output. The params
  // array keeps pointers to them, so they must stay alive until EVP_MAC_init has read it.
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  std::size_t size = 8;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  const std::array<unsigned char, 16> zero_key{};
  std::array<unsigned char, 8> out{};
  std::size_t written = 0;
  if (EVP_MAC_init(context.get(), zero_key.data(), zero_key.size(), params) != 1 ||
      EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      EVP_MAC_final(context.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
    return 0;
  }
  std::uint64_t value = 0;
  // Goes from the last byte to the first, so out[0] ends in the lowest 8 bits: output 02 01
  // followed by six zero bytes gives 0x0102, which is 258.
  for (std::size_t i = out.size(); i-- > 0;) value = (value << 8) | out[i];
  return value;
}

}  // namespace

// These names must match the ones VoiceInfoJson writes, or a cached list can't be read back.
const RecordSpec<VoiceInfo>& VoiceInfo::Spec() {
  static const RecordSpec<VoiceInfo> spec("VoiceInfo", {
                                                           Required("shortName", &VoiceInfo::shortName),
                                                           Required("gender", &VoiceInfo::gender),
                                                           Required("locale", &VoiceInfo::locale),
                                                           Required("friendly", &VoiceInfo::friendly),
                                                       });
  return spec;
}

Json VoiceInfoJson(const VoiceInfo& voice) {
  Json out = Json::object();
  out["shortName"] = voice.shortName;
  out["gender"] = voice.gender;
  out["locale"] = voice.locale;
  out["friendly"] = voice.friendly;
  return out;
}

std::string voice_info_to_json(const VoiceInfo& voice) { return WriteJsonCompact(VoiceInfoJson(voice)); }

Json VoicesJson(const std::vector<VoiceInfo>& voices) {
  Json out = Json::array();
  for (const VoiceInfo& voice : voices) out.push_back(VoiceInfoJson(voice));
  return out;
}

std::string voice_cache_key(std::string_view api_key) {
  std::string bytes(api_key);
  // Part of the key's format: dropping or changing this byte changes the keys, and caches already
  // written stop matching.
  bytes += '\xFF';
  return fmt::format("{:016x}", SipHash13(bytes));
}

std::filesystem::path voice_cache_path(const Folders& folders, std::string_view provider) {
  return folders.data_root() / "cache" / fmt::format("voices-{}.json", file_name_component(provider));
}

std::optional<std::vector<VoiceInfo>> read_voice_cache(const Folders& folders,
                                                        std::string_view provider,
                                                        std::string_view cache_key) {
  Result<std::string> text = read_file_bytes(voice_cache_path(folders, provider));
  if (!text || !IsValidUtf8(*text)) return std::nullopt;
  Result<JsonTextDocument> document = ParseJsonTextDocument(*text);
  if (!document) return std::nullopt;
  Result<VoiceCache> cache = Read<VoiceCache>(*document);
  // The failed read is tested first, since the other two tests look inside the result.
  if (!cache || cache->key != cache_key || cache->voices.empty()) return std::nullopt;
  return std::move(cache->voices);
}

void write_voice_cache(const Folders& folders, std::string_view provider, std::string_view cache_key,
                       const std::vector<VoiceInfo>& voices) {
  Json cache = Json::object();
  cache["key"] = std::string(cache_key);
  cache["voices"] = VoicesJson(voices);
  const std::filesystem::path path = voice_cache_path(folders, provider);
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  // A unique sibling renamed over the file: a reader never meets a torn
  // file, and a link planted at the path is replaced, never written through.
  (void)ReplaceFileContents(path, WriteJsonCompact(cache));
}

std::vector<VoiceInfo> merge_voice_lists(std::vector<VoiceInfo> fresh,
                                         const std::optional<std::vector<VoiceInfo>>& cached) {
  if (!cached) return fresh;
  std::unordered_set<std::string> names;
  // The set owns copies of the names: views into fresh could dangle once push_back below moves its
  // voices to a larger buffer.
  for (const VoiceInfo& voice : fresh) names.insert(voice.shortName);
  for (const VoiceInfo& voice : *cached) {
    // The set is not extended here. Fresh a, b and cached b, c give a, b, c, with b as the fresh
    // list has it.
    if (!names.contains(voice.shortName)) fresh.push_back(voice);
  }
  return fresh;
}

}  // namespace rb
