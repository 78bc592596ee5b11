// What the two caption writers (the burnt-in ASS script and the SRT export)
// share: the caption settings turned into ASS values (colours, anchor,
// animation, direction), a scene's word timings squeezed into the scene,
// escaping for ASS event text, the pop and slide-up tags, measuring text with
// the caption font's advances or an estimate, laying out caption lines where
// the renderer cannot (right-to-left text, text written without spaces,
// words wider than the line), naming the Chinese face for Han the caption
// font lacks, and counting the columns of subtitle text.
// Pure functions, except build_caption_font_metrics, which reads the font
// file. Thread-safe; a metrics record and a LineBreaker are used by one
// caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

// True for the characters East Asian text sets two columns wide (East Asian
// Width Wide or Fullwidth): Han, Kana, Hangul, the ideographic punctuation
// and the full-width forms.
bool IsWideChar(char32_t c);

// True for the characters that are drawn on or between others and take no
// room of their own: non-spacing and enclosing marks (Thai vowel and tone
// marks, Arabic vowel marks) and format characters (joiners, direction
// marks).
bool TakesNoRoom(char32_t c);

// The columns a text takes in a subtitle line, as subtitle tools and
// terminals count them: two for a wide character, none for one that takes
// no room, one for any other.
std::size_t CountColumns(std::string_view text);

// Where a line may start in caption text, by Unicode's line breaking (ICU):
// between Han and Kana characters but never before closing punctuation or
// after opening punctuation, at the dictionary's word ends in Thai, Lao,
// Khmer and Myanmar, after spaces. The ICU iterator is costly to make, so
// one serves every caption of a file; it is made when first asked.
// Not thread-safe: one caller at a time.
class LineBreaker {
 public:
  LineBreaker();
  ~LineBreaker();
  LineBreaker(const LineBreaker&) = delete;
  LineBreaker& operator=(const LineBreaker&) = delete;

  // For each byte offset 0 ... text.size(), whether a line may start there
  // (the ends included). Only the ends when ICU cannot make the iterator.
  std::vector<bool> Opportunities(std::string_view text);

 private:
  struct Iterator;
  std::unique_ptr<Iterator> iterator_;
  bool failed_ = false;
};

// How caption text is measured: with the font's metrics when there are any,
// else estimated from the caption size.
struct WidthMeasure {
  const CaptionFontMetrics* metrics = nullptr;  // none: estimate
  double font_size = 0;                         // used by the estimate
  LineBreaker* breaker = nullptr;               // none: one is made when needed
};

// The width of a text in script pixels. With metrics, a character the font
// has no glyph for counts one em when it is wide (the fallback face draws
// Han and Kana an em wide), else the default advance; the estimate counts
// 0.55 em a character. Right-to-left marks take no room.
double CaptionTextWidth(const WidthMeasure& measure, std::string_view text);

// The event text of a caption from its words with and without their tags.
// Joined as written (words.h), leaving line breaks to the renderer, unless
// the text is right-to-left, or has a join without a space or a word wider
// than `max_width`, which the renderer (breaking only at spaces) would run
// off the picture: then the words are laid out greedily into lines no wider
// than `max_width`, breaking at joins and, inside a group too wide for a
// line, where Unicode's line breaking allows; the lines are joined with
// "\N" behind "{\q2}", and the runs of a right-to-left line are reversed.
// A left-to-right caption whose lines the renderer would break as well (one
// line, or breaks at spaces alone) keeps its joined text. A word broken
// across lines keeps its tags on each piece; its karaoke length is shared
// among the pieces by width.
std::string wrap_caption(const std::vector<std::string>& decorated,
                         const std::vector<std::string>& plain, bool rtl,
                         const WidthMeasure& measure, double max_width);

// The Simplified Chinese face of the CJK fonts installed with the program.
inline constexpr std::string_view kChineseFace = "Noto Sans CJK SC";

// True when the text has Han and no Kana: Chinese, as far as the text tells.
bool IsChineseText(std::string_view text);

// The event text with each run of Han (with the ideographic punctuation and
// full-width forms beside it) that the caption font has no glyph for set in
// `face`, and `font` named again after the run. Without it the renderer
// falls back to the Japanese face, whose forms of many Han differ from the
// Chinese ones. Tags and line breaks inside a run leave it open.
std::string NameFaceForHanRuns(std::string_view text, const CaptionFontMetrics& metrics,
                               std::string_view face, std::string_view font);

// The text growing to 125 % and back over an event of `event_ms`.
std::string pop_tag(std::string_view text, std::uint64_t event_ms);

// The tag that slides a caption up into its place at the start of an event.
std::string slide_up_tag(std::uint32_t width, std::uint32_t height, std::uint8_t alignment,
                         std::uint32_t margin_v, std::uint64_t event_ms);

}  // namespace rb
