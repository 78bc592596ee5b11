/*
 * Looks provider ids up in a key table and a separate keyless list; an id in neither, such as "",
 * gets no name and false, so a missing key name alone does not mean keyless.
 */
#include "narration/tts_providers.h"

namespace rb {

std::optional<std::string_view> tts_key_name(std::string_view provider) {
  struct Row {
    std::string_view provider;
    std::string_view key;
  };
  static constexpr Row kRows[] = {
      {"ai33", "AI33_API_KEY"},         {"ai33clone", "AI33_API_KEY"},
      {"fishaudio", "FISH_AUDIO_API_KEY"}, {"genaipro", "GENAIPRO_API_KEY"},
      {"ttsninja", "TTSNINJA_API_KEY"}, {"deepgram", "DEEPGRAM_API_KEY"},
      {"elevenlabs", "ELEVENLABS_API_KEY"},
  };
  for (const Row& row : kRows) {
    // The returned view is of a string literal, so it stays valid after the call.
    if (row.provider == provider) return row.key;
  }
  return std::nullopt;
}

bool tts_provider_keyless(std::string_view provider) {
  return provider == "edge" || provider == "zuno" || provider == "zunoclone";
}

}  // namespace rb
