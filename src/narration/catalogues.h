// The fixed lists that describe the speech services to the interface: the
// models a provider offers and the names of the voice settings it takes.
// Constant data; every call builds a fresh answer. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/command_table.h"
#include "core/util.h"

namespace rb {

// The provider's models in answer order; empty for any provider without a
// catalogue (ids compared exactly).
std::vector<ModelOption> tts_provider_models(std::string_view provider);
// The names of the provider's voice settings; empty for most.
std::vector<std::string> tts_provider_settings(std::string_view provider);

// Binds tts_provider_models and tts_provider_settings.
void RegisterSpeechCatalogueCommands(CommandTable& table);

}  // namespace rb
