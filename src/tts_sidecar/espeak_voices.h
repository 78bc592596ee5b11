// espeak-ng's voices as the program lists and chooses them, and the readings
// of the job's rate and pitch texts. A voice id from the page is only ever
// matched against espeak's own list, so it can never name a file for espeak
// to load. Thread-safe: stateless (espeak itself is read by the caller).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace rb::sidecar {

struct EspeakVoice {
  std::string identifier;               // "gmw/en-US"; what espeak loads
  std::string name;                     // "English (America)"
  int gender = 0;                       // espeak's: 0 unknown, 1 male, 2 female
  std::vector<std::string> languages;   // the packed list, in order ("en-us", "en")
};

// The suffix of espeak's female variant, listed beside every voice.
inline constexpr std::string_view kFemaleVariant = "+f3";

// espeak-ng's voices, in espeak_ListVoices(NULL) order.
// REQUIRES: espeak is initialised.
std::vector<EspeakVoice> ReadEspeakVoices();

// espeak's packed language list ({priority byte, name, NUL}..., NUL) as names.
std::vector<std::string> UnpackLanguages(const char* packed);

// A language tag with its region upper-cased: "en-us" -> "en-US".
std::string LocaleOf(std::string_view tag);

// Each voice as itself and as its female variant, in list order:
// [{shortName, gender, locale, friendly}, ...].
nlohmann::json VoiceListJson(const std::vector<EspeakVoice>& voices);

// How the voice list names a listed voice or its female variant ("English
// (America) — eSpeak NG (offline)"); the identifier itself when not listed.
std::string FriendlyVoiceName(std::string_view identifier, const std::vector<EspeakVoice>& voices);

// The name to give espeak for a voice id: a listed id ("gmw/en-US",
// "gmw/en-US+f3"), or an online id "ll-CC-Name" spoken by the voice of that
// language and region, else of that language. None when nothing matches.
std::optional<std::string> ResolveVoice(std::string_view id, const std::vector<EspeakVoice>& voices);

// The signed amount of a "+N%" or "+NHz" text (white space trimmed, the unit
// dropped from the end); 0 when it is not a number.
double ReadSignedAmount(std::string_view text, std::string_view unit);
// "+N%": 175 words a minute × (1 + N/100), rounded, within 80–450.
int RateWordsPerMinute(std::string_view rate);
// "+NHz": espeak's pitch 0–100, 50 being the voice's own, one step a hertz.
int PitchSetting(std::string_view pitch);

}  // namespace rb::sidecar
