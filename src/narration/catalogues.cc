/*
 * Answers, for a provider id, which models it offers and which voice settings it takes, out of
 * constant tables. Five providers have a table of ready rows that Options copies one to one; the
 * list for Deepgram is put together by DeepgramModels from language families, so that its ids and
 * labels follow one pattern. The two commands bound at the end read the "provider" argument, call
 * the matching lookup and turn its answer into JSON. Calls share no changing state, and an unknown
 * provider gives an empty list rather than a failure.
 */
#include "narration/catalogues.h"

#include <fmt/format.h>

namespace rb {
namespace {

// One model as it is listed. The views point at string literals, which live as long as the
// program, so the tables can be constexpr.
struct Row {
  std::string_view id;
  std::string_view label;
  std::string_view description;
};

// The ids are also the first three of kElevenLabs, but the texts are kept apart: a change to one
// table does not reach the other.
constexpr Row kAi33[] = {
    {"eleven_multilingual_v2", "Multilingual v2", "29 languages, very stable."},
    {"eleven_turbo_v2_5", "Turbo v2.5", "Fast, 32 languages."},
    {"eleven_monolingual_v1", "Monolingual v1", "English only."},
};

constexpr Row kElevenLabs[] = {
    {"eleven_multilingual_v2", "Multilingual v2", "Best default. 29 languages, very stable."},
    {"eleven_turbo_v2_5", "Turbo v2.5", "Fastest at high quality. 32 languages."},
    {"eleven_monolingual_v1", "Monolingual v1", "English only, tuned for quality."},
    {"eleven_english_v2", "English v2", "Enhanced English only."},
};

constexpr Row kFishAudio[] = {
    {"s2-pro", "Fish Speech S2-Pro", "Flagship. Multi-speaker, lowest latency."},
    {"s1", "Fish Speech S1", "High quality (~0.4% CER)."},
    {"speech-1.6", "Speech 1.6", "Previous generation."},
    {"speech-1.5", "Speech 1.5", "Legacy."},
};

// The part before the colon belongs to the id and is handed out with it; nothing here splits it
// off.
constexpr Row kGenaipro[] = {
    {"labs:eleven_multilingual_v2", "Labs · Multilingual v2", "ElevenLabs-compatible engine."},
    {"labs:eleven_turbo_v2_5", "Labs · Turbo v2.5", "ElevenLabs-compatible engine."},
    {"labs:eleven_flash_v2_5", "Labs · Flash v2.5", "ElevenLabs-compatible engine."},
    {"labs:eleven_v3", "Labs · v3", "ElevenLabs-compatible engine."},
    {"max:speech-2.5-hd-preview", "Max · Speech 2.5 HD", "Max engine, HD."},
    {"max:speech-2.5-turbo-preview", "Max · Speech 2.5 Turbo", "Max engine, fast."},
    {"max:speech-2.6-hd", "Max · Speech 2.6 HD", "Max engine, latest HD."},
    {"max:speech-2.6-turbo", "Max · Speech 2.6 Turbo", "Max engine, latest fast."},
};

constexpr Row kZunoClone[] = {
    {"english", "English", "The original English model."},
    {"english_2026-01", "English · 2026-01", "English, January 2026 model."},
    {"english_2026-04", "English · 2026-04", "English, April 2026 model."},
    {"french_24l", "French", "French, 24-layer model."},
    {"german", "German", "German model."},
    {"italian", "Italian", "Italian model."},
    {"portuguese", "Portuguese", "Portuguese model."},
    {"spanish", "Spanish", "Spanish model."},
};

// One Deepgram language family: code, English name, voices.
struct Family {
  // Goes into the model id as it stands: "nl" gives "flux-nl" and "aura-2-nl".
  std::string_view code;
  std::string_view language;
  int voices;
};

// A code listed here must not be listed in kFluxEarly too: both tables build "flux-{code}", so the
// answer would hold the same id twice.
constexpr Family kFlux[] = {
    {"en", "English", 36},   {"nl", "Dutch", 13},    {"fr", "French", 12},   {"de", "German", 13},
    {"hi", "Hindi", 14},     {"it", "Italian", 11},  {"ja", "Japanese", 4},  {"pt", "Portuguese", 18},
    {"ru", "Russian", 9},    {"es", "Spanish", 19},
};

// Flux languages in early access.
constexpr Family kFluxEarly[] = {
    {"bn", "Bengali", 6},    {"bg", "Bulgarian", 2},  {"ca", "Catalan", 2},   {"zh", "Chinese", 14},
    {"hr", "Croatian", 7},   {"cs", "Czech", 1},      {"da", "Danish", 3},    {"et", "Estonian", 1},
    {"fi", "Finnish", 2},    {"el", "Greek", 1},      {"gu", "Gujarati", 3},  {"hu", "Hungarian", 4},
    {"id", "Indonesian", 5}, {"kn", "Kannada", 1},    {"ko", "Korean", 6},    {"lv", "Latvian", 2},
    {"lt", "Lithuanian", 2}, {"ms", "Malay", 2},      {"mr", "Marathi", 3},   {"no", "Norwegian", 6},
    {"pl", "Polish", 6},     {"ro", "Romanian", 2},   {"sk", "Slovak", 2},    {"sl", "Slovenian", 2},
    {"sv", "Swedish", 7},    {"tl", "Tagalog", 5},    {"ta", "Tamil", 4},     {"te", "Telugu", 3},
    {"tr", "Turkish", 7},    {"uk", "Ukrainian", 2},  {"ur", "Urdu", 2},      {"vi", "Vietnamese", 2},
};

constexpr Family kAura2[] = {
    {"en", "English", 41}, {"es", "Spanish", 17}, {"de", "German", 7}, {"fr", "French", 2},
    {"it", "Italian", 9},  {"nl", "Dutch", 9},    {"ja", "Japanese", 5},
};

// Ends with its full stop, so a caller adds a further sentence with a leading space: 1 gives "1
// voice.", 36 gives "36 voices."
std::string VoiceCount(int voices) { return voices == 1 ? "1 voice." : fmt::format("{} voices.", voices); }

// The order of the loops is the order of the answer: 10 Flux rows, 32 in early access, 7 of Aura-2
// and the single Aura-1 row, 50 in all.
std::vector<ModelOption> DeepgramModels() {
  std::vector<ModelOption> rows;
  for (const Family& family : kFlux) {
    std::string description = VoiceCount(family.voices);
    if (family.code == "en") description += " Deepgram's newest and most natural.";
    rows.push_back(model_option(fmt::format("flux-{}", family.code), fmt::format("Flux · {}", family.language),
                                description));
  }
  for (const Family& family : kFluxEarly) {
    rows.push_back(model_option(fmt::format("flux-{}", family.code), fmt::format("Flux · {}", family.language),
                                VoiceCount(family.voices) + " Early access: write numbers and dates out in words."));
  }
  for (const Family& family : kAura2) {
    std::string description = VoiceCount(family.voices);
    // These two texts replace the counted description instead of adding to it. Their 41 and 17 are
    // typed out, so they have to change together with the counts in kAura2.
    if (family.code == "en") description = "41 voices: American, British, Australian and Filipino.";
    if (family.code == "es") description = "17 voices from Spain, Mexico, Colombia, Argentina and Latin America.";
    rows.push_back(model_option(fmt::format("aura-2-{}", family.code), fmt::format("Aura-2 · {}", family.language),
                                description));
  }
  rows.push_back(model_option("aura-1-en", "Aura-1 · English", "The first Aura voices, 12 in English."));
  return rows;
}

// Taking the array by reference lets the compiler deduce N, so a table can gain or lose rows
// without a length to keep in step.
template <std::size_t N>
std::vector<ModelOption> Options(const Row (&rows)[N]) {
  std::vector<ModelOption> out;
  for (const Row& row : rows) out.push_back(model_option(row.id, row.label, row.description));
  return out;
}

}  // namespace

// The comparison is exact, case included: "Deepgram" gets the empty list.
std::vector<ModelOption> tts_provider_models(std::string_view provider) {
  if (provider == "ai33") return Options(kAi33);
  if (provider == "elevenlabs") return Options(kElevenLabs);
  if (provider == "fishaudio") return Options(kFishAudio);
  if (provider == "genaipro") return Options(kGenaipro);
  if (provider == "zunoclone") return Options(kZunoClone);
  if (provider == "deepgram") return DeepgramModels();
  return {};
}

// A provider can have models and still get no names here, as "ai33", "fishaudio" and "deepgram"
// do.
std::vector<std::string> tts_provider_settings(std::string_view provider) {
  if (provider == "elevenlabs" || provider == "genaipro") return {"stability", "similarity", "style", "speakerBoost"};
  if (provider == "zunoclone") return {"temperature"};
  return {};
}

void RegisterSpeechCatalogueCommands(CommandTable& table) {
  table.Bind("tts_provider_models", [](CommandContext&, const Args& args) -> Result<Json> {
    return model_options_to_json(tts_provider_models(args.Text("provider")));
  });
  table.Bind("tts_provider_settings", [](CommandContext&, const Args& args) -> Result<Json> {
    // Starting from an array makes a provider without settings answer [] and not null.
    Json names = Json::array();
    // The loop keeps the temporary vector alive until it ends, so its strings can be moved out.
    for (std::string& name : tts_provider_settings(args.Text("provider"))) names.push_back(std::move(name));
    return names;
  });
}

}  // namespace rb
