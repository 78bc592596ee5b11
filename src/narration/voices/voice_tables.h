// The voice lists built into the program: ttsninja's 54 voices and Deepgram's
// 368 (the rows synthesis reads too). Pure: every call builds the same list.
#pragma once

#include <vector>

#include "narration/voices/voice_info.h"

namespace rb {

// {id, gender, locale: language, friendly: "{Name} ({language})"}, table order.
std::vector<VoiceInfo> ttsninja_voices();
// {id, gender, locale: language, friendly: Name}, table order.
std::vector<VoiceInfo> deepgram_voices();

}  // namespace rb
