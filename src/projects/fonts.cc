/*
 * Builds the list of fonts in a folder and serves it as the list_fonts command. The scan reads
 * each .ttf or .otf file whole, and ParseFace opens it with FontFace to find its family, the
 * scripts it covers and whether it is variable. Repeated families are dropped and the rest sorted
 * before they become JSON. The name and variation tables are parsed from raw big-endian bytes, so
 * their lengths are checked before U16 reads from them.
 */
#include "projects/fonts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_IDS_H

#include <fmt/format.h>

#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"
#include "projects/font_face.h"
#include "projects/project_store.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

// A font counts as covering a script when it has a glyph for this one sample character.
struct Probe {
  const char* name;
  FT_ULong sample;
};
// The order here is the order of the names in FontInfo's scripts.
constexpr std::array<Probe, 13> kProbes{{
    {"latin", 0x0041},    {"cyrillic", 0x0416}, {"greek", 0x03A9},  {"arabic", 0x0627},
    {"hebrew", 0x05D0},   {"devanagari", 0x0905}, {"bengali", 0x0985}, {"tamil", 0x0B85},
    {"telugu", 0x0C05},   {"thai", 0x0E01},     {"cjk", 0x6F22},    {"hangul", 0xD55C},
    {"kana", 0x3042},
}};

// UTF-16 big-endian to UTF-8; none when the bytes are not valid UTF-16.
std::optional<std::string> DecodeUtf16Be(const FT_Byte* bytes, FT_UInt length) {
  if (length % 2 != 0) return std::nullopt;
  std::string out;
  for (FT_UInt i = 0; i < length; i += 2) {
    char32_t unit = static_cast<char32_t>((bytes[i] << 8) | bytes[i + 1]);
    char32_t c = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate as the last unit has no partner to read.
      if (i + 3 >= length) return std::nullopt;
      const char32_t low = static_cast<char32_t>((bytes[i + 2] << 8) | bytes[i + 3]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2
      // with the loop's own skips all four bytes.
      c = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// Doesn't check bounds: the caller must know that `at` + 1 is inside the table. Bytes 01 02 give
// 258.
std::uint16_t U16(const std::vector<FT_Byte>& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Whole tables, or none when the font has no such table.
std::optional<std::vector<FT_Byte>> SfntTable(FT_Face face, FT_ULong tag) {
  FT_ULong length = 0;
  // With no buffer, FreeType only reports the table's length; the second call fills the vector
  // made to that size.
  if (FT_Load_Sfnt_Table(face, tag, 0, nullptr, &length) != 0) return std::nullopt;
  std::vector<FT_Byte> table(length);
  if (length > 0 && FT_Load_Sfnt_Table(face, tag, 0, table.data(), &length) != 0) {
    return std::nullopt;
  }
  return table;
}

// The naming table is read by hand: FreeType drops records whose text is
// empty, and an empty family is still the font's own name.
std::optional<std::string> FamilyFromNames(FT_Face face) {
  const auto table = SfntTable(face, FT_MAKE_TAG('n', 'a', 'm', 'e'));
  if (!table || table->size() < 6) return std::nullopt;
  const std::size_t count = U16(*table, 2);
  const std::size_t storage = U16(*table, 4);
  // The whole table is searched for 16 before 1 is tried, so a usable 16 record wins even when it
  // stands after a 1 record.
  for (std::uint16_t wanted : {std::uint16_t{16}, std::uint16_t{1}}) {
    for (std::size_t i = 0; i < count; ++i) {
      // Records of 12 bytes follow a 6-byte header, so record 2 starts at 30 and needs a table of
      // at least 42 bytes.
      const std::size_t at = 6 + 12 * i;
      if (at + 12 > table->size()) break;
      const std::uint16_t platform = U16(*table, at);
      const std::uint16_t encoding = U16(*table, at + 2);
      if (U16(*table, at + 6) != wanted) continue;
      const bool unicode = platform == TT_PLATFORM_APPLE_UNICODE;
      const bool windows = platform == TT_PLATFORM_MICROSOFT && (encoding == 0 || encoding == 1);
      // Only text stored as UTF-16 can go through DecodeUtf16Be; records in other encodings are
      // passed over.
      if (!unicode && !windows) continue;
      const std::size_t length = U16(*table, at + 8);
      const std::size_t start = storage + U16(*table, at + 10);
      // A record pointing outside the table, or one that fails to decode, is skipped, and a later
      // one can still give the name.
      if (start + length > table->size()) continue;
      if (auto text = DecodeUtf16Be(table->data() + start, static_cast<FT_UInt>(length))) {
        return text;
      }
    }
  }
  return std::nullopt;
}

// A font is variable when its 'fvar' table is well formed and names at least
// one axis. Read by hand: FreeType only reports variation support for fonts
// it can also vary, which is a narrower question.
bool IsVariable(FT_Face face) {
  const auto fvar = SfntTable(face, FT_MAKE_TAG('f', 'v', 'a', 'r'));
  if (!fvar || fvar->size() < 16) return false;
  const std::vector<FT_Byte>& table = *fvar;
  const std::size_t length = table.size();
  const std::uint16_t major = U16(table, 0);
  const std::uint16_t axes_offset = U16(table, 4);
  const std::uint16_t axis_count = U16(table, 8);
  const std::uint16_t axis_size = U16(table, 10);
  const std::uint16_t instance_count = U16(table, 12);
  const std::uint16_t instance_size = U16(table, 14);
  if (major != 1 || axis_count == 0 || axis_size != 20) return false;
  // An instance takes four bytes per axis plus 4, or plus 6 with the optional name field: for two
  // axes, 12 or 14.
  if (instance_size != axis_count * 4 + 4 && instance_size != axis_count * 4 + 6) return false;
  // Widened to size_t before multiplying, as two large 16-bit counts would overflow int. One axis
  // at offset 16 with no instances ends at 16 + 20 = 36.
  const std::size_t end = std::size_t{axes_offset} + std::size_t{axis_count} * axis_size +
                          std::size_t{instance_count} * instance_size;
  return axes_offset >= 16 && end <= length;
}


// TrueType and OpenType files, and collections of them, open with one of
// these tags; FreeType also reads bitmap, Type 1 and web fonts, which are not
// listed.
bool HasSfntTag(std::string_view bytes) {
  const std::string_view tag = bytes.substr(0, 4);
  // The first tag needs its explicit length: taken as a plain C string it would end at its leading
  // zero byte. Input shorter than four bytes matches no tag.
  return tag == std::string_view("\0\1\0\0", 4) || tag == "OTTO" || tag == "true" || tag == "ttcf";
}

// Without an index, FontFace::Open takes face 0, so a collection is described by its first face.
std::optional<FontInfo> ParseFace(std::string_view bytes, const fs::path& path) {
  if (!HasSfntTag(bytes)) return std::nullopt;
  const auto font = FontFace::Open(bytes);
  if (!font) return std::nullopt;
  FT_Face face = font->get();
  FontInfo info;
  info.path = path;
  const std::string file_name = path.filename().native();
  const auto dot = file_name.rfind('.');
  // The fallback cuts only the last extension: "Foo.Bold.ttf" becomes "Foo.Bold".
  info.family = FamilyFromNames(face).value_or(
      dot == std::string::npos ? file_name : file_name.substr(0, dot));
  // FreeType picks a Unicode character map by itself when the font has one.
  const bool has_unicode_map = face->charmap != nullptr &&
                               face->charmap->encoding == FT_ENCODING_UNICODE;
  // The samples are Unicode code points and mean nothing in another character map; such a font
  // gets no scripts, and so rtl stays false.
  if (has_unicode_map) {
    for (const Probe& probe : kProbes) {
      if (FT_Get_Char_Index(face, probe.sample) != 0) info.scripts.emplace_back(probe.name);
    }
  }
  info.rtl = std::ranges::any_of(info.scripts,
                                 [](const std::string& s) { return s == "arabic" || s == "hebrew"; });
  info.variable = IsVariable(face);
  return info;
}

std::string ExtensionLower(const fs::path& name) {
  const std::string& text = name.native();
  const auto dot = text.rfind('.');
  // A leading dot doesn't start an extension: ".ttf" gives none, while "A.TTF" gives "ttf".
  if (dot == std::string::npos || dot == 0) return "";
  return AsciiLower(std::string_view(text).substr(dot + 1));
}

}  // namespace

Json FontInfo::ToJson() const {
  Json out = Json::object();
  out["family"] = family;
  out["path"] = PathText(path);
  out["scripts"] = scripts;
  out["rtl"] = rtl;
  out["variable"] = variable;
  return out;
}

std::optional<FontInfo> ParseFontFile(std::string_view bytes, const fs::path& path) {
  return ParseFace(bytes, path);
}

// No folder gives an empty list, but a folder that can't be listed is a failure. A single file
// that can't be read or parsed is left out without failing the scan.
Result<std::vector<FontInfo>> scan_fonts_in(const fs::path* dir) {
  std::vector<FontInfo> fonts;
  if (dir == nullptr) return fonts;
  auto entries = ListFolder(*dir);
  if (!entries) {
    return Fail(fmt::format("failed to read fonts dir {}: {}", PathText(*dir),
                            entries.error().message));
  }
  for (const fs::directory_entry& entry : *entries) {
    const fs::path path = *dir / entry.path().filename();
    const std::string ext = ExtensionLower(path.filename());
    if (ext != "ttf" && ext != "otf") continue;
    auto bytes = read_file_bytes(path);
    if (!bytes) continue;
    auto info = ParseFace(*bytes, path);
    if (!info) continue;
    // The first file listed for a family wins. The comparison is exact, so names that differ only
    // in case both stay.
    const bool seen = std::ranges::any_of(
        fonts, [&](const FontInfo& f) { return f.family == info->family; });
    if (!seen) fonts.push_back(std::move(*info));
  }
  std::vector<std::pair<std::string, FontInfo>> keyed;
  keyed.reserve(fonts.size());
  // std::move is only a cast here: the key is computed from the family before the pair's
  // constructor moves the font away.
  for (FontInfo& f : fonts) keyed.emplace_back(LowercaseUnicode(f.family), std::move(f));
  // Sorting on stored keys lowercases each family once, and the stable sort keeps families with
  // equal keys in the order they were found.
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) { return a.first < b.first; });
  fonts.clear();
  for (auto& [key, f] : keyed) fonts.push_back(std::move(f));
  return fonts;
}

Result<std::vector<FontInfo>> scan_fonts(const fs::path& resource_dir) {
  const auto dir = fonts_dir(resource_dir);
  return scan_fonts_in(dir ? &*dir : nullptr);
}

}  // namespace rb

#include "core/pool.h"
#include "projects/commands.h"

namespace rb {

void BindFontCommands(CommandTable& table) {
  table.Bind("list_fonts", [](CommandContext& ctx, const Args&) -> Result<Json> {
    // Without an app the path stays empty and is passed on to the search for the fonts folder.
    const fs::path resource_dir = ctx.app ? ctx.app->resource_dir : fs::path();
    // The job refers to this frame's resource_dir, so the path must stay alive until the result is
    // in.
    auto fonts = TRY(RunBlocking<std::vector<FontInfo>>([&] { return scan_fonts(resource_dir); }));
    Json out = Json::array();
    for (const FontInfo& font : fonts) out.push_back(font.ToJson());
    return out;
  });
}

}  // namespace rb
