// How wide caption text is drawn and where its lines go, for the lines the
// program lays out itself and for the caption height. Widths are those the
// caption renderer (libass, through ffmpeg's ass filter) draws: text shaped
// with HarfBuzz, as libass shapes it, in the face libass picks for the
// caption font (the family in bold, matched by fontconfig among the
// program's fonts and the system's) and, for a character that face lacks,
// in the face fontconfig falls back to; each face sized as libass sizes it,
// its ascent and descent together making the caption size. Lines start where
// Unicode's line breaking allows (Japanese between phrases, also inside the
// narration's words of Han and Kana), inside a group too wide for a line
// where its looser rules allow, and inside a word with no such place between
// grapheme clusters; the fewest lines are balanced so that the widest is as
// narrow as they allow.
// Pure functions, except the face lookups, which read font files and
// fontconfig's list of fonts. A metrics record may be shared; a LineBreaker,
// a FallbackFaces and a ShapeCache belong to one caption file and one caller
// at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "writing/break_places.h"

namespace rb {

// A face opened for shaping (HarfBuzz) at the scale libass draws it.
struct ShapingFace;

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
  // Script pixels a font unit, as libass sizes the face (the caption size
  // over its ascent plus descent); 0: the caption size over units per em.
  double pixels_per_unit = 0;
  // The face, to shape text as libass does; none: advances are added up.
  std::shared_ptr<const ShapingFace> face;
};

// The advances of face `index` of the font file for every character from
// U+0020 to U+FFFE, and the face for shaping; none when the file cannot be
// read or parsed or has no units per em.
std::optional<CaptionFontMetrics> build_caption_font_metrics(const std::filesystem::path& font,
                                                             std::uint32_t size, long index = 0);

// Whether the caption font has a glyph for `c`.
bool CaptionFontHas(const CaptionFontMetrics& metrics, char32_t c);

// A face of a font file.
struct FontFile {
  std::filesystem::path path;
  long index = 0;
};

// The face libass draws captions of `family` with: fontconfig's best match
// for the family in bold among the fonts of `fonts_folder` (the program's,
// which libass is given) and the system's; a family neither has is matched
// as fontconfig substitutes it. None when fontconfig finds nothing.
std::optional<FontFile> find_caption_face(const std::filesystem::path& fonts_folder,
                                          std::string_view family);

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

// A character as the face libass falls back to draws it: its advance in
// script pixels and the face's share of the line above and below the
// baseline (drawn larger, by `scale`, when the face is unusually tall).
struct FallbackGlyph {
  double advance = 0;
  double ascent_share = 0;
  double descent_share = 0;
  double scale = 1;
};

// The faces libass draws the characters the caption font lacks with. libass
// asks fontconfig for its sorted list of sans-serif faces and takes the
// first family whose character set has the character, in the caption's
// weight (bold), and sizes each face so that its ascent and descent together
// are the caption size. A face whose ascent and descent are unusually tall
// (Myanmar's, Naskh Arabic's) would draw its letters far smaller than the
// caption font draws its own: its runs are drawn larger (`scale`), as the
// event text says, its base letters as tall as the caption font's like
// Latin letters (those of `caption`, else of a usual face). A script may
// also be given a face of its own, which the event text names. fontconfig
// is asked on the first character the caption font lacks; each face is
// opened once, each character looked up once. Not thread-safe: one caller
// at a time.
class FallbackFaces {
 public:
  explicit FallbackFaces(double font_size, const CaptionFontMetrics* caption = nullptr);
  ~FallbackFaces();
  FallbackFaces(const FallbackFaces&) = delete;
  FallbackFaces& operator=(const FallbackFaces&) = delete;

  // None when no face has the character or its face cannot be read.
  std::optional<FallbackGlyph> Glyph(char32_t c);

  // The face that draws `c`, when the caption font has no glyph for it
  // (or its script has a face of its own); none when no face has it.
  const ShapingFace* FaceFor(char32_t c);

  // Characters of `script` (an ICU UScriptCode, by script extensions) are
  // drawn in `family`, in bold, where it has them, whatever the caption font
  // has. False when the family cannot be opened.
  bool NameFace(int script, const std::string& family);
  // The face named for `c`'s script, if any and it has `c`.
  const ShapingFace* NamedFaceFor(char32_t c);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The family of a face (for naming it in the event text) and how much
// larger than libass's own size its runs are drawn.
std::string_view FaceFamily(const ShapingFace& face);
double FaceScale(const ShapingFace& face);

// Whether `face` shapes every letter of the Arabic script in `text` joined
// to its neighbours as the script joins them (some faces have the letters
// but not all of their joining forms, and draw those apart).
bool JoinsArabic(const ShapingFace& face, std::string_view text);

// Shaped widths of words, kept for one caption file: the narration repeats
// its words, and each is shaped once. Not thread-safe: one caller at a time.
class ShapeCache {
 public:
  ShapeCache();
  ~ShapeCache();
  ShapeCache(const ShapeCache&) = delete;
  ShapeCache& operator=(const ShapeCache&) = delete;

  // The advance of each byte of `text` (a character's, or a shaped
  // cluster's, at its first byte), made by `make` when not kept yet.
  const std::vector<double>& Advances(std::string_view text,
                                      const std::function<std::vector<double>()>& make);

 private:
  // Looked up by a view of the text, without a copy.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  std::unordered_map<std::string, std::vector<double>, Hash, std::equal_to<>> kept_;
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

  using Rules = BreakRules;

  // For each byte offset 0 ... text.size(), whether a line may start there
  // (the ends included), read as BreakPlaces reads it.
  std::vector<bool> Opportunities(std::string_view text, Rules rules = Rules::kRoot);

 private:
  std::array<std::unique_ptr<BreakPlaces>, 4> places_;
};

// How caption text is measured: with the font's metrics when there are any
// (and the faces libass falls back to, when given), else estimated from the
// caption size.
struct WidthMeasure {
  const CaptionFontMetrics* metrics = nullptr;  // none: estimate
  double font_size = 0;                         // used by the estimate
  LineBreaker* breaker = nullptr;               // none: one is made when needed
  FallbackFaces* fallbacks = nullptr;           // none: today's estimates
  ShapeCache* shapes = nullptr;                 // none: words shaped each time
};

// The width of a text in script pixels. With metrics, the text is cut into
// runs by the face that draws each character (the caption font, the face
// named for its script, or its fallback face) and by script, and each run
// shaped in its face; without the face, the font's advances are added up. A
// character no face has counts one em when it is wide and the default
// advance otherwise. The estimate counts 0.55 em a character. Marks drawn on
// other characters and format characters take no room of their own.
double CaptionTextWidth(const WidthMeasure& measure, std::string_view text);

// The advance of each byte of `text`, in script pixels: what a character, or
// a cluster shaped from several, adds to the width, at its first byte; the
// bytes of `text` add up to CaptionTextWidth.
std::vector<double> CaptionAdvances(const WidthMeasure& measure, std::string_view text);

// The width of the space between two words, at least one pixel.
double CaptionSpaceWidth(const WidthMeasure& measure);

// The height of one line of the text as libass draws it: the caption size,
// more when a fallback face (at its scale) reaches further above or below
// the baseline than the caption font does.
double CaptionLineHeight(const WidthMeasure& measure, std::string_view text);

// The word with the marks stacked on each of its letters (non-spacing and
// enclosing marks) kept while the letter and its marks, as their face draws
// them, stand no taller than a line and a quarter of that face; the first
// mark is always kept. Without a face to measure with, the first four
// marks on a letter are kept.
std::string KeepMarksThatFit(const WidthMeasure& measure, std::string_view word);

// The words of one caption as its events show them (escaped for ASS).
struct CaptionWords {
  std::vector<std::string_view> text;
  std::vector<bool> spaces;  // a space before the word (SpacesBefore)
  bool pop = false;          // each word grows to 125 % in its turn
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
// when the text has Kana, but not between two Han), inside words of Han and
// Kana too; inside a group of words too wide for a line at the next looser
// rules (inside other words and between Japanese phrases of Han, then where
// a Japanese word ends, then Unicode's root rules for Japanese, then
// between grapheme clusters); never inside an escape. No words give one
// empty line.
CaptionLines LayOutCaptionLines(const CaptionWords& words, const WidthMeasure& measure,
                                double max_width);

// A place in a caption's text: byte `offset` of word `word`.
struct TextPlace {
  std::size_t word = 0;
  std::size_t offset = 0;
  bool operator==(const TextPlace&) const = default;
};

// Where each piece starts when the caption, laid out in lines no wider than
// `max_width`, would take more than `max_lines` lines: consecutive pieces of
// at most `max_lines` lines where the text allows, as few as that allows and
// as even in width as they can be. Pieces start where a line may start
// between two words; where none would do, at any other join of two words;
// and inside a word only when the word alone takes more than `max_lines`
// lines, at the places its lines may start. {{0, 0}} when the caption fits
// (or has no words).
std::vector<TextPlace> CutCaptionForHeight(const CaptionWords& words, const WidthMeasure& measure,
                                           double max_width, std::size_t max_lines);

}  // namespace rb
