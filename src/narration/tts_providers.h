// Which speech providers need a stored key, and its name. Shared by speech
// synthesis and the voice lists. Provider ids are compared byte for byte.
// Thread-safe: stateless.
#pragma once

#include <optional>
#include <string_view>

namespace rb {

// "AI33_API_KEY" for "ai33" and "ai33clone", ... ; none for any other id.
std::optional<std::string_view> tts_key_name(std::string_view provider);

// True for the providers that need no stored key: the speech sidecar ("edge")
// and the local voice application ("zuno", "zunoclone").
bool tts_provider_keyless(std::string_view provider);

}  // namespace rb
