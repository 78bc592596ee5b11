// What the two caption writers (the burnt-in ASS script and the SRT export)
// share: the caption settings turned into ASS values (colours, anchor,
// animation, direction), a scene's word timings squeezed into the scene,
// escaping for ASS event text, the pop and slide-up tags, the event text of
// a caption laid out in lines (where the lines go is caption_layout.h's),
// naming the Chinese or Korean face for Han the caption font lacks, and
// counting the columns of subtitle text.
// Pure functions. Thread-safe; the measure's parts are used by one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "render/caption_layout.h"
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

// The letters of a text counted for its direction: right-to-left
// characters as is_rtl_text counts them, other letters, and which came
// first. Text may be added piece by piece.
class DirectionCount {
 public:
  void Add(std::string_view text);
  void Add(const DirectionCount& other);
  // More right-to-left characters than other letters, or as many and a
  // right-to-left one first.
  bool RightToLeft() const { return MoreRightToLeft() || (rtl_ == letters_ && rtl_first_); }
  // More right-to-left characters than other letters (is_rtl_text's rule).
  bool MoreRightToLeft() const { return rtl_ > letters_; }

 private:
  std::size_t rtl_ = 0;
  std::size_t letters_ = 0;
  bool rtl_first_ = false;
};

// True when a sentence reads right to left (DirectionCount).
bool ReadsRightToLeft(std::string_view sentence);

// U+200F RIGHT-TO-LEFT MARK: what the subtitle export puts around
// right-to-left text, and what leads each line of a right-to-left caption,
// so that players and the renderer set the line right to left whatever
// letter it starts with.
inline constexpr std::string_view kRightToLeftMark = "\u200F";
// U+200E LEFT-TO-RIGHT MARK: what leads each line of a left-to-right
// caption in a script whose lines take their direction from their text.
inline constexpr std::string_view kLeftToRightMark = "\u200E";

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
// The same, where whether the text reads right to left is already known
// (a caption takes its sentences' direction).
bool caption_set_rtl(std::string_view direction, bool text_reads_rtl);

// The word made safe for an ASS event, drawn as written: braces escaped so
// they cannot start override tags, a back-slash followed by a word joiner
// (U+2060) so that it starts no sequence ("\N", "\h", "\{") and escapes
// nothing after it, and line breaks made spaces so they cannot start a new
// script line.
std::string escape_ass_text(std::string_view word);

// The columns a text takes in a subtitle line, as subtitle tools and
// terminals count them: two for a wide character, none for one that takes
// no room, one for any other.
std::size_t CountColumns(std::string_view text);

// How the lines of a caption are set for the renderer's bidirectional
// layout. The renderer orders right-to-left text by itself: within each
// stretch between two tags on a left-to-right line, or (a script whose
// style has Encoding -1) over each whole line, in the direction of its first
// letter of a strong direction. So the words are always written in the order
// they are read, and a line whose direction the text alone would not tell is
// led by a mark.
enum class LineDirection {
  kAsWritten,    // no mark: the renderer's left-to-right lines
  kLeftToRight,  // each line led by a left-to-right mark
  kRightToLeft,  // each line led by a right-to-left mark
};

// The lines of one caption, laid out once for all of its events.
struct CaptionPlan {
  // The words joined as written, left for the renderer to break (at spaces,
  // as the program would): left-to-right text without joins the renderer
  // cannot break, without words wider than the line, and not popping.
  bool renderer_breaks = true;
  std::vector<bool> spaces;  // SpacesBefore of the plain words
  CaptionLines lines;
  LineDirection direction = LineDirection::kAsWritten;
  // Each word grows to 125 % in its turn. libass makes a line as tall as its
  // tallest glyph, so a popping word would push the lines above (or below)
  // it away and back: every line instead ends with its own text again at
  // 125 %, of no width and without its outline (so nothing of it is drawn),
  // and keeps that height on every frame. `border` is the style's outline,
  // set again after it.
  bool pop = false;
  std::uint32_t border = 0;
};

// The plan for a caption's words as its events show them (escaped), with
// `pop` when each word grows to 125 % in its turn.
CaptionPlan PlanCaption(const std::vector<std::string>& plain, bool rtl, bool pop,
                        const WidthMeasure& measure, double max_width);

// The event text of a caption from its words with and without their tags,
// as `plan` lays them out: joined as written (words.h) when the renderer
// breaks them, else the lines joined with "\N" behind "{\q2}"; each line
// (or the joined text) led by the plan's direction mark, and, with pop,
// ended by its room for the popped word. A word broken across lines keeps
// its tags on each piece.
std::string DrawCaption(const CaptionPlan& plan, const std::vector<std::string>& decorated,
                        const std::vector<std::string>& plain);

// Where a karaoke word's fill starts and ends, in centiseconds from the
// start of its event.
struct KaraokeFill {
  std::int64_t start_cs = 0;
  std::int64_t end_cs = 0;
};

// The fills of an event's words, the event starting at `event_start_s`:
// each word fills while it is spoken, from its start to its end, both
// rounded to centiseconds once, as ass_clock writes times, so that however
// many words come before it a word's fill starts within 5 ms of the word. A
// word that starts before the one before it ends starts its fill when that
// one ends; every fill lasts at least a centisecond.
std::vector<KaraokeFill> KaraokeFills(const std::vector<WordTiming>& words, double event_start_s);

// The event text of a karaoke caption, laid out as DrawCaption lays out its
// words, each word filled as its fill says: the time before a word that
// nobody speaks is a karaoke syllable of no text ("{\k N}"), so that the
// fill waits for the word; a word broken across lines shares its fill among
// its pieces by width; and a run of right-to-left letters fills from its
// right edge, its first letter, as a left-to-right run fills from its left.
std::string DrawKaraokeCaption(const CaptionPlan& plan, const std::vector<std::string>& plain,
                               const std::vector<KaraokeFill>& fills, const WidthMeasure& measure);

// The share of the width of `word` that its text up to byte `at` takes (by
// bytes when the word takes no room): how a word's time is shared among its
// parts.
double WidthShare(const WidthMeasure& measure, std::string_view word, std::size_t at);

// The Simplified Chinese and the Korean faces of the CJK fonts installed
// with the program.
inline constexpr std::string_view kChineseFace = "Noto Sans CJK SC";
inline constexpr std::string_view kKoreanFace = "Noto Sans CJK KR";

// True when the text has Han and no Kana: Chinese, as far as the text tells.
bool IsChineseText(std::string_view text);

// What sets the runs of an event's text that the renderer would otherwise
// draw unlike the layout measured them.
struct RunFaces {
  const CaptionFontMetrics* metrics = nullptr;  // none: nothing is named
  FallbackFaces* fallbacks = nullptr;           // the faces named for scripts, the tall ones
  std::string_view han_face;                    // empty: Han left to the renderer
  std::string_view font;                        // the caption font, named after a run
  std::uint32_t size = 0;                       // the caption size, given after a scaled run
};

// The event text with each run of Han (with the ideographic punctuation and
// full-width forms beside it) that the caption font has no glyph for set in
// `han_face` (without it the renderer falls back to the Japanese face, whose
// forms of many Han differ from the Chinese and Korean ones); each run of a script
// given a face of its own set in that face; each run drawn by an unusually
// tall face set larger by that face's scale ("\fs"); and the caption font
// and size named again after such a run. Tags and line breaks inside a run,
// and marks on its letters, leave it open.
std::string NameRunFaces(std::string_view text, const RunFaces& faces);

// The text growing to 125 % and back over an event of `event_ms`.
std::string pop_tag(std::string_view text, std::uint64_t event_ms);

// The tag that slides a caption up into its place at the start of an event.
std::string slide_up_tag(std::uint32_t width, std::uint32_t height, std::uint8_t alignment,
                         std::uint32_t margin_v, std::uint64_t event_ms);

}  // namespace rb
