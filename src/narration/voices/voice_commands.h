// The voice-list commands: `tts_provider_voices` (any provider, through the
// voice cache for the paid services) and `tts_list_voices` (the speech
// sidecar's voices). Thread-safe: no state but the cache files.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/command_table.h"
#include "core/error.h"
#include "narration/tts_sidecar_runner.h"
#include "narration/voices/voice_fetch.h"
#include "narration/voices/voice_info.h"

namespace rb {

// The sidecar's "--list-voices" answer as voices, in its order.
// Failure: the runner's texts, or "sidecar returned no voices".
Result<std::vector<VoiceInfo>> sidecar_voices(const AppContext& app,
                                              std::chrono::seconds limit = kSidecarListLimit);

Result<std::vector<VoiceInfo>> tts_provider_voices(const AppContext& app, std::string_view provider,
                                                   bool refresh, std::string_view model,
                                                   const VoiceLineSink& lines = WriteVoiceLine);

// Binds tts_provider_voices and tts_list_voices.
void RegisterVoiceListCommands(CommandTable& table);

}  // namespace rb
