#include "projects/fonts.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

const fs::path kFixtures = fs::path(RB_TEST_DATA_DIR) / "fonts";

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
  EXPECT_EQ(ListJson(*fonts, kFixtures),
            R"([{"family":"Alpha","path":"vary.TTF","scripts":["latin","cyrillic"],"rtl":false,"variable":true},)"
            R"({"family":"bravo","path":"latin-hebrew.ttf","scripts":["latin","hebrew"],"rtl":true,"variable":false},)"
            R"({"family":"Inter","path":")" + inter_file +
                R"(","scripts":["latin"],"rtl":false,"variable":false},)"
            R"({"family":"mac-only","path":"mac-only.ttf","scripts":["latin"],"rtl":false,"variable":false}])");
}

TEST(ScanFonts, TypographicFamilyWinsOverFamily) {
  const std::string bytes = testing::ReadFile(kFixtures / "inter-regular.ttf");
  auto info = ParseFontFile(bytes, kFixtures / "inter-regular.ttf");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->family, "Inter");
}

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
  const fs::path dir = temp.path().string() + "/";
  auto fonts = scan_fonts_in(&dir);
  ASSERT_TRUE(fonts);
  ASSERT_EQ(fonts->size(), 1u);
  EXPECT_EQ((*fonts)[0].path, dir / "x.ttf");
}

}  // namespace
}  // namespace rb
