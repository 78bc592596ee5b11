#include "render/caption_layout.h"

#include <fontconfig/fontconfig.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/settings.h"
#include "core/text.h"
#include "projects/font_face.h"

#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H

namespace rb {
namespace {

// A face's height above and below the baseline as libass sizes it (the way
// Windows' GDI does): the OS/2 table's Windows ascent and descent, else its
// typographic ones, else the bounding box. In font units, both positive.
struct VerticalExtent {
  double ascent;
  double descent;
};
std::optional<VerticalExtent> LibassExtent(FT_Face face) {
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  VerticalExtent extent{0, 0};
  if (os2 != nullptr && static_cast<short>(os2->usWinAscent) +
                                static_cast<short>(os2->usWinDescent) != 0) {
    extent = {static_cast<double>(static_cast<short>(os2->usWinAscent)),
              static_cast<double>(static_cast<short>(os2->usWinDescent))};
  } else if (os2 != nullptr && os2->sTypoAscender - os2->sTypoDescender != 0) {
    extent = {static_cast<double>(os2->sTypoAscender),
              -static_cast<double>(os2->sTypoDescender)};
  } else {
    extent = {static_cast<double>(face->bbox.yMax), -static_cast<double>(face->bbox.yMin)};
  }
  if (extent.ascent + extent.descent <= 0) return std::nullopt;
  return extent;
}

// Text measured in parts that add up without rounding: the caption font's
// units, the fallback faces' pixels, and characters for the estimate.
struct TextSpan {
  double units = 0;
  double pixels = 0;
  std::size_t chars = 0;
};

void AddChar(const WidthMeasure& measure, char32_t c, TextSpan& span) {
  if (TakesNoRoom(c)) return;
  ++span.chars;
  if (measure.metrics == nullptr) return;
  const CaptionFontMetrics& m = *measure.metrics;
  if (const auto found = m.advances.find(c); found != m.advances.end()) {
    span.units += found->second;
    return;
  }
  if (measure.fallbacks != nullptr) {
    if (const std::optional<FallbackGlyph> glyph = measure.fallbacks->Glyph(c)) {
      span.pixels += glyph->advance;
      return;
    }
  }
  span.units += IsWideChar(c) ? m.units_per_em : m.default_advance;
}

double SpanWidth(const WidthMeasure& measure, const TextSpan& span) {
  if (measure.metrics != nullptr) {
    return span.units / measure.metrics->units_per_em * measure.metrics->font_size + span.pixels;
  }
  return static_cast<double>(span.chars) * measure.font_size * 0.55;
}

// The back-slash of an escaped brace is not drawn.
bool EscapesBrace(std::string_view text, std::size_t at) {
  return text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == '{' || text[at + 1] == '}');
}

}  // namespace

std::optional<CaptionFontMetrics> build_caption_font_metrics(const std::filesystem::path& font,
                                                             std::uint32_t size) {
  const auto bytes = read_file_bytes(font);
  if (!bytes) return std::nullopt;
  const auto face = FontFace::Open(*bytes);
  if (!face || face->get()->units_per_EM == 0) return std::nullopt;
  CaptionFontMetrics metrics;
  metrics.units_per_em = face->get()->units_per_EM;
  metrics.font_size = size;
  for (char32_t c = 0x20; c <= 0xFFFE; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const FT_UInt glyph = FT_Get_Char_Index(face->get(), c);
    if (glyph == 0) continue;
    FT_Fixed advance = 0;
    if (FT_Get_Advance(face->get(), glyph, FT_LOAD_NO_SCALE, &advance) != 0) continue;
    metrics.advances.emplace(c, static_cast<double>(advance));
  }
  const auto zero = metrics.advances.find(U'0');
  metrics.default_advance =
      zero != metrics.advances.end() ? zero->second : 0.5 * metrics.units_per_em;
  if (const auto extent = LibassExtent(face->get())) {
    metrics.ascent_share = extent->ascent / (extent->ascent + extent->descent);
    metrics.descent_share = extent->descent / (extent->ascent + extent->descent);
  }
  return metrics;
}

double measure_text(const CaptionFontMetrics& metrics, std::string_view text) {
  double sum = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto found = metrics.advances.find(NextChar(text, i));
    sum += found != metrics.advances.end() ? found->second : metrics.default_advance;
  }
  return sum;
}

bool IsWideChar(char32_t c) {
  const auto width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH;
}

bool HasKana(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<UChar32>(NextChar(text, i));
    if ((uscript_hasScript(c, USCRIPT_HIRAGANA) || uscript_hasScript(c, USCRIPT_KATAKANA)) &&
        !uscript_hasScript(c, USCRIPT_HAN)) {
      return true;
    }
  }
  return false;
}

bool TakesNoRoom(char32_t c) {
  const std::int8_t category = u_charType(static_cast<UChar32>(c));
  return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
         category == U_FORMAT_CHAR;
}

struct FallbackFaces::State {
  struct Face {
    std::unique_ptr<FontFace> font;
    double scale;  // script pixels a font unit
    double ascent_share;
    double descent_share;
  };

  double font_size;
  bool listed = false;
  FcFontSet* sorted = nullptr;
  std::unordered_map<std::string, std::optional<Face>> faces;  // by family
  std::unordered_map<char32_t, std::optional<FallbackGlyph>> glyphs;

  ~State() {
    if (sorted != nullptr) FcFontSetDestroy(sorted);
  }

  // fontconfig's sans-serif faces in its order, each adding characters the
  // ones before it lack: the list libass falls back through.
  void List() {
    listed = true;
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) return;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    sorted = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
    FcPatternDestroy(pattern);
  }

  // The family's face in the caption's weight (the style is bold), as
  // libass picks it among the family's faces.
  std::optional<Face> Open(const std::string& family) {
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) return std::nullopt;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_BOLD);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) return std::nullopt;
    FcChar8* file = nullptr;
    int index = 0;
    std::unique_ptr<FontFace> font;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
      FcPatternGetInteger(match, FC_INDEX, 0, &index);
      font = FontFace::OpenFile(reinterpret_cast<const char*>(file), index);
    }
    FcPatternDestroy(match);
    if (!font) return std::nullopt;
    const std::optional<VerticalExtent> extent = LibassExtent(font->get());
    if (!extent) return std::nullopt;
    const double height = extent->ascent + extent->descent;
    return Face{std::move(font), font_size / height, extent->ascent / height,
                extent->descent / height};
  }

  std::optional<FallbackGlyph> Find(char32_t c) {
    if (!listed) List();
    if (sorted == nullptr) return std::nullopt;
    for (int i = 0; i < sorted->nfont; ++i) {
      FcCharSet* charset = nullptr;
      FcChar8* family = nullptr;
      if (FcPatternGetCharSet(sorted->fonts[i], FC_CHARSET, 0, &charset) != FcResultMatch ||
          !FcCharSetHasChar(charset, c) ||
          FcPatternGetString(sorted->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch) {
        continue;
      }
      const std::string name(reinterpret_cast<const char*>(family));
      auto face = faces.find(name);
      if (face == faces.end()) face = faces.emplace(name, Open(name)).first;
      if (!face->second) return std::nullopt;
      FT_Face ft = face->second->font->get();
      const FT_UInt glyph = FT_Get_Char_Index(ft, c);
      FT_Fixed advance = 0;
      if (glyph == 0 || FT_Get_Advance(ft, glyph, FT_LOAD_NO_SCALE, &advance) != 0) {
        return std::nullopt;
      }
      return FallbackGlyph{static_cast<double>(advance) * face->second->scale,
                           face->second->ascent_share, face->second->descent_share};
    }
    return std::nullopt;
  }
};

FallbackFaces::FallbackFaces(double font_size) : state_(std::make_unique<State>()) {
  state_->font_size = font_size;
}
FallbackFaces::~FallbackFaces() = default;

std::optional<FallbackGlyph> FallbackFaces::Glyph(char32_t c) {
  auto found = state_->glyphs.find(c);
  if (found == state_->glyphs.end()) found = state_->glyphs.emplace(c, state_->Find(c)).first;
  return found->second;
}

struct LineBreaker::Iterators {
  std::array<std::unique_ptr<icu::BreakIterator>, 3> made;
  std::array<bool, 3> failed{};
};

LineBreaker::LineBreaker() : iterators_(std::make_unique<Iterators>()) {}
LineBreaker::~LineBreaker() = default;

std::vector<bool> LineBreaker::Opportunities(std::string_view text, Rules rules) {
  std::vector<bool> starts(text.size() + 1, false);
  starts.front() = starts.back() = true;
  const auto kind = static_cast<std::size_t>(rules);
  std::unique_ptr<icu::BreakIterator>& iterator = iterators_->made[kind];
  if (!iterator && !iterators_->failed[kind]) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        rules == Rules::kRoot ? icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status)
        : rules == Rules::kJapanesePhrases
            ? icu::BreakIterator::createLineInstance(icu::Locale("ja@lw=phrase"), status)
            : icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !made) {
      iterators_->failed[kind] = true;
    } else {
      iterator = std::move(made);
    }
  }
  if (!iterator) return starts;
  // ICU counts in UTF-16 units: the byte offset where each unit's character
  // starts, and the end.
  icu::UnicodeString utf16;
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    utf16.append(static_cast<UChar32>(NextChar(text, i)));
    offsets.resize(static_cast<std::size_t>(utf16.length()), at);
  }
  offsets.push_back(text.size());
  iterator->setText(utf16);
  for (std::int32_t at = iterator->first(); at != icu::BreakIterator::DONE; at = iterator->next()) {
    starts[offsets[static_cast<std::size_t>(at)]] = true;
  }
  return starts;
}

double CaptionTextWidth(const WidthMeasure& measure, std::string_view text) {
  TextSpan span;
  for (std::size_t i = 0; i < text.size();) {
    const bool skip = EscapesBrace(text, i);
    const char32_t c = NextChar(text, i);
    if (!skip) AddChar(measure, c, span);
  }
  return SpanWidth(measure, span);
}

double CaptionSpaceWidth(const WidthMeasure& measure) {
  if (measure.metrics != nullptr) {
    const CaptionFontMetrics& m = *measure.metrics;
    return std::fmax(measure_text(m, " ") / m.units_per_em * m.font_size, 1);
  }
  return std::fmax(0.55 * measure.font_size, 1);
}

double CaptionLineHeight(const WidthMeasure& measure, std::string_view text) {
  if (measure.metrics == nullptr) return measure.font_size;
  const CaptionFontMetrics& m = *measure.metrics;
  double ascent = m.ascent_share, descent = m.descent_share;
  for (std::size_t i = 0; measure.fallbacks != nullptr && i < text.size();) {
    const char32_t c = NextChar(text, i);
    if (TakesNoRoom(c) || m.advances.contains(c)) continue;
    if (const std::optional<FallbackGlyph> glyph = measure.fallbacks->Glyph(c)) {
      ascent = std::fmax(ascent, glyph->ascent_share);
      descent = std::fmax(descent, glyph->descent_share);
    }
  }
  return m.font_size * (ascent + descent);
}

namespace {

// How loosely a line may start at a place: the layout breaks a stretch too
// wide for a line at the next level only.
constexpr std::int8_t kJoin = 0;        // a join with a space, or one Unicode allows
constexpr std::int8_t kInWord = 1;      // inside a word, where Unicode allows
constexpr std::int8_t kLooser = 2;      // Japanese: Unicode's root rules
constexpr std::int8_t kGrapheme = 3;    // between grapheme clusters
constexpr std::int8_t kNowhere = 4;

// Widths are sums of fractions: a line as wide as the room fits it.
constexpr double kSlack = 1e-6;

// A stretch of the caption's text that stays on one line.
struct Atom {
  std::size_t begin;
  std::size_t end;
  bool gap;  // a space before it, dropped at a line start
};

// One caption's words joined (a space where one goes), where each word
// lies, the width up to each byte, and its stretches.
class CaptionText {
 public:
  CaptionText(const CaptionWords& words, const WidthMeasure& measure, double max_width)
      : measure_(measure), pop_(words.pop) {
    const std::size_t count = words.text.size();
    for (std::size_t w = 0; w < count; ++w) {
      if (w > 0 && words.spaces[w]) text_ += ' ';
      starts_.push_back(text_.size());
      text_ += words.text[w];
      ends_.push_back(text_.size());
    }
    upto_.assign(text_.size() + 1, TextSpan{});
    for (std::size_t i = 0; i < text_.size();) {
      const std::size_t at = i;
      const bool skip = EscapesBrace(text_, i);
      const char32_t c = NextChar(text_, i);
      TextSpan span = upto_[at];
      if (!skip) AddChar(measure, c, span);
      for (std::size_t b = at + 1; b <= i; ++b) upto_[b] = span;
    }
    space_ = CaptionSpaceWidth(measure);
    MakeAtoms(words, max_width);
  }

  const std::vector<Atom>& atoms() const { return atoms_; }

  double Width(std::size_t begin, std::size_t end) const {
    const TextSpan& a = upto_[begin];
    const TextSpan& b = upto_[end];
    return SpanWidth(measure_, {b.units - a.units, b.pixels - a.pixels, b.chars - a.chars});
  }

  // The room atoms first ... last take on one line: their widths, the
  // spaces between them and, when words pop, a quarter of the widest part
  // of a word among them.
  double Need(std::size_t first, std::size_t last) const {
    double width = 0;
    for (std::size_t a = first; a <= last; ++a) {
      width += Width(atoms_[a].begin, atoms_[a].end) + (a > first && atoms_[a].gap ? space_ : 0);
    }
    if (!pop_) return width;
    return width + 0.25 * WidestWordPart(atoms_[first].begin, atoms_[last].end);
  }

  // The first word whose text ends after byte `at`.
  std::size_t WordAt(std::size_t at) const {
    return static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), at) - ends_.begin());
  }
  std::size_t WordStart(std::size_t w) const { return starts_[w]; }
  double SpaceWidth() const { return space_; }
  std::size_t WordEnd(std::size_t w) const { return ends_[w]; }

 private:
  double WidestWordPart(std::size_t begin, std::size_t end) const {
    double widest = 0;
    for (std::size_t w = WordAt(begin); w < starts_.size() && starts_[w] < end; ++w) {
      widest = std::fmax(widest, Width(std::max(begin, starts_[w]), std::min(end, ends_[w])));
    }
    return widest;
  }

  void MakeAtoms(const CaptionWords& words, double max_width) {
    const std::size_t count = words.text.size();
    if (count == 0) return;
    std::vector<std::int8_t> level(text_.size() + 1, kNowhere);
    level[0] = kJoin;
    // Unicode is asked only where a line could not start otherwise: at a
    // join without a space, or inside a word too wide for a line.
    bool ask = false;
    for (std::size_t w = 0; w < count; ++w) {
      if (w > 0 && words.spaces[w]) level[starts_[w]] = kJoin;
      ask = ask || (w > 0 && !words.spaces[w]) ||
            Width(starts_[w], ends_[w]) * (pop_ ? 1.25 : 1) > max_width + kSlack;
    }
    if (ask) {
      std::optional<LineBreaker> own;
      LineBreaker& breaker = measure_.breaker != nullptr ? *measure_.breaker : own.emplace();
      const bool japanese = HasKana(text_);
      const std::vector<bool> primary = breaker.Opportunities(
          text_, japanese ? LineBreaker::Rules::kJapanesePhrases : LineBreaker::Rules::kRoot);
      std::vector<bool> root;
      if (japanese) root = breaker.Opportunities(text_, LineBreaker::Rules::kRoot);
      const std::vector<bool> graphemes = breaker.Opportunities(text_, LineBreaker::Rules::kGraphemes);
      for (std::size_t w = 0; w < count; ++w) {
        const bool breakable = words.breakable.empty() || words.breakable[w];
        for (std::size_t at = starts_[w]; at < ends_[w]; ++at) {
          if (at == 0 || level[at] == kJoin || text_[at - 1] == '\\') continue;
          const bool join = at == starts_[w];
          if (!join && !breakable) continue;
          level[at] = primary[at]                 ? (join ? kJoin : kInWord)
                      : !root.empty() && root[at] ? kLooser
                      : graphemes[at]             ? kGrapheme
                                                  : kNowhere;
        }
      }
    }
    // Stretches between the places of the first level, each cut further
    // while it is too wide for a line.
    std::size_t begin = 0;
    bool gap = false;
    for (std::size_t w = 0; w < count; ++w) {
      for (std::size_t at = starts_[w]; at < ends_[w]; ++at) {
        if (at == begin || level[at] != kJoin) continue;
        const std::size_t end = at == starts_[w] && words.spaces[w] ? ends_[w - 1] : at;
        Cut(begin, end, gap, kInWord, level, max_width);
        begin = at;
        gap = at == starts_[w] && words.spaces[w];
      }
    }
    Cut(begin, text_.size(), gap, kInWord, level, max_width);
  }

  void Cut(std::size_t begin, std::size_t end, bool gap, std::int8_t next,
           const std::vector<std::int8_t>& level, double max_width) {
    atoms_.push_back({begin, end, gap});
    if (next >= kNowhere || Need(atoms_.size() - 1, atoms_.size() - 1) <= max_width + kSlack) return;
    atoms_.pop_back();
    std::size_t from = begin;
    bool first_gap = gap;
    for (std::size_t at = begin + 1; at < end; ++at) {
      if (level[at] != next) continue;
      Cut(from, at, first_gap, static_cast<std::int8_t>(next + 1), level, max_width);
      from = at;
      first_gap = false;
    }
    Cut(from, end, first_gap, static_cast<std::int8_t>(next + 1), level, max_width);
  }

  const WidthMeasure& measure_;
  bool pop_;
  std::string text_;
  std::vector<std::size_t> starts_, ends_;
  std::vector<TextSpan> upto_;
  double space_ = 0;
  std::vector<Atom> atoms_;
};

// The first atom of each line when atoms first ... end-1 are filled
// greedily into lines of at most `width`: the fewest lines there can be.
std::vector<std::size_t> GreedyLines(const CaptionText& text, std::size_t first, std::size_t end,
                                     double width) {
  std::vector<std::size_t> lines;
  if (first >= end) return lines;
  lines.push_back(first);
  for (std::size_t a = first + 1; a < end; ++a) {
    if (text.Need(lines.back(), a) > width + kSlack) lines.push_back(a);
  }
  return lines;
}

// The first atom of each of the fewest lines, the widest as narrow as that
// many lines allow, then as even as they can be (the least sum of squared
// room left on them, the last line's counting more): no last line is left
// with a word or two that the lines above could have shared.
std::vector<std::size_t> BalancedLines(const CaptionText& text, double max_width) {
  const std::size_t n = text.atoms().size();
  std::vector<std::size_t> greedy = GreedyLines(text, 0, n, max_width);
  const std::size_t k = greedy.size();
  if (k <= 1) return greedy;
  double low = 0, high = max_width;
  for (std::size_t a = 0; a < n; ++a) low = std::fmax(low, text.Need(a, a));
  high = std::fmax(high, low);
  for (int step = 0; step < 40 && high - low > 0.01; ++step) {
    const double middle = (low + high) / 2;
    (GreedyLines(text, 0, n, middle).size() <= k ? high : low) = middle;
  }
  // The widest line of the greedy fill at that width: a width some lines
  // reach, so that full lines leave no room at all.
  const std::vector<std::size_t> narrow = GreedyLines(text, 0, n, high);
  double widest = 0;
  for (std::size_t l = 0; l < narrow.size(); ++l) {
    widest = std::fmax(widest, text.Need(narrow[l], (l + 1 < narrow.size() ? narrow[l + 1] : n) - 1));
  }
  // cost[l][j]: the least cost of atoms 0 ... j-1 in l lines.
  constexpr double kNone = std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> cost(k + 1, std::vector<double>(n + 1, kNone));
  std::vector<std::vector<std::size_t>> from(k + 1, std::vector<std::size_t>(n + 1, 0));
  cost[0][0] = 0;
  for (std::size_t l = 1; l <= k; ++l) {
    for (std::size_t j = l; j <= n; ++j) {
      // The last line holds atoms i ... j-1; the shortest comes first, so a
      // tie keeps the fuller lines above.
      for (std::size_t i = j; i-- > l - 1;) {
        const double need = text.Need(i, j - 1);
        if (need > widest + kSlack) break;
        if (cost[l - 1][i] == kNone) continue;
        // Room left on the last line weighs more: a line of one word or two
        // under full ones reads worst at the end.
        const double room = widest - need;
        const double total = cost[l - 1][i] + room * room * (j == n ? 1.5 : 1);
        if (total < cost[l][j]) {
          cost[l][j] = total;
          from[l][j] = i;
        }
      }
    }
  }
  if (cost[k][n] == kNone) return greedy;
  std::vector<std::size_t> starts(k);
  for (std::size_t l = k, j = n; l > 0; j = from[l][j], --l) starts[l - 1] = from[l][j];
  return starts;
}

}  // namespace

CaptionLines LayOutCaptionLines(const CaptionWords& words, const WidthMeasure& measure,
                                double max_width) {
  CaptionLines lines;
  const CaptionText text(words, measure, max_width);
  const std::vector<Atom>& atoms = text.atoms();
  const std::vector<std::size_t> starts = BalancedLines(text, max_width);
  for (std::size_t l = 0; l < starts.size(); ++l) {
    const std::size_t begin = atoms[starts[l]].begin;
    const std::size_t end = l + 1 < starts.size() ? atoms[starts[l + 1] - 1].end : atoms.back().end;
    std::vector<LinePiece>& line = lines.emplace_back();
    for (std::size_t w = text.WordAt(begin); w < words.text.size() && text.WordStart(w) < end; ++w) {
      const std::size_t from = std::max(begin, text.WordStart(w));
      const std::size_t to = std::min(end, text.WordEnd(w));
      if (from < to) line.push_back({w, from - text.WordStart(w), to - text.WordStart(w)});
    }
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

std::vector<std::size_t> CutCaptionForHeight(const CaptionWords& words,
                                             const WidthMeasure& measure, double max_width,
                                             std::size_t max_lines) {
  const CaptionText text(words, measure, max_width);
  const std::vector<Atom>& atoms = text.atoms();
  const std::size_t n = atoms.size();
  if (n == 0 || GreedyLines(text, 0, n, max_width).size() <= std::max<std::size_t>(max_lines, 1)) {
    return {0};
  }
  // A piece may start at an atom that starts a word.
  std::vector<bool> cut(n + 1, false);
  cut[n] = true;
  for (std::size_t a = 0; a < n; ++a) {
    const std::size_t w = text.WordAt(atoms[a].begin);
    cut[a] = w < words.text.size() && text.WordStart(w) == atoms[a].begin;
  }
  // The first atom of each piece, filled greedily with pieces no wider (in
  // one line) than `width` and no taller than `max_lines`.
  const auto pieces = [&](double width) {
    std::vector<std::size_t> firsts;
    std::size_t first = 0;
    while (first < n) {
      firsts.push_back(first);
      std::size_t last_fit = 0, line = first, lines = 1;
      double along = 0;
      std::size_t a = first;
      for (; a < n; ++a) {
        if (a > first && text.Need(line, a) > max_width + kSlack) {
          line = a;
          ++lines;
        }
        along += text.Width(atoms[a].begin, atoms[a].end) +
                 (a > first && atoms[a].gap ? text.SpaceWidth() : 0);
        if (lines > max_lines || along > width + kSlack) break;
        if (cut[a + 1]) last_fit = a + 1;
      }
      if (a == n) break;
      if (last_fit == 0) {
        // A word alone too tall: it stands as a piece of its own.
        last_fit = first + 1;
        while (last_fit < n && !cut[last_fit]) ++last_fit;
      }
      first = last_fit;
    }
    return firsts;
  };
  const double total =
      text.Width(atoms.front().begin, atoms.back().end) + static_cast<double>(n) * text.SpaceWidth();
  const std::size_t fewest = pieces(total).size();
  double low = 0, high = total;
  for (int step = 0; step < 40 && high - low > 0.5; ++step) {
    const double middle = (low + high) / 2;
    (pieces(middle).size() <= fewest ? high : low) = middle;
  }
  std::vector<std::size_t> firsts;
  for (const std::size_t atom : pieces(high)) firsts.push_back(text.WordAt(atoms[atom].begin));
  return firsts;
}

}  // namespace rb
