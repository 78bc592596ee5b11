// What the two caption writers (the burnt-in ASS script and the SRT export)
// share: the caption settings turned into ASS values (colours, anchor,
// animation, direction), a scene's word timings squeezed into the scene,
// escaping for ASS event text, the pop and slide-up tags, and measuring and
// laying out right-to-left caption lines with the caption font's advances or
// an estimate.
// Pure functions, except build_caption_font_metrics, which reads the font
// file. Thread-safe; a metrics record is used by one caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "render_model/scene.h"

namespace rb {

// The words with their times scaled into a scene of `scene_ms` when the
// last word ends after the scene does (and the scene has a length);
// otherwise the words unchanged.
std::vector<WordTiming> fit_scene_words(const std::vector<WordTiming>& words,
                                        std::uint64_t scene_ms);

// True when the text has more right-to-left characters (Hebrew, Arabic,
// Syriac and neighbours) than other letters.
bool is_rtl_text(std::string_view text);

// U+200F RIGHT-TO-LEFT MARK: what both caption writers put around
// right-to-left text so that players and the renderer, which may lay a line
// out left to right, still put its punctuation on the left.
inline constexpr std::string_view kRightToLeftMark = "\u200F";

// An ASS colour "&HAABBGGRR" of "#RRGGBB", "#RRGGBBAA" or a colour name;
// white for anything else.
std::string ass_colour(std::string_view setting);

// ASS alignment (2 bottom, 5 middle, 8 top) and vertical margin.
struct CaptionAnchor {
  std::uint8_t alignment;
  std::uint32_t margin_v;
};
CaptionAnchor caption_anchor(std::string_view position);

// One of "none", "pop", "ghost", "slide_up", "karaoke"; "none" for anything
// else.
std::string caption_animation(std::string_view animation);

// "rtl" and "ltr" (any case, blanks around) decide; otherwise the text does.
bool caption_is_rtl(std::string_view direction, std::string_view text);

// The word made safe for an ASS event: backslash and braces escaped so they
// cannot start override tags, and line breaks made spaces so they cannot
// start a new script line.
std::string escape_ass_text(std::string_view word);

// The caption font's advances, for one caption file.
struct CaptionFontMetrics {
  std::unordered_map<char32_t, double> advances;  // font units
  double units_per_em = 0;
  double font_size = 0;  // the job's caption size, script pixels
  double default_advance = 0;
};

// The advances of face 0 of the font file for every character from U+0020
// to U+FFFE; none when the file cannot be read or parsed or has no units per
// em.
std::optional<CaptionFontMetrics> build_caption_font_metrics(const std::filesystem::path& font,
                                                             std::uint32_t size);

// The sum of the characters' advances, in font units.
double measure_text(const CaptionFontMetrics& metrics, std::string_view text);

// How caption text is measured: with the font's metrics when there are any,
// else estimated from the caption size.
struct WidthMeasure {
  const CaptionFontMetrics* metrics = nullptr;  // none: estimate
  double font_size = 0;                         // used by the estimate
};

// The event text of a caption from its words with and without their tags:
// joined with spaces, or, for right-to-left text, laid out greedily into
// lines no wider than `max_width` with the runs of each line reversed.
std::string wrap_caption(const std::vector<std::string>& decorated,
                         const std::vector<std::string>& plain, bool rtl,
                         const WidthMeasure& measure, double max_width);

// The text growing to 125 % and back over an event of `event_ms`.
std::string pop_tag(std::string_view text, std::uint64_t event_ms);

// The tag that slides a caption up into its place at the start of an event.
std::string slide_up_tag(std::uint32_t width, std::uint32_t height, std::uint8_t alignment,
                         std::uint32_t margin_v, std::uint64_t event_ms);

}  // namespace rb
