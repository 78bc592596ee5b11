// Voice cloning: at the ai33 service (a recording uploaded under a name, a
// cloned voice deleted by its id) and on the ZunoTTS server the user runs
// (status, engine load, model and preset downloads, custom voices saved from a
// recording or a Voice Shelf clip, and deleted). Nothing is retried; each
// command makes at most two requests. Thread-safe: calls share nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/command_table.h"
#include "core/error.h"
#include "core/json.h"
#include "narration/voices/voice_info.h"

namespace rb {

inline constexpr std::uint64_t kAi33SampleLimit = 10'485'760;  // 10 MiB
inline constexpr std::uint64_t kZunoSampleLimit = 37'748'736;  // 36 MiB

// The content type ai33 is told for a sample file name: by the text after its
// last '.', or the whole name without one, in ASCII lower case.
std::string_view clone_sample_content_type(std::string_view file_name);

// Removes the voice cache of "ai33clone"; failures are ignored.
void clear_clone_voice_cache(const Folders& folders);

// Failures: the key store's texts, "give the cloned voice a name",
// "could not read {}: {}", "sample is {:.1}MB — ai33 accepts at most 10MB",
// "ai33 clone failed: {}", the status texts, "ai33 clone parse failed: {}",
// "ai33 rejected the clone: {}", "ai33 cloned the voice but returned no id".
Result<VoiceInfo> ai33_clone_create(const AppContext& app, std::string_view name, const std::string& audio_path);
// Failures: the key store's texts, "no cloned voice to delete",
// "ai33 delete failed: {}", the status texts.
Result<void> ai33_clone_delete(const AppContext& app, std::string_view voice_id);

// Never fails: an unreachable server answers reachable false.
Json zuno_clone_status(const AppContext& app);
Result<void> zuno_clone_download(const AppContext& app, std::string_view model, bool all_voices);
Result<void> zuno_clone_download_presets(const AppContext& app, std::string_view model);
Result<VoiceInfo> zuno_clone_save(const AppContext& app, std::string_view name,
                                  const std::optional<std::string>& audio_path,
                                  const std::optional<std::string>& store_voice, std::string_view model);
Result<void> zuno_clone_delete(const AppContext& app, std::string_view voice_id, std::string_view model);

// Binds the two ai33 and the six ZunoTTS cloning commands.
void RegisterCloningCommands(CommandTable& table);

}  // namespace rb
