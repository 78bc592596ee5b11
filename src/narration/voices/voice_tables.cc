/*
 * Builds the two voice lists the program carries itself, as the same VoiceInfo records a fetched
 * list has. The ttsninja list is worked out from the ids alone: the two letters before the
 * underscore give language and gender, the rest the display name. The Deepgram list takes its rows
 * from the catalogue in deepgram.h.
 */
#include "narration/voices/voice_tables.h"

#include <string_view>

#include <fmt/format.h>

#include "narration/deepgram.h"

namespace rb {
namespace {

// The first letter of a ttsninja id names its language; the second its
// gender ('f' or 'm').
struct NinjaLanguageRow {
  char letter;
  std::string_view language;
};

// Each first letter used in kNinjaIds needs a row here; without one LanguageOf answers an empty
// text and the display name would end in "()".
constexpr NinjaLanguageRow kNinjaLanguages[] = {
    {'a', "American English"}, {'b', "British English"}, {'j', "Japanese"}, {'z', "Chinese"},
    {'e', "Spanish"},          {'f', "French"},          {'h', "Hindi"},    {'i', "Italian"},
    {'p', "Portuguese"},
};

// The ids in answer order, grouped by language.
constexpr std::string_view kNinjaIds[] = {
    "af_heart",     "af_alloy",    "af_aoede",      "af_bella",    "af_jessica",  "af_kore",
    "af_nicole",    "af_nova",     "af_river",      "af_sarah",    "af_sky",      "am_adam",
    "am_echo",      "am_eric",     "am_fenrir",     "am_liam",     "am_michael",  "am_onyx",
    "am_puck",      "am_santa",    "bf_alice",      "bf_emma",     "bf_isabella", "bf_lily",
    "bm_daniel",    "bm_fable",    "bm_george",     "bm_lewis",    "jf_alpha",    "jf_gongitsune",
    "jf_nezumi",    "jf_tebukuro", "jm_kumo",       "zf_xiaobei",  "zf_xiaoni",   "zf_xiaoxiao",
    "zf_xiaoyi",    "zm_yunjian",  "zm_yunxi",      "zm_yunxia",   "zm_yunyang",  "ef_dora",
    "em_alex",      "em_santa",    "ff_siwis",      "hf_alpha",    "hf_beta",     "hm_omega",
    "hm_psi",       "if_sara",     "im_nicola",     "pf_dora",     "pm_alex",     "pm_santa",
};

std::string_view LanguageOf(char letter) {
  for (const auto& row : kNinjaLanguages) {
    if (row.letter == letter) return row.language;
  }
  return {};
}

std::string Capitalised(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

// For "bf_emma", 'b' gives British English, 'f' gives Female and the text from index 3 gives Emma,
// shown as "Emma (British English)". An id needs at least three characters, or substr throws.
std::vector<VoiceInfo> ttsninja_voices() {
  std::vector<VoiceInfo> voices;
  for (std::string_view id : kNinjaIds) {
    const std::string_view language = LanguageOf(id[0]);
    const std::string name = Capitalised(id.substr(3));
    voices.push_back(VoiceInfo{std::string(id), id[1] == 'f' ? "Female" : "Male", std::string(language),
                               fmt::format("{} ({})", name, language)});
  }
  return voices;
}

std::vector<VoiceInfo> deepgram_voices() {
  std::vector<VoiceInfo> voices;
  for (const DeepgramVoice& row : deepgram_voice_catalogue()) {
    // Filled by position: all four VoiceInfo fields are strings, so reordering them there would
    // mix them up here without a compile error.
    voices.push_back(VoiceInfo{row.id, row.gender, row.language, row.name});
  }
  return voices;
}

}  // namespace rb
