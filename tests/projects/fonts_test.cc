/*
 * Checks how font files become catalogue entries, both by scanning whole folders and by parsing
 * single files from memory. Folder tests run scan_fonts_in over the fixture folder or a temporary
 * one and compare which files are listed, in what order and under which path. Family-name tests
 * build a font in memory: WithNames takes a real fixture, appends a naming table of the test's own
 * and redirects the font's directory to it, so ParseFontFile sees chosen records in an otherwise
 * intact font. The byte helpers write and read big-endian numbers, as the font format stores them.
 */
#include "projects/fonts.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

const fs::path kFixtures = fs::path(RB_TEST_DATA_DIR) / "fonts";

// Paths are rewritten relative to `dir`, so the expected text does not depend on where the test
// data lies.
std::string ListJson(const std::vector<FontInfo>& fonts, const fs::path& dir) {
  Json out = Json::array();
  for (const FontInfo& f : fonts) {
    Json row = f.ToJson();
    row["path"] = fs::relative(f.path, dir).string();
    out.push_back(row);
  }
  return WriteJsonCompact(out);
}

TEST(ScanFonts, FixtureFolderAnswersSortedDeduplicatedCatalogue) {
  auto fonts = scan_fonts_in(&kFixtures);
  ASSERT_TRUE(fonts) << fonts.error().message;
  ASSERT_EQ(fonts->size(), 4u);
  // Which Inter file stands for the family depends on the listing order.
  const std::string inter_file = fs::relative((*fonts)[2].path, kFixtures).string();
  EXPECT_TRUE(inter_file == "inter-regular.ttf" || inter_file == "inter-bold.ttf") << inter_file;
  // The order ignores case: "bravo" comes before "Inter", although by byte value the capital I
  // (0x49) would sort ahead of the small b (0x62).
  EXPECT_EQ(ListJson(*fonts, kFixtures),
            R"([{"family":"Alpha","path":"vary.TTF","scripts":["latin","cyrillic"],"rtl":false,"variable":true},)"
            R"({"family":"bravo","path":"latin-hebrew.ttf","scripts":["latin","hebrew"],"rtl":true,"variable":false},)"
            R"({"family":"Inter","path":")" + inter_file +
                R"(","scripts":["latin"],"rtl":false,"variable":false},)"
            R"({"family":"mac-only","path":"mac-only.ttf","scripts":["latin"],"rtl":false,"variable":false}])");
}

struct NameRecord {
  uint16_t platform, encoding, id;
  std::string bytes;
};

// Overwrites two bytes in place, high byte first: 0x0409 becomes 04 09. The string must already
// reach at + 2 bytes, as nothing here grows it.
void PutU16(std::string& out, std::size_t at, uint32_t value) {
  out[at] = static_cast<char>((value >> 8) & 0xFF);
  out[at + 1] = static_cast<char>(value & 0xFF);
}
void PutU32(std::string& out, std::size_t at, uint32_t value) {
  PutU16(out, at, value >> 16);
  PutU16(out, at + 2, value & 0xFFFF);
}
uint32_t GetU16(const std::string& in, std::size_t at) {
  // The casts to uint8_t matter where char is signed: a byte such as 0xFF would otherwise widen to
  // -1 and spoil the combined number.
  return (static_cast<uint8_t>(in[at]) << 8) | static_cast<uint8_t>(in[at + 1]);
}

// ASCII text as UTF-16 big-endian bytes.
std::string Utf16Be(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    // The high byte is zero for ASCII, so "A" becomes 00 41. Text beyond ASCII would come out
    // wrong, which is why surrogate cases are spelled out as bytes.
    out += '\0';
    out += c;
  }
  return out;
}

// A fixture font whose naming table is replaced by `records`, in that order.
std::string WithNames(const std::vector<NameRecord>& records) {
  std::string font = testing::ReadFile(kFixtures / "latin-hebrew.ttf");
  // A 6-byte header and 12 bytes per record, so two records give 30 bytes. That size is also the
  // offset at which the strings begin, written at byte 4 below.
  std::string table(6 + 12 * records.size(), '\0');
  PutU16(table, 2, static_cast<uint32_t>(records.size()));
  PutU16(table, 4, static_cast<uint32_t>(table.size()));
  std::string storage;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::size_t at = 6 + 12 * i;
    PutU16(table, at, records[i].platform);
    PutU16(table, at + 2, records[i].encoding);
    PutU16(table, at + 4, records[i].platform == 3 ? 0x409 : 0);
    PutU16(table, at + 6, records[i].id);
    PutU16(table, at + 8, static_cast<uint32_t>(records[i].bytes.size()));
    // Offsets count from the start of the string storage, so this must be taken before the append
    // below. With "Family" first (12 bytes in UTF-16), the second record gets offset 12.
    PutU16(table, at + 10, static_cast<uint32_t>(storage.size()));
    storage += records[i].bytes;
  }
  table += storage;
  // Rounds the length up to a multiple of four, so 10 would become 12, because font tables start
  // on 4-byte boundaries. It has to happen before the directory is patched, since font.size() is
  // then the new table's offset.
  font.resize((font.size() + 3) & ~std::size_t{3}, '\0');
  const uint32_t tables = GetU16(font, 4);
  for (uint32_t i = 0; i < tables; ++i) {
    // Directory entries are 16 bytes each and follow a 12-byte header. Within an entry the tag
    // comes first, the offset at byte 8 and the length at byte 12.
    const std::size_t entry = 12 + 16 * i;
    if (font.compare(entry, 4, "name") != 0) continue;
    // Redirects the entry to the table appended at the end. The old naming table stays in the file
    // with no entry pointing at it.
    PutU32(font, entry + 8, static_cast<uint32_t>(font.size()));
    PutU32(font, entry + 12, static_cast<uint32_t>(table.size()));
  }
  return font + table;
}

// Each row gives the records in file order and the family expected from them. Name id 16 beats id
// 1 even when it comes later, undecodable records are passed over, and with no usable record the
// family is the file name without its extension, "named".
TEST(ScanFonts, FamilyFromTheNamingTable) {
  // D800 opens a surrogate pair but 0041 cannot close it, so the text is invalid UTF-16. The
  // explicit length keeps the zero bytes, which would otherwise end the string.
  const std::string lone_surrogate = std::string("\xD8\x00\x00\x41", 4);
  // D83D DE00 decodes as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  const std::string pair = std::string("\xD8\x3D\xDE\x00", 4);  // U+1F600
  struct Row {
    const char* name;
    std::vector<NameRecord> records;
    std::string family;
  } rows[] = {
      {"typographic family first, whatever the record order",
       {{3, 1, 1, Utf16Be("Family")}, {3, 1, 16, Utf16Be("Typo")}},
       "Typo"},
      {"unicode platform, any encoding", {{0, 3, 1, Utf16Be("Uni")}}, "Uni"},
      {"windows symbol encoding", {{3, 0, 1, Utf16Be("Sym")}}, "Sym"},
      {"windows encoding 10 does not decode",
       {{3, 10, 16, Utf16Be("Wide")}, {3, 1, 1, Utf16Be("Bmp")}},
       "Bmp"},
      {"invalid UTF-16 skipped for the next record",
       {{3, 1, 16, lone_surrogate}, {3, 1, 16, Utf16Be("Good")}},
       "Good"},
      {"no valid typographic family falls back to family",
       {{3, 1, 16, lone_surrogate}, {3, 1, 1, Utf16Be("One")}},
       "One"},
      {"surrogate pair", {{3, 1, 1, pair}}, "\U0001F600"},
      {"macintosh only gives the file name", {{1, 0, 1, "Mac"}}, "named"},
      {"empty record decodes", {{3, 1, 16, ""}, {3, 1, 1, Utf16Be("One")}}, ""},
      {"odd length", {{3, 1, 1, std::string("\0A\0", 3)}}, "named"},
      {"other name ids are not families", {{3, 1, 4, Utf16Be("Full")}}, "named"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto info = ParseFontFile(WithNames(row.records), "/fonts/named.ttf");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->family, row.family);
    // The scripts stay the same in all rows, which shows that swapping the naming table left the
    // rest of the font readable.
    EXPECT_EQ(info->scripts, (std::vector<std::string>{"latin", "hebrew"}));
  }
}

// Both the extension and the content must fit. The extension is matched without regard to case
// ("b.OtF" passes), a real font named ".ttc" is refused, and so are a bitmap font and plain text
// under a ".ttf" name.
TEST(ScanFonts, OnlyTrueTypeAndOpenTypeFilesAreListed) {
  // A bitmap font that FreeType reads, under a ".ttf" name.
  const std::string bdf =
      "STARTFONT 2.1\nFONT -x-bitmap-medium-r-normal--8-80-75-75-c-80-iso10646-1\n"
      "SIZE 8 75 75\nFONTBOUNDINGBOX 8 8 0 0\nSTARTPROPERTIES 2\nFONT_ASCENT 8\n"
      "FONT_DESCENT 0\nENDPROPERTIES\nCHARS 1\nSTARTCHAR A\nENCODING 65\nSWIDTH 500 0\n"
      "DWIDTH 8 0\nBBX 8 8 0 0\nBITMAP\nFF\nFF\nFF\nFF\nFF\nFF\nFF\nFF\nENDCHAR\nENDFONT\n";
  struct Row {
    const char* name;
    std::string file;
    std::string bytes;
    bool listed;
  } rows[] = {
      {"truetype", "a.ttf", testing::ReadFile(kFixtures / "latin-hebrew.ttf"), true},
      {"bitmap font named ttf", "bitmap.ttf", bdf, false},
      {"text named ttf", "text.ttf", "this is not a font\n", false},
      {"font named otf", "b.OtF", testing::ReadFile(kFixtures / "latin-hebrew.ttf"), true},
      {"font named ttc", "c.ttc", testing::ReadFile(kFixtures / "latin-hebrew.ttf"), false},
      {"font without a name before its dot", ".ttf",
       testing::ReadFile(kFixtures / "latin-hebrew.ttf"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder for each row holds just that row's file, so the count is 1 or 0 for that file
    // alone.
    testing::TempDir temp;
    testing::WriteFile(temp / row.file, row.bytes);
    const fs::path dir = temp.path();
    auto fonts = scan_fonts_in(&dir);
    ASSERT_TRUE(fonts);
    EXPECT_EQ(fonts->size(), row.listed ? 1u : 0u);
  }
}

TEST(ScanFonts, TypographicFamilyWinsOverFamily) {
  const std::string bytes = testing::ReadFile(kFixtures / "inter-regular.ttf");
  auto info = ParseFontFile(bytes, kFixtures / "inter-regular.ttf");
  ASSERT_TRUE(info);
  // The same id 16 rule on a fixture left unmodified, where the path passed in would give
  // "inter-regular" as the fallback.
  EXPECT_EQ(info->family, "Inter");
}

// A null folder means there is nothing to scan and succeeds with an empty list, while a folder
// that cannot be read is an error naming the folder and the system's reason.
TEST(ScanFonts, NoFolderIsEmptyAndUnreadableFolderFails) {
  auto none = scan_fonts_in(nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const fs::path missing = "/nonexistent/fonts";
  auto failed = scan_fonts_in(&missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "failed to read fonts dir /nonexistent/fonts: No such file or directory (os error 2)");
}

TEST(ScanFonts, PathIsFolderJoinedWithFileName) {
  testing::TempDir temp;
  fs::copy_file(kFixtures / "latin-hebrew.ttf", temp / "x.ttf");
  // With the trailing slash in place, operator/ adds no second separator, so the expected path has
  // a single slash before "x.ttf".
  const fs::path dir = temp.path().string() + "/";
  auto fonts = scan_fonts_in(&dir);
  ASSERT_TRUE(fonts);
  ASSERT_EQ(fonts->size(), 1u);
  EXPECT_EQ((*fonts)[0].path, dir / "x.ttf");
}

}  // namespace
}  // namespace rb
