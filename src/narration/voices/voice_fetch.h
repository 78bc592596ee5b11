// The voice list of one speech provider, fetched from its service, from the
// local ZunoTTS server, or taken from a built-in table. No state, no file: the
// voice-list command owns the cache. ai33 is the involved one: six engines
// behind one service, paged, retried, shrinking its page under trouble, all
// within one time budget on the context's clock. What a partial ai33 list cut
// short goes to standard error as plain lines, through a sink tests read.
// Thread-safe: calls share nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/error.h"
#include "core/json.h"
#include "narration/voices/voice_info.h"

namespace rb {

using VoiceLineSink = std::function<void(std::string_view line)>;
// Writes the line and a line break to standard error.
void WriteVoiceLine(std::string_view line);

// "ElevenLabs", "MiniMax", "Fish Audio", "Edge", "Kokoro", "Vbee"; "cloned"
// for any other engine.
std::string_view voice_engine_label(std::string_view engine);
// The first of "voices", "data", "presets" holding an array, else the answer
// when it is an array; null when none.
const Json* voice_array(const Json& answer);

// Failure: "unknown TTS provider: {}", or the source's own texts.
Result<std::vector<VoiceInfo>> fetch_provider_voices(const AppContext& app, std::string_view provider,
                                                     std::string_view api_key, std::string_view model,
                                                     const VoiceLineSink& lines = WriteVoiceLine);

}  // namespace rb
