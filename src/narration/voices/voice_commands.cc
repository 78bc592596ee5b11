/*
 * Answers the voice-list commands and decides where a provider's voices come from: the speech
 * sidecar, the cache under the provider and its key, or a fresh fetch. The commands unpack their
 * arguments, call the matching list function and hand its result to one helper that makes JSON of
 * it or passes the failure on. The key must be read before the cache, because the cache is looked
 * up by a value made from it.
 */
#include "narration/voices/voice_commands.h"

#include <fmt/format.h>

#include "core/keychain.h"
#include "narration/tts_providers.h"

namespace rb {
namespace {

// A member when it is a JSON text, else empty.
std::string TextOrEmpty(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<Json> Answer(Result<std::vector<VoiceInfo>> voices) {
  if (!voices) return Fail(std::move(voices.error()));
  return VoicesJson(*voices);
}

}  // namespace

Result<std::vector<VoiceInfo>> sidecar_voices(const AppContext& app, std::chrono::seconds limit) {
  const Json reply = TRY(run_tts_sidecar(app, {"--list-voices"}, limit));
  // A reply that is no object takes the same end iterator as a missing "voices", so the one check
  // below covers both.
  const auto list = reply.is_object() ? reply.find("voices") : reply.end();
  if (list == reply.end() || !list->is_array()) return Fail("sidecar returned no voices");
  std::vector<VoiceInfo> voices;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    const auto name = element.find("shortName");
    // Only the short name is required; an entry without it is dropped, while other missing texts
    // become empty.
    if (name == element.end() || !name->is_string()) continue;
    voices.push_back(VoiceInfo{name->get<std::string>(), TextOrEmpty(element, "gender"),
                               TextOrEmpty(element, "locale"), TextOrEmpty(element, "friendly")});
  }
  return voices;
}

Result<std::vector<VoiceInfo>> tts_provider_voices(const AppContext& app, std::string_view provider,
                                                   bool refresh, std::string_view model,
                                                   const VoiceLineSink& lines) {
  // Answered before any key is looked up, and never cached, so `refresh`, `model` and `lines` have
  // no effect here.
  if (provider == "edge") return sidecar_voices(app);
  const std::optional<std::string_view> key_name = tts_key_name(provider);
  if (!key_name) {
    // Without a key there is nothing to file a list under, so it is fetched anew on each call.
    if (tts_provider_keyless(provider)) return fetch_provider_voices(app, provider, "", model, lines);
    return Fail(fmt::format("unknown TTS provider: {}", provider));
  }
  const std::string key = TRY(keychain_read(app.keys, *key_name));
  const std::string cache_key = voice_cache_key(key);
  if (!refresh) {
    if (std::optional<std::vector<VoiceInfo>> cached = read_voice_cache(*app.folders, provider, cache_key)) return *cached;
  }
  // A failed fetch returns here, before the write below, so the stored list stays as it was.
  std::vector<VoiceInfo> voices = TRY(fetch_provider_voices(app, provider, key, model, lines));
  // ai33 forgets voices between listings; a voice answered once under this
  // key stays offered.
  if (provider == "ai33") voices = merge_voice_lists(std::move(voices), read_voice_cache(*app.folders, "ai33", cache_key));
  // An empty answer is returned but not stored, so it cannot replace a list cached earlier.
  if (!voices.empty()) write_voice_cache(*app.folders, provider, cache_key, voices);
  return voices;
}

void RegisterVoiceListCommands(CommandTable& table) {
  table.Bind("tts_provider_voices", [](CommandContext& ctx, const Args& args) -> Result<Json> {
    return Answer(tts_provider_voices(*ctx.app, args.Text("provider"), args.OptionalFlag("refresh").value_or(false),
                                      args.OptionalText("model").value_or("")));
  });
  table.Bind("tts_list_voices",
             [](CommandContext& ctx, const Args&) -> Result<Json> { return Answer(sidecar_voices(*ctx.app)); });
}

}  // namespace rb
