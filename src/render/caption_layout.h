// How wide caption text is drawn and where its lines go, for the lines the
// program lays out itself (right-to-left text, text written without spaces,
// words wider than a line) and for the caption height. Widths are those the
// caption renderer (libass, through ffmpeg's ass filter) draws: the caption
// font's advances; for a character it lacks, the advance in the face
// fontconfig falls back to, at the scale libass gives that face; no room for
// marks drawn on other characters. Lines start where Unicode's line
// breaking allows (Japanese between phrases), inside a group too wide for a
// line where its looser rules allow, and inside a word with no such place
// between grapheme clusters; the fewest lines are balanced so that the
// widest is as narrow as they allow.
// Pure functions, except build_caption_font_metrics and the fallback faces,
// which read font files and fontconfig's list of fonts. A metrics record, a
// LineBreaker and a FallbackFaces belong to one caption file and one caller
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rb {

// The caption font's advances, for one caption file.
struct CaptionFontMetrics {
  std::unordered_map<char32_t, double> advances;  // font units
  double units_per_em = 0;
  double font_size = 0;  // the job's caption size, script pixels
  double default_advance = 0;
  // The height libass gives a line in this face, as parts of the caption
  // size above and below the baseline (they add up to one).
  double ascent_share = 0.8;
  double descent_share = 0.2;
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

// True when the text has Hiragana or Katakana (the marks Han shares with
// them aside): Japanese.
bool HasKana(std::string_view text);

// A character as the face libass falls back to draws it: its advance in
// script pixels and the face's share of the line above and below the
// baseline.
struct FallbackGlyph {
  double advance = 0;
  double ascent_share = 0;
  double descent_share = 0;
};

// The faces libass draws the characters the caption font lacks with. libass
// asks fontconfig for its sorted list of sans-serif faces and takes the
// first family whose character set has the character, in the caption's
// weight (bold), and sizes each face so that its ascent and descent together
// are the caption size. fontconfig is asked on the first character the
// caption font lacks; each face is opened once, each character looked up
// once. Not thread-safe: one caller at a time.
class FallbackFaces {
 public:
  explicit FallbackFaces(double font_size);
  ~FallbackFaces();
  FallbackFaces(const FallbackFaces&) = delete;
  FallbackFaces& operator=(const FallbackFaces&) = delete;

  // None when no face has the character or its face cannot be read.
  std::optional<FallbackGlyph> Glyph(char32_t c);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where lines may start in caption text, by Unicode's rules (ICU). The ICU
// iterators are costly to make, so one LineBreaker serves every caption of a
// file; each iterator is made when first asked.
// Not thread-safe: one caller at a time.
class LineBreaker {
 public:
  LineBreaker();
  ~LineBreaker();
  LineBreaker(const LineBreaker&) = delete;
  LineBreaker& operator=(const LineBreaker&) = delete;

  enum class Rules {
    kRoot,             // Unicode's line breaking: between Han and Kana
                       // characters but never before closing punctuation,
                       // at the dictionary's word ends in Thai, Lao, Khmer
                       // and Myanmar, after spaces
    kJapanesePhrases,  // Japanese broken between phrases ("ja@lw=phrase")
    kGraphemes,        // between grapheme clusters (what a reader sees as
                       // one character)
  };

  // For each byte offset 0 ... text.size(), whether a line may start there
  // (the ends included). Only the ends when ICU cannot make the iterator.
  std::vector<bool> Opportunities(std::string_view text, Rules rules = Rules::kRoot);

 private:
  struct Iterators;
  std::unique_ptr<Iterators> iterators_;
};

// How caption text is measured: with the font's metrics when there are any
// (and the faces libass falls back to, when given), else estimated from the
// caption size.
struct WidthMeasure {
  const CaptionFontMetrics* metrics = nullptr;  // none: estimate
  double font_size = 0;                         // used by the estimate
  LineBreaker* breaker = nullptr;               // none: one is made when needed
  FallbackFaces* fallbacks = nullptr;           // none: today's estimates
};

// The width of a text in script pixels. With metrics, a character the font
// has no glyph for is measured in its fallback face when there is one,
// else counts one em when it is wide and the default advance otherwise; the
// estimate counts 0.55 em a character. Marks drawn on other characters and
// format characters take no room.
double CaptionTextWidth(const WidthMeasure& measure, std::string_view text);

// The width of the space between two words, at least one pixel.
double CaptionSpaceWidth(const WidthMeasure& measure);

// The height of one line of the text as libass draws it: the caption size,
// more when a fallback face reaches further above or below the baseline
// than the caption font does.
double CaptionLineHeight(const WidthMeasure& measure, std::string_view text);

// The words of one caption as its events show them (escaped for ASS).
struct CaptionWords {
  std::vector<std::string_view> text;
  std::vector<bool> spaces;     // a space before the word (SpacesBefore)
  std::vector<bool> breakable;  // may be broken inside; empty: every word
  bool pop = false;             // each word grows to 125 % in its turn
};

// A stretch [begin, end) of one word, in bytes of its text.
struct LinePiece {
  std::size_t word;
  std::size_t begin;
  std::size_t end;
};
using CaptionLines = std::vector<std::vector<LinePiece>>;

// The caption's words in the fewest lines no wider than `max_width` (the
// popped word at 125 % included), then with the widest line as narrow as
// that many lines allow, then as even as they can be. Lines start at joins
// with a space and where Unicode's line breaking allows (between phrases
// when the text has Kana); inside a group of words too wide for a line at
// the next looser rules (inside words, then Unicode's root rules for
// Japanese, then between grapheme clusters); never inside an escape. No
// words give one empty line.
CaptionLines LayOutCaptionLines(const CaptionWords& words, const WidthMeasure& measure,
                                double max_width);

// The index of the first word of each piece when the caption, laid out in
// lines no wider than `max_width`, would take more than `max_lines` lines:
// consecutive pieces cut at word joins, each of at most `max_lines` lines
// where the joins allow, as few as that allows and as even in width as they
// can be. {0} when the caption fits (or has no words).
std::vector<std::size_t> CutCaptionForHeight(const CaptionWords& words,
                                             const WidthMeasure& measure, double max_width,
                                             std::size_t max_lines);

}  // namespace rb
