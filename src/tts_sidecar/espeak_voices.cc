/*
 * Copies espeak's voice table into plain structs, then lists, labels and resolves voices from
 * those copies; separately, it reads signed rate and pitch texts into espeak parameter values.
 * ReadEspeakVoices is the one function here that calls espeak, so it needs espeak started first,
 * while the others work on their arguments alone. Listing, labelling and resolving all build the
 * female id the same way, identifier plus kFemaleVariant, so a listed id resolves to itself
 * against the same voices. A rate or pitch text that cannot be read counts as 0 and so leaves the
 * middle setting.
 */
#include "tts_sidecar/espeak_voices.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <espeak-ng/speak_lib.h>

#include "core/ascii.h"

namespace rb::sidecar {
namespace {

std::string_view TrimAscii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Two letters or three digits, so "us" and "419" pass while a longer part such as "hant" or
// "scotland" does not. LocaleOf leaves a part that fails as it is; ResolveVoice refuses the id.
bool IsRegion(std::string_view part) {
  const auto all = [&](auto test) {
    return std::all_of(part.begin(), part.end(), [&](char c) { return test(static_cast<unsigned char>(c)); });
  };
  return (part.size() == 2 && all(::isalpha)) || (part.size() == 3 && all(::isdigit));
}

std::string GenderText(int gender) {
  if (gender == 1) return "Male";
  if (gender == 2) return "Female";
  return "";
}

}  // namespace

std::vector<std::string> UnpackLanguages(const char* packed) {
  std::vector<std::string> out;
  if (packed == nullptr) return out;
  // Each entry is a priority byte followed by a NUL-terminated name; an
  // empty name ends the list.
  while (packed[0] != '\0' && packed[1] != '\0') {
    // The copy stops at the entry's NUL, so the pointer then moves past the priority byte, the
    // name and that NUL: 1 + 5 + 1 = 7 bytes for "en-us".
    const std::string name(packed + 1);
    out.push_back(name);
    packed += 1 + name.size() + 1;
  }
  return out;
}

std::vector<EspeakVoice> ReadEspeakVoices() {
  std::vector<EspeakVoice> out;
  // The array ends with a null pointer. Its strings are copied into EspeakVoice, so the result
  // does not depend on espeak's own memory.
  const espeak_VOICE** list = espeak_ListVoices(nullptr);
  for (std::size_t i = 0; list != nullptr && list[i] != nullptr; ++i) {
    const espeak_VOICE& voice = *list[i];
    // Without an identifier there is nothing to match an id against or to load; a missing name
    // merely falls back to the identifier.
    if (voice.identifier == nullptr) continue;
    out.push_back({voice.identifier, voice.name ? voice.name : voice.identifier, voice.gender,
                   UnpackLanguages(voice.languages)});
  }
  return out;
}

std::string LocaleOf(std::string_view tag) {
  std::string out(tag);
  const std::size_t dash = out.find('-');
  if (dash == std::string::npos) return out;
  // Only the part right after the first dash is looked at: "en-gb-scotland" becomes
  // "en-GB-scotland", and a tag without a dash comes back unchanged.
  const std::size_t next = out.find('-', dash + 1);
  const std::size_t end = next == std::string::npos ? out.size() : next;
  if (IsRegion(std::string_view(out).substr(dash + 1, end - dash - 1))) {
    for (std::size_t i = dash + 1; i < end; ++i) {
      out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
    }
  }
  return out;
}

nlohmann::json VoiceListJson(const std::vector<EspeakVoice>& voices) {
  nlohmann::json out = nlohmann::json::array();
  for (const EspeakVoice& voice : voices) {
    // The first language in the packed order gives the locale; a voice without languages is still
    // listed, with an empty one.
    const std::string locale = voice.languages.empty() ? "" : LocaleOf(voice.languages.front());
    const std::string female = voice.identifier + std::string(kFemaleVariant);
    out.push_back({{"shortName", voice.identifier},
                   {"gender", GenderText(voice.gender)},
                   {"locale", locale},
                   {"friendly", FriendlyVoiceName(voice.identifier, voices)}});
    out.push_back({{"shortName", female},
                   {"gender", "Female"},
                   {"locale", locale},
                   {"friendly", FriendlyVoiceName(female, voices)}});
  }
  return out;
}

std::string FriendlyVoiceName(std::string_view identifier, const std::vector<EspeakVoice>& voices) {
  for (const EspeakVoice& voice : voices) {
    if (identifier == voice.identifier) return voice.name + " — eSpeak NG (offline)";
    if (identifier == voice.identifier + std::string(kFemaleVariant)) {
      return voice.name + " (female) — eSpeak NG (offline)";
    }
  }
  return std::string(identifier);
}

// Listed ids are tried first, and a female id comes back with its suffix. An online id comes back
// as a plain identifier from the list, so the caller's text reaches espeak only when it equals a
// listed id.
std::optional<std::string> ResolveVoice(std::string_view id, const std::vector<EspeakVoice>& voices) {
  for (const EspeakVoice& voice : voices) {
    if (id == voice.identifier) return voice.identifier;
    if (id == voice.identifier + std::string(kFemaleVariant)) return std::string(id);
  }
  // "ll-CC-Name", the form of the online voices: the language in lower case,
  // then the region, then the voice's own name.
  const std::size_t first = id.find('-');
  // Without a first dash this stays npos, so one test below covers both missing dashes. An id that
  // ends at its second dash has no name and is refused too.
  const std::size_t second = first == std::string_view::npos ? first : id.find('-', first + 1);
  if (second == std::string_view::npos || second + 1 >= id.size()) return std::nullopt;
  const std::string_view language = id.substr(0, first);
  const std::string_view region = id.substr(first + 1, second - first - 1);
  if (language.size() < 2 || language.size() > 3 || !IsRegion(region)) return std::nullopt;
  if (!std::all_of(language.begin(), language.end(),
                   [](char c) { return std::islower(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  // The tags form the outer loop so that region beats list order: for "en-US-Name", a late voice
  // speaking "en-us" wins over an earlier one with just "en". Within one tag the first listed
  // voice wins.
  const std::string wanted[] = {AsciiLower(language) + "-" + AsciiLower(region), AsciiLower(language)};
  for (const std::string& tag : wanted) {
    for (const EspeakVoice& voice : voices) {
      for (const std::string& spoken : voice.languages) {
        if (AsciiLower(spoken) == tag) return voice.identifier;
      }
    }
  }
  return std::nullopt;
}

double ReadSignedAmount(std::string_view text, std::string_view unit) {
  text = TrimAscii(text);
  // Repeated units all go, so "+10%%" reads as 10. The test for an empty unit keeps the loop
  // finite, since an empty suffix would match forever.
  while (!unit.empty() && text.size() >= unit.size() &&
         AsciiLower(text.substr(text.size() - unit.size())) == AsciiLower(unit)) {
    text.remove_suffix(unit.size());
  }
  if (text.empty()) return 0;
  const std::string number(text);
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  // strtod also accepts forms such as "inf", "0x10" and "1e3"; limiting the characters refuses
  // those, and the end check refuses leftovers as in "1-2".
  const bool plain = std::all_of(number.begin(), number.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
  if (!plain || end != number.c_str() + number.size() || !std::isfinite(value)) return 0;
  return value;
}

int RateWordsPerMinute(std::string_view rate) {
  // "+20%" gives 175 × 1.2 = 210, and "-100%" gives 0, raised to 80. Clamping before rounding
  // keeps a huge amount from overflowing the integer.
  const double wpm = espeakRATE_NORMAL * (1 + ReadSignedAmount(rate, "%") / 100);
  return static_cast<int>(std::lround(std::clamp<double>(wpm, espeakRATE_MINIMUM, espeakRATE_MAXIMUM)));
}

int PitchSetting(std::string_view pitch) {
  // "+10Hz" gives 60; "-80Hz" gives -30, which is held at 0.
  return static_cast<int>(std::lround(std::clamp(50 + ReadSignedAmount(pitch, "Hz"), 0.0, 100.0)));
}

}  // namespace rb::sidecar
