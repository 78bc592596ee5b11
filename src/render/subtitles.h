// The SRT export of a video's narration: the scenes' words cut into readable
// cues (at most two lines of about 42 columns, a wide character counting
// two; broken at pauses, sentence ends and clause marks; right-to-left cues
// marked for players), and the `render_subtitles` command that writes them
// where the page asks.
// build_srt and its helpers are pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/command_table.h"
#include "render_model/scene.h"

namespace rb {

// The whole SRT text (UTF-8, CR LF); empty when no scene has a usable word.
std::string build_srt(const std::vector<RenderScene>& scenes);

// The same, with the number of cues in it.
struct SrtText {
  std::string text;
  std::size_t cues = 0;
};
SrtText build_srt_cues(const std::vector<RenderScene>& scenes);

// How good a split of a cue's words before word k is, as (overflow,
// imbalance, k) in columns: smaller is better, overflow first.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> score_split(
    const std::vector<std::string>& words, std::size_t k);

// True when the word, closing quotes and brackets aside, ends with a
// sentence mark: the one rule the captions close their sentences by
// (EndsSentence of render/words.h).
bool ends_sentence(std::string_view word);

// "HH:MM:SS,mmm" (hours two digits or more).
std::string srt_timestamp(std::uint64_t ms);

// Binds render_subtitles.
void BindSubtitleCommands(CommandTable& table);

}  // namespace rb
