#include "render/caption_layout.h"

#include <fontconfig/fontconfig.h>
#include <hb.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/settings.h"
#include "core/text.h"
#include "projects/font_face.h"
#include "render/words.h"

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

// The back-slash of an escaped brace is not drawn.
bool EscapesBrace(std::string_view text, std::size_t at) {
  return text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == '{' || text[at + 1] == '}');
}

// The ascent and descent of a usual face, in ems (Thai's 1.51, CJK's 1.45,
// Devanagari's 1.30), and the least share of the size its letters would
// have at that height that a taller face is drawn at.
constexpr double kUsualHeight = 1.6;
constexpr double kSmallestLetters = 0.85;

// Letters of a script that tall faces draw small, and the Latin letters a
// reader sees as of the same height beside them: Burmese's round
// consonants stand as high as a round small letter, Arabic's alef as an
// 'l'. `usual` is the Latin letters' height as a share of the caption size
// when the caption font has none (DejaVu Sans Bold's).
struct LikeLetters {
  UScriptCode script;
  std::u32string_view letters;
  std::u32string_view latin;
  double usual;
};
constexpr LikeLetters kLikeLetters[] = {
    {USCRIPT_MYANMAR, U"\u1000\u1002\u1019", U"o", 0.493},
    {USCRIPT_ARABIC, U"\u0627", U"l", 0.653},
};

struct HbFontDeleter {
  void operator()(hb_font_t* font) const { hb_font_destroy(font); }
};

}  // namespace

struct ShapingFace {
  std::unique_ptr<hb_font_t, HbFontDeleter> font;  // scaled in font units
  double pixels_per_unit = 0;
  double ascent_share = 0.8;
  double descent_share = 0.2;
  double scale = 1;
  double height_em = 0;  // ascent plus descent, in ems
  std::string family;

  bool Has(char32_t c) const {
    hb_codepoint_t glyph = 0;
    return hb_font_get_nominal_glyph(font.get(), c, &glyph) != 0;
  }

  // The height of the ink of `letters` together, in script pixels at the
  // size libass gives the face (its scale aside); none when the face lacks
  // one of them.
  std::optional<double> InkHeight(std::u32string_view letters) const {
    double top = -std::numeric_limits<double>::infinity();
    double bottom = std::numeric_limits<double>::infinity();
    for (const char32_t c : letters) {
      hb_codepoint_t glyph = 0;
      hb_glyph_extents_t extents{};
      if (hb_font_get_nominal_glyph(font.get(), c, &glyph) == 0 ||
          hb_font_get_glyph_extents(font.get(), glyph, &extents) == 0) {
        return std::nullopt;
      }
      top = std::fmax(top, extents.y_bearing);
      bottom = std::fmin(bottom, extents.y_bearing + extents.height);
    }
    if (!(top > bottom)) return std::nullopt;
    return (top - bottom) * pixels_per_unit;
  }
};

namespace {

// The face of the font file for shaping, sized as libass sizes it for
// `font_size`; none when HarfBuzz or FreeType cannot read it.
std::shared_ptr<ShapingFace> OpenShapingFace(const std::filesystem::path& path, long index,
                                             FT_Face ft, double font_size) {
  const std::optional<VerticalExtent> extent = LibassExtent(ft);
  if (!extent) return nullptr;
  hb_blob_t* blob = hb_blob_create_from_file_or_fail(path.c_str());
  if (blob == nullptr) return nullptr;
  hb_face_t* face = hb_face_create(blob, static_cast<unsigned>(index));
  hb_blob_destroy(blob);
  hb_font_t* font = hb_font_create(face);
  hb_face_destroy(face);
  auto shaping = std::make_shared<ShapingFace>();
  shaping->font.reset(font);
  const double height = extent->ascent + extent->descent;
  shaping->pixels_per_unit = font_size / height;
  shaping->ascent_share = extent->ascent / height;
  shaping->descent_share = extent->descent / height;
  if (ft->units_per_EM > 0) shaping->height_em = height / ft->units_per_EM;
  if (ft->family_name != nullptr) shaping->family = ft->family_name;
  return shaping;
}

// The script's run breaks: a run goes on through characters of no script of
// their own (spaces, digits, punctuation, marks).
UScriptCode ScriptOf(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  return U_FAILURE(status) ? USCRIPT_COMMON : script;
}

// Shapes text[begin, end) in `face`, with the text around it as context so
// that letters at its ends join as they would, and hands `each` every glyph
// with its position.
template <typename Each>
void ShapeInContext(const ShapingFace& face, std::string_view text, std::size_t begin,
                    std::size_t end, Each each) {
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()),
                     static_cast<unsigned>(begin), static_cast<int>(end - begin));
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(face.font.get(), buffer, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* position = hb_buffer_get_glyph_positions(buffer, &count);
  for (unsigned g = 0; g < count; ++g) each(info[g], position[g]);
  hb_buffer_destroy(buffer);
}

// Adds the advances of text[begin, end) shaped in `face` to `out`, each
// cluster's at its first byte.
void ShapeRun(const ShapingFace& face, std::string_view text, std::size_t begin, std::size_t end,
              double* out) {
  const double scale = face.pixels_per_unit * face.scale;
  ShapeInContext(face, text, begin, end,
                 [&](const hb_glyph_info_t& info, const hb_glyph_position_t& position) {
                   if (info.cluster >= begin && info.cluster < end) {
                     out[info.cluster] += position.x_advance * scale;
                   }
                 });
}

}  // namespace

std::optional<CaptionFontMetrics> build_caption_font_metrics(const std::filesystem::path& font,
                                                             std::uint32_t size, long index) {
  const auto bytes = read_file_bytes(font);
  if (!bytes) return std::nullopt;
  const auto face = FontFace::Open(*bytes, index);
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
    metrics.pixels_per_unit = size / (extent->ascent + extent->descent);
  }
  metrics.face = OpenShapingFace(font, index, face->get(), size);
  return metrics;
}

namespace {

// fontconfig's best match for the family in bold, as libass asks for the
// caption's face (`config` none: the system's fonts).
std::optional<FontFile> MatchBoldFace(FcConfig* config, const std::string& family) {
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return std::nullopt;
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_BOLD);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return std::nullopt;
  std::optional<FontFile> found;
  FcChar8* file = nullptr;
  int index = 0;
  if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    found = FontFile{reinterpret_cast<const char*>(file), index};
  }
  FcPatternDestroy(match);
  return found;
}

}  // namespace

std::optional<FontFile> find_caption_face(const std::filesystem::path& fonts_folder,
                                          std::string_view family) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return std::nullopt;
  FcConfigAppFontAddDir(config, reinterpret_cast<const FcChar8*>(fonts_folder.c_str()));
  std::optional<FontFile> found = MatchBoldFace(config, std::string(family));
  FcConfigDestroy(config);
  return found;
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

bool TakesNoRoom(char32_t c) {
  const std::int8_t category = u_charType(static_cast<UChar32>(c));
  return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
         category == U_FORMAT_CHAR;
}

bool CaptionFontHas(const CaptionFontMetrics& metrics, char32_t c) {
  return metrics.face ? metrics.face->Has(c) : metrics.advances.contains(c);
}

std::string_view FaceFamily(const ShapingFace& face) { return face.family; }
double FaceScale(const ShapingFace& face) { return face.scale; }

bool JoinsArabic(const ShapingFace& face, std::string_view text) {
  // A letter that joins on both sides, between two tatweels, takes its
  // medial form: a face without that form draws the letter alone, the
  // glyph it gives the letter by itself.
  std::unordered_map<char32_t, bool> seen;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = NextChar(text, i);
    if (!uscript_hasScript(static_cast<UChar32>(c), USCRIPT_ARABIC) ||
        !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || !seen.emplace(c, true).second) {
      continue;
    }
    const auto joining = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE);
    if (joining != U_JT_DUAL_JOINING && joining != U_JT_RIGHT_JOINING) continue;
    const auto glyph_of = [&](std::u32string_view letters, std::size_t at) {
      hb_buffer_t* buffer = hb_buffer_create();
      hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(letters.data()),
                          static_cast<int>(letters.size()), 0, static_cast<int>(letters.size()));
      hb_buffer_guess_segment_properties(buffer);
      hb_shape(face.font.get(), buffer, nullptr, 0);
      unsigned count = 0;
      const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
      hb_codepoint_t glyph = 0;
      for (unsigned g = 0; g < count; ++g) {
        if (info[g].cluster == at) glyph = info[g].codepoint;
      }
      hb_buffer_destroy(buffer);
      return glyph;
    };
    const std::u32string alone(1, c), joined = std::u32string(U"\u0640") + c + U"\u0640";
    const hb_codepoint_t own = glyph_of(alone, 0);
    if (own == 0 || own == glyph_of(joined, 1)) return false;
  }
  return true;
}

struct FallbackFaces::State {
  double font_size;
  std::shared_ptr<const ShapingFace> caption;  // the caption font's face, if any
  bool listed = false;
  FcFontSet* sorted = nullptr;
  std::unordered_map<std::string, std::shared_ptr<ShapingFace>> faces;  // by family
  std::unordered_map<char32_t, const ShapingFace*> by_char;
  std::vector<std::pair<UScriptCode, std::shared_ptr<ShapingFace>>> named;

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
  std::shared_ptr<ShapingFace> Open(const std::string& family) {
    const std::optional<FontFile> file = MatchBoldFace(nullptr, family);
    if (!file) return nullptr;
    std::shared_ptr<ShapingFace> face;
    if (const auto font = FontFace::OpenFile(file->path, file->index)) {
      face = OpenShapingFace(file->path, file->index, font->get(), font_size);
    }
    if (face) face->scale = DrawnScale(*face);
    return face;
  }

  // How much larger than libass's size a face is drawn. libass sizes a face
  // by its ascent and descent; a face that keeps unusual room above and
  // below its letters for stacked marks (Myanmar's: 2.18 ems, Naskh
  // Arabic's: 1.70) would draw them far smaller than the caption font draws
  // its own. Such a face is drawn with the letters of kLikeLetters it has as
  // tall as the caption font's like Latin letters; a tall face of another
  // script at least kSmallestLetters as large as it would be were its ascent
  // and descent kUsualHeight.
  double DrawnScale(const ShapingFace& face) const {
    if (face.height_em <= kUsualHeight) return 1;
    for (const LikeLetters& like : kLikeLetters) {
      const std::optional<double> drawn = face.InkHeight(like.letters);
      if (!drawn) continue;
      const std::optional<double> latin =
          caption ? caption->InkHeight(like.latin) : std::nullopt;
      return std::fmax(1, (latin ? *latin : like.usual * font_size) / *drawn);
    }
    return std::fmax(1, kSmallestLetters * face.height_em / kUsualHeight);
  }

  const ShapingFace* Find(char32_t c) {
    if (!listed) List();
    if (sorted == nullptr) return nullptr;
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
      if (!face->second || !face->second->Has(c)) return nullptr;
      return face->second.get();
    }
    return nullptr;
  }
};

FallbackFaces::FallbackFaces(double font_size, const CaptionFontMetrics* caption)
    : state_(std::make_unique<State>()) {
  state_->font_size = font_size;
  if (caption != nullptr) state_->caption = caption->face;
}
FallbackFaces::~FallbackFaces() = default;

const ShapingFace* FallbackFaces::FaceFor(char32_t c) {
  if (const ShapingFace* named = NamedFaceFor(c)) return named;
  auto found = state_->by_char.find(c);
  if (found == state_->by_char.end()) found = state_->by_char.emplace(c, state_->Find(c)).first;
  return found->second;
}

std::optional<FallbackGlyph> FallbackFaces::Glyph(char32_t c) {
  const ShapingFace* face = FaceFor(c);
  if (face == nullptr) return std::nullopt;
  hb_codepoint_t glyph = 0;
  hb_font_get_nominal_glyph(face->font.get(), c, &glyph);
  const double advance = static_cast<double>(hb_font_get_glyph_h_advance(face->font.get(), glyph));
  return FallbackGlyph{advance * face->pixels_per_unit * face->scale, face->ascent_share,
                       face->descent_share, face->scale};
}

bool FallbackFaces::NameFace(int script, const std::string& family) {
  std::shared_ptr<ShapingFace> face = state_->Open(family);
  if (!face) return false;
  state_->named.emplace_back(static_cast<UScriptCode>(script), std::move(face));
  return true;
}

const ShapingFace* FallbackFaces::NamedFaceFor(char32_t c) {
  for (const auto& [script, face] : state_->named) {
    if (uscript_hasScript(static_cast<UChar32>(c), script) && face->Has(c)) return face.get();
  }
  return nullptr;
}

ShapeCache::ShapeCache() = default;
ShapeCache::~ShapeCache() = default;

const std::vector<double>& ShapeCache::Advances(std::string_view text,
                                                const std::function<std::vector<double>()>& make) {
  auto found = kept_.find(text);
  if (found == kept_.end()) found = kept_.emplace(std::string(text), make()).first;
  return found->second;
}

LineBreaker::LineBreaker() = default;
LineBreaker::~LineBreaker() = default;

std::vector<bool> LineBreaker::Opportunities(std::string_view text, Rules rules) {
  std::unique_ptr<BreakPlaces>& places = places_[static_cast<std::size_t>(rules)];
  if (!places) places = std::make_unique<BreakPlaces>(rules);
  return places->Read(text);
}

namespace {

// The face that draws `c`: the one named for its script, the caption
// font's, or its fallback; none when no face has it (or there are no faces).
const ShapingFace* DrawingFace(const WidthMeasure& measure, char32_t c) {
  const CaptionFontMetrics& m = *measure.metrics;
  if (measure.fallbacks != nullptr) {
    if (const ShapingFace* named = measure.fallbacks->NamedFaceFor(c)) return named;
  }
  if (m.face && m.face->Has(c)) return m.face.get();
  return measure.fallbacks != nullptr ? measure.fallbacks->FaceFor(c) : nullptr;
}

// The advances of `text` with the caption font's own advances added up (no
// face to shape with): a character the font lacks in its fallback face,
// else one em when wide and the default advance otherwise.
void AddedAdvances(const WidthMeasure& measure, std::string_view text, double* out) {
  const CaptionFontMetrics& m = *measure.metrics;
  const double scale =
      m.pixels_per_unit > 0 ? m.pixels_per_unit : m.font_size / m.units_per_em;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const bool skip = EscapesBrace(text, i);
    const char32_t c = NextChar(text, i);
    if (skip || TakesNoRoom(c)) continue;
    if (const auto found = m.advances.find(c); found != m.advances.end()) {
      out[at] = found->second * scale;
    } else if (const std::optional<FallbackGlyph> glyph =
                   measure.fallbacks != nullptr ? measure.fallbacks->Glyph(c) : std::nullopt) {
      out[at] = glyph->advance;
    } else {
      out[at] = (IsWideChar(c) ? m.units_per_em : m.default_advance) * scale;
    }
  }
}

// The advances of `text` shaped: runs of one face and one script, each
// shaped in its face; a character no face has as AddedAdvances counts it.
void ShapedAdvances(const WidthMeasure& measure, std::string_view text, double* out) {
  const CaptionFontMetrics& m = *measure.metrics;
  const double scale = m.pixels_per_unit > 0 ? m.pixels_per_unit : m.font_size / m.units_per_em;
  std::size_t run = 0;
  const ShapingFace* run_face = nullptr;
  UScriptCode run_script = USCRIPT_COMMON;
  const auto close = [&](std::size_t end) {
    if (run_face != nullptr && end > run) ShapeRun(*run_face, text, run, end, out);
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (EscapesBrace(text, i)) {
      // Not drawn: it ends the run, which goes on after it.
      close(at);
      ++i;
      run = i;
      continue;
    }
    const char32_t c = NextChar(text, i);
    if (TakesNoRoom(c)) continue;  // stays with its run, shaped with it
    const ShapingFace* face = DrawingFace(measure, c);
    UScriptCode script = ScriptOf(c);
    if (script == USCRIPT_COMMON || script == USCRIPT_INHERITED) script = run_script;
    if (face != run_face || script != run_script) {
      close(at);
      run = at;
      run_face = face;
      run_script = script;
    }
    if (face == nullptr) out[at] = (IsWideChar(c) ? m.units_per_em : m.default_advance) * scale;
  }
  close(text.size());
}

}  // namespace

std::vector<double> CaptionAdvances(const WidthMeasure& measure, std::string_view text) {
  std::vector<double> out(text.size(), 0.0);
  if (measure.metrics == nullptr) {
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t at = i;
      const bool skip = EscapesBrace(text, i);
      const char32_t c = NextChar(text, i);
      if (!skip && !TakesNoRoom(c)) out[at] = measure.font_size * 0.55;
    }
  } else if (measure.metrics->face) {
    ShapedAdvances(measure, text, out.data());
  } else {
    AddedAdvances(measure, text, out.data());
  }
  return out;
}

double CaptionTextWidth(const WidthMeasure& measure, std::string_view text) {
  const auto sum = [](const std::vector<double>& advances) {
    double width = 0;
    for (const double advance : advances) width += advance;
    return width;
  };
  if (measure.shapes != nullptr && measure.metrics != nullptr) {
    return sum(measure.shapes->Advances(text, [&] { return CaptionAdvances(measure, text); }));
  }
  return sum(CaptionAdvances(measure, text));
}

double CaptionSpaceWidth(const WidthMeasure& measure) {
  if (measure.metrics != nullptr) return std::fmax(CaptionTextWidth(measure, " "), 1);
  return std::fmax(0.55 * measure.font_size, 1);
}

double CaptionLineHeight(const WidthMeasure& measure, std::string_view text) {
  if (measure.metrics == nullptr) return measure.font_size;
  const CaptionFontMetrics& m = *measure.metrics;
  double ascent = m.ascent_share, descent = m.descent_share;
  const auto reach = [&](double up, double down, double scale) {
    ascent = std::fmax(ascent, up * scale);
    descent = std::fmax(descent, down * scale);
  };
  for (std::size_t i = 0; measure.fallbacks != nullptr && i < text.size();) {
    const char32_t c = NextChar(text, i);
    if (TakesNoRoom(c)) continue;
    if (m.face) {
      const ShapingFace* face = DrawingFace(measure, c);
      if (face != nullptr && face != m.face.get()) {
        reach(face->ascent_share, face->descent_share, face->scale);
      }
    } else if (!m.advances.contains(c)) {
      if (const std::optional<FallbackGlyph> glyph = measure.fallbacks->Glyph(c)) {
        reach(glyph->ascent_share, glyph->descent_share, glyph->scale);
      }
    }
  }
  return m.font_size * (ascent + descent);
}

namespace {

// How tall the marks stacked on one letter may stand, letter included, in
// lines of the face that draws them: a little past one line, as vocalised
// Arabic stands over a lam in a face that keeps little room above its
// letters. Without a face to measure, the marks kept on one letter.
constexpr double kTallestStack = 1.25;
constexpr std::size_t kDeepestUnmeasured = 4;

bool IsMark(char32_t c) {
  const std::int8_t category = u_charType(static_cast<UChar32>(c));
  return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK;
}

// Whether text[begin, end), a letter and the marks on it, stands no taller
// than kTallestStack lines in `face`. Glyphs the face lacks are left out:
// the renderer draws them from another face, not stacked on the letter.
bool StackFits(const ShapingFace& face, std::string_view text, std::size_t begin, std::size_t end) {
  double top = -std::numeric_limits<double>::infinity();
  double bottom = std::numeric_limits<double>::infinity();
  ShapeInContext(face, text, begin, end,
                 [&](const hb_glyph_info_t& info, const hb_glyph_position_t& position) {
                   hb_glyph_extents_t extents{};
                   if (info.codepoint == 0 ||
                       hb_font_get_glyph_extents(face.font.get(), info.codepoint, &extents) == 0) {
                     return;
                   }
                   top = std::fmax(top, position.y_offset + extents.y_bearing);
                   bottom = std::fmin(bottom, position.y_offset + extents.y_bearing + extents.height);
                 });
  // The face's ascent and descent together, in font units, are one line.
  const double line = face.height_em * hb_face_get_upem(hb_font_get_face(face.font.get()));
  return !(top > bottom) || top - bottom <= kTallestStack * line;
}

}  // namespace

std::string KeepMarksThatFit(const WidthMeasure& measure, std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size();) {
    // A letter (none at the start of a word that starts with marks) and the
    // marks after it.
    const std::size_t begin = i;
    const char32_t letter = NextChar(word, i);
    if (IsMark(letter)) i = begin;
    const std::size_t letter_end = i;
    std::vector<std::size_t> mark_ends;
    for (std::size_t j = i; j < word.size() && IsMark(NextChar(word, j)); i = j) {
      mark_ends.push_back(j);
    }
    std::size_t kept = mark_ends.size();
    if (kept > 1) {
      const ShapingFace* face =
          measure.metrics != nullptr ? DrawingFace(measure, letter) : nullptr;
      if (face == nullptr) {
        kept = std::min(kept, kDeepestUnmeasured);
      } else if (!StackFits(*face, word, begin, mark_ends.back())) {
        // The most marks that fit, the first always kept: each mark only
        // makes the stack taller.
        std::size_t low = 1, high = kept - 1;
        while (low < high) {
          const std::size_t middle = (low + high + 1) / 2;
          if (StackFits(*face, word, begin, mark_ends[middle - 1])) {
            low = middle;
          } else {
            high = middle - 1;
          }
        }
        kept = low;
      }
    }
    out += word.substr(begin, (kept > 0 ? mark_ends[kept - 1] : letter_end) - begin);
  }
  return out;
}

namespace {

// How loosely a line may start at a place: the layout breaks a stretch too
// wide for a line at the next level only.
constexpr std::int8_t kJoin = 0;        // a join with a space, or one Unicode allows
constexpr std::int8_t kInWord = 1;      // inside a word, where Unicode allows
constexpr std::int8_t kWordEnd = 2;     // Japanese: the end of a dictionary word inside a phrase
constexpr std::int8_t kLooser = 3;      // Japanese: Unicode's root rules
constexpr std::int8_t kGrapheme = 4;    // between grapheme clusters
constexpr std::int8_t kNowhere = 5;

// Widths are sums of fractions: a line as wide as the room fits it.
constexpr double kSlack = 1e-6;

// A stretch of the caption's text that stays on one line.
struct Atom {
  std::size_t begin;
  std::size_t end;
  bool gap;  // a space before it, dropped at a line start
};

// The characters on either side of byte `at` (the first byte of a
// character); 0 past either end.
std::pair<char32_t, char32_t> CharsAround(std::string_view text, std::size_t at) {
  std::size_t before = at;
  while (before > 0) {
    --before;
    if ((static_cast<unsigned char>(text[before]) & 0xC0) != 0x80) break;
  }
  std::size_t i = before, j = at;
  return {at > 0 ? NextChar(text, i) : 0, j < text.size() ? NextChar(text, j) : 0};
}

// Han and Kana on both sides of byte `at`: a place inside a word where a
// reader of Chinese or Japanese sees no more of a join than between words.
bool BetweenUnspaced(std::string_view text, std::size_t at) {
  const auto [before, after] = CharsAround(text, at);
  return before != 0 && after != 0 && WrittenWithoutSpaces(before) && WrittenWithoutSpaces(after);
}

// Han on both sides of byte `at`. ICU parts Japanese phrases there inside
// compounds (観光|客が, 伝統|的な, 全国|各地から), which a reader keeps whole:
// such a place is a looser one.
bool BetweenHan(std::string_view text, std::size_t at) {
  const auto [before, after] = CharsAround(text, at);
  return before != 0 && after != 0 && ScriptOf(before) == USCRIPT_HAN &&
         ScriptOf(after) == USCRIPT_HAN;
}

// The largest of values[from ... to], in constant time.
class RangeMax {
 public:
  explicit RangeMax(std::vector<double> values) {
    table_.push_back(std::move(values));
    const std::size_t n = table_[0].size();
    for (std::size_t span = 2; span <= n; span *= 2) {
      const std::vector<double>& below = table_.back();
      std::vector<double> level(n - span + 1);
      for (std::size_t i = 0; i + span <= n; ++i) {
        level[i] = std::fmax(below[i], below[i + span / 2]);
      }
      table_.push_back(std::move(level));
    }
  }
  double Of(std::size_t from, std::size_t to) const {
    if (from > to) return 0;
    std::size_t k = 0;
    while ((std::size_t{2} << k) <= to - from + 1) ++k;
    return std::fmax(table_[k][from], table_[k][to + 1 - (std::size_t{1} << k)]);
  }

 private:
  std::vector<std::vector<double>> table_;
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
    space_ = CaptionSpaceWidth(measure);
    // Each word is measured (shaped) on its own, once for the file.
    upto_.assign(text_.size() + 1, 0.0);
    std::size_t at = 0;
    for (std::size_t w = 0; w < count; ++w) {
      if (starts_[w] > at) {
        upto_[at + 1] = upto_[at] + space_;
        at = starts_[w];
      }
      const std::string_view word = words.text[w];
      const auto add = [&](const std::vector<double>& advances) {
        for (std::size_t b = 0; b < word.size(); ++b) upto_[at + b + 1] = upto_[at + b] + advances[b];
      };
      if (measure.shapes != nullptr) {
        add(measure.shapes->Advances(word, [&] { return CaptionAdvances(measure, word); }));
      } else {
        add(CaptionAdvances(measure, word));
      }
      at = ends_[w];
    }
    word_widths_.reserve(count);
    for (std::size_t w = 0; w < count; ++w) word_widths_.push_back(Width(starts_[w], ends_[w]));
    widest_word_.emplace(word_widths_);
    MakeAtoms(words, max_width);
    // The room of atoms 0 ... a-1 laid end to end, and each atom's words.
    along_.assign(atoms_.size() + 1, 0.0);
    for (std::size_t a = 0; a < atoms_.size(); ++a) {
      along_[a + 1] = along_[a] + Width(atoms_[a].begin, atoms_[a].end) +
                      (a > 0 && atoms_[a].gap ? space_ : 0);
      first_word_.push_back(WordAt(atoms_[a].begin));
      last_word_.push_back(WordAt(atoms_[a].end - 1));
    }
  }

  const std::vector<Atom>& atoms() const { return atoms_; }
  const std::vector<std::int8_t>& levels() const { return level_; }

  double Width(std::size_t begin, std::size_t end) const { return upto_[end] - upto_[begin]; }

  // The room atoms first ... last take on one line: their widths, the
  // spaces between them and, when words pop, a quarter of the widest part
  // of a word among them.
  double Need(std::size_t first, std::size_t last) const {
    double width = along_[last + 1] - along_[first] - (first > 0 && atoms_[first].gap ? space_ : 0);
    if (!pop_) return width;
    const std::size_t begin = atoms_[first].begin, end = atoms_[last].end;
    const std::size_t wf = first_word_[first], wl = last_word_[last];
    double widest = 0;
    if (wf == wl) {
      widest = Width(begin, end);
    } else {
      widest = std::fmax(Width(begin, ends_[wf]), Width(starts_[wl], end));
      widest = std::fmax(widest, widest_word_->Of(wf + 1, wl - 1));
    }
    return width + 0.25 * widest;
  }

  // The first word whose text ends after byte `at`.
  std::size_t WordAt(std::size_t at) const {
    return static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), at) - ends_.begin());
  }
  std::size_t WordStart(std::size_t w) const { return starts_[w]; }
  std::size_t WordEnd(std::size_t w) const { return ends_[w]; }
  std::size_t FirstWord(std::size_t atom) const { return first_word_[atom]; }
  std::size_t LastWord(std::size_t atom) const { return last_word_[atom]; }
  double SpaceWidth() const { return space_; }

 private:
  // The room of a stretch alone on a line.
  double StretchNeed(std::size_t begin, std::size_t end) const {
    double width = Width(begin, end);
    if (!pop_) return width;
    double widest = 0;
    for (std::size_t w = WordAt(begin); w < starts_.size() && starts_[w] < end; ++w) {
      widest = std::fmax(widest, Width(std::max(begin, starts_[w]), std::min(end, ends_[w])));
    }
    return width + 0.25 * widest;
  }

  void MakeAtoms(const CaptionWords& words, double max_width) {
    const std::size_t count = words.text.size();
    if (count == 0) return;
    level_.assign(text_.size() + 1, kNowhere);
    level_[0] = kJoin;
    // Unicode is asked only where a line could not start otherwise: at a
    // join without a space, inside a word of Han or Kana, or inside a word
    // too wide for a line.
    bool ask = false;
    for (std::size_t w = 0; w < count; ++w) {
      if (w > 0 && words.spaces[w]) level_[starts_[w]] = kJoin;
      ask = ask || (w > 0 && !words.spaces[w]) ||
            word_widths_[w] * (pop_ ? 1.25 : 1) > max_width + kSlack;
    }
    for (std::size_t i = 0; !ask && i < text_.size();) ask = WrittenWithoutSpaces(NextChar(text_, i));
    if (ask) {
      std::optional<LineBreaker> own;
      LineBreaker& breaker = measure_.breaker != nullptr ? *measure_.breaker : own.emplace();
      const bool japanese = HasKana(text_);
      const std::vector<bool> primary = breaker.Opportunities(
          text_, japanese ? LineBreaker::Rules::kJapanesePhrases : LineBreaker::Rules::kRoot);
      // Japanese phrases too wide for a line break where a word ends (and
      // Unicode's root rules allow a line to start), before they break
      // between any two characters: 観光客 stays whole.
      std::vector<bool> root, word_ends;
      if (japanese) {
        root = breaker.Opportunities(text_, LineBreaker::Rules::kRoot);
        word_ends = breaker.Opportunities(text_, LineBreaker::Rules::kJapaneseWords);
      }
      const std::vector<bool> graphemes = breaker.Opportunities(text_, LineBreaker::Rules::kGraphemes);
      for (std::size_t w = 0; w < count; ++w) {
        for (std::size_t at = starts_[w]; at < ends_[w]; ++at) {
          if (at == 0 || level_[at] == kJoin || text_[at - 1] == '\\') continue;
          const bool join = at == starts_[w];
          const bool phrase = BetweenUnspaced(text_, at) && !(japanese && BetweenHan(text_, at));
          level_[at] = primary[at] ? (join || phrase ? kJoin : kInWord)
                       : !root.empty() && root[at] ? (word_ends[at] ? kWordEnd : kLooser)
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
        if (at == begin || level_[at] != kJoin) continue;
        const std::size_t end = at == starts_[w] && words.spaces[w] ? ends_[w - 1] : at;
        Cut(begin, end, gap, kInWord, max_width);
        begin = at;
        gap = at == starts_[w] && words.spaces[w];
      }
    }
    Cut(begin, text_.size(), gap, kInWord, max_width);
  }

  void Cut(std::size_t begin, std::size_t end, bool gap, std::int8_t next, double max_width) {
    if (next >= kNowhere || StretchNeed(begin, end) <= max_width + kSlack) {
      atoms_.push_back({begin, end, gap});
      return;
    }
    std::size_t from = begin;
    bool first_gap = gap;
    for (std::size_t at = begin + 1; at < end; ++at) {
      if (level_[at] != next) continue;
      Cut(from, at, first_gap, static_cast<std::int8_t>(next + 1), max_width);
      from = at;
      first_gap = false;
    }
    Cut(from, end, first_gap, static_cast<std::int8_t>(next + 1), max_width);
  }

  const WidthMeasure& measure_;
  bool pop_;
  std::string text_;
  std::vector<std::size_t> starts_, ends_;
  std::vector<double> upto_;
  std::vector<double> word_widths_;
  std::optional<RangeMax> widest_word_;
  double space_ = 0;
  std::vector<std::int8_t> level_;
  std::vector<Atom> atoms_;
  std::vector<double> along_;
  std::vector<std::size_t> first_word_, last_word_;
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

std::vector<TextPlace> CutCaptionForHeight(const CaptionWords& words, const WidthMeasure& measure,
                                           double max_width, std::size_t max_lines) {
  max_lines = std::max<std::size_t>(max_lines, 1);
  const CaptionText text(words, measure, max_width);
  const std::vector<Atom>& atoms = text.atoms();
  const std::size_t n = atoms.size();
  if (n == 0 || GreedyLines(text, 0, n, max_width).size() <= max_lines) return {{0, 0}};
  // Where a piece may start, best first: where a line may start at a join
  // of two words; at any other join; inside a word that alone takes more
  // than max_lines lines.
  constexpr int kLineStart = 0, kOtherJoin = 1, kInsideTall = 2, kNever = 3;
  std::vector<int> cut(n + 1, kNever);
  cut[n] = kLineStart;
  for (std::size_t a = 0; a < n;) {
    const std::size_t w = text.FirstWord(a);
    const bool starts_word = atoms[a].begin == text.WordStart(w);
    if (starts_word) cut[a] = text.levels()[atoms[a].begin] == kJoin ? kLineStart : kOtherJoin;
    // The atoms that start inside word w.
    std::size_t end = a + 1;
    while (end < n && atoms[end].begin < text.WordEnd(w)) ++end;
    if (starts_word && end - a > 1 && GreedyLines(text, a, end, max_width).size() > max_lines) {
      for (std::size_t inside = a + 1; inside < end; ++inside) cut[inside] = kInsideTall;
    }
    a = end;
  }
  // The first atom of each piece, filled greedily with pieces no wider (in
  // one line) than `width` and no taller than `max_lines`; each piece ends
  // at the best kind of place that keeps it within both.
  const auto pieces = [&](double width) {
    std::vector<std::size_t> firsts;
    std::size_t first = 0;
    while (first < n) {
      firsts.push_back(first);
      std::array<std::size_t, kNever> last_fit{};
      std::size_t line = first, lines = 1;
      std::size_t a = first;
      for (; a < n; ++a) {
        if (a > first && text.Need(line, a) > max_width + kSlack) {
          line = a;
          ++lines;
        }
        if (lines > max_lines || (a > first && text.Need(first, a) > width + kSlack)) break;
        if (cut[a + 1] < kNever) last_fit[static_cast<std::size_t>(cut[a + 1])] = a + 1;
      }
      if (a == n) break;
      std::size_t next = 0;
      for (const std::size_t fit : last_fit) {
        if (fit > first) {
          next = fit;
          break;
        }
      }
      if (next == 0) {
        // Nothing fits (an atom taller alone than the lines allow): the
        // piece goes on to the next place a piece may start.
        next = first + 1;
        while (next < n && cut[next] == kNever) ++next;
      }
      first = next;
    }
    return firsts;
  };
  const double total = text.Need(0, n - 1);
  const std::size_t fewest = pieces(total).size();
  double low = 0, high = total;
  for (int step = 0; step < 40 && high - low > 0.5; ++step) {
    const double middle = (low + high) / 2;
    (pieces(middle).size() <= fewest ? high : low) = middle;
  }
  std::vector<TextPlace> places;
  for (const std::size_t atom : pieces(high)) {
    const std::size_t w = text.FirstWord(atom);
    places.push_back({w, atoms[atom].begin - text.WordStart(w)});
  }
  return places;
}

}  // namespace rb
