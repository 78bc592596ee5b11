#include "render/caption_style.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace rb {
namespace {

namespace fs = std::filesystem;
const fs::path kFonts = fs::path(RB_RUNTIME_DIR) / "fonts";

TEST(CaptionStyleTest, AssColour) {
  struct Row {
    const char* name;
    std::string setting;
    std::string colour;
  };
  const Row rows[] = {
      {"six digits", "#ff8800", "&H000088FF"},
      {"eight digits keep their alpha", "#11223344", "&H44332211"},
      {"transparent alpha lands as it is", "#FFFFFFFF", "&HFFFFFFFF"},
      {"name with blanks and capitals", " Red ", "&H000000FF"},
      {"purple", "PURPLE", "&H00FF5C7C"},
      {"violet", "violet", "&H00FF5C7C"},
      {"black", "black", "&H00000000"},
      {"blue", "blue", "&H00FF0000"},
      {"short form", "#abc", "&H00FFFFFF"},
      {"unknown name", "orange", "&H00FFFFFF"},
      {"letters pass unchecked", "#zzzzzz", "&H00ZZZZZZ"},
      {"blank before the hash is a name", " #ff8800", "&H00FFFFFF"},
      {"line break inside", "#ff\r\n88", "&H00FFFFFF"},
      {"comma inside", "#ff,8,0", "&H00FFFFFF"},
      {"override brace inside", "#ff}{00", "&H00FFFFFF"},
      {"non-ASCII bytes", "#\xC3\xBF\xC3\xBF\xC3\xBF", "&H00FFFFFF"},
      {"empty", "", "&H00FFFFFF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ass_colour(row.setting), row.colour);
  }
}

TEST(CaptionStyleTest, AnchorAnimationDirection) {
  struct AnchorRow {
    const char* setting;
    std::uint8_t alignment;
    std::uint32_t margin;
  };
  for (const AnchorRow& row : {AnchorRow{"Top", 8, 60}, AnchorRow{" top", 2, 90},
                               AnchorRow{"CENTER", 5, 0}, AnchorRow{"bottom", 2, 90},
                               AnchorRow{"", 2, 90}}) {
    SCOPED_TRACE(row.setting);
    const CaptionAnchor anchor = caption_anchor(row.setting);
    EXPECT_EQ(anchor.alignment, row.alignment);
    EXPECT_EQ(anchor.margin_v, row.margin);
  }
  EXPECT_EQ(caption_animation("slide_up"), "slide_up");
  EXPECT_EQ(caption_animation("karaoke"), "karaoke");
  EXPECT_EQ(caption_animation("Pop"), "none");
  EXPECT_EQ(caption_animation(" pop"), "none");
  EXPECT_EQ(caption_animation("slide-up"), "none");

  const std::string hebrew3 = "\xD7\x90\xD7\x91\xD7\x92";  // three Hebrew letters
  const std::string hebrew2 = "\xD7\x90\xD7\x91";
  EXPECT_TRUE(caption_is_rtl(" RTL\t", "abc"));
  EXPECT_FALSE(caption_is_rtl("Ltr", hebrew3));
  EXPECT_TRUE(caption_is_rtl("auto", hebrew3 + " ab"));
  EXPECT_FALSE(caption_is_rtl("auto", hebrew2 + " ab"));
  EXPECT_TRUE(caption_is_rtl("sideways", hebrew3 + " 12345 !!"));
  EXPECT_FALSE(is_rtl_text(""));
  EXPECT_FALSE(is_rtl_text("123 !?"));
  EXPECT_TRUE(is_rtl_text("\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"));  // Arabic
  EXPECT_TRUE(is_rtl_text("\xF0\x9E\xA4\x80"));                  // Adlam, U+1E900
}

TEST(CaptionStyleTest, FitSceneWords) {
  const std::vector<WordTiming> words = {{"a", 0, 1000}, {"b", 2500, 5000}};
  const auto fitted = fit_scene_words(words, 4000);
  ASSERT_EQ(fitted.size(), 2u);
  EXPECT_EQ(fitted[0].end_ms, 800u);
  EXPECT_EQ(fitted[1].start_ms, 2000u);
  EXPECT_EQ(fitted[1].end_ms, 4000u);
  EXPECT_EQ(fitted[1].word, "b");
  for (std::uint64_t scene : {0u, 5000u, 9000u}) {
    SCOPED_TRACE(scene);
    const auto same = fit_scene_words(words, scene);
    EXPECT_EQ(same[1].start_ms, 2500u);
    EXPECT_EQ(same[1].end_ms, 5000u);
  }
  // Halves round away from zero: 3 x 0.5 = 1.5 -> 2.
  EXPECT_EQ(fit_scene_words({{"x", 3, 4}}, 2)[0].start_ms, 2u);
  EXPECT_TRUE(fit_scene_words({}, 100).empty());
}

TEST(CaptionStyleTest, EscapeAssText) {
  EXPECT_EQ(escape_ass_text("a\\{b}"), "a\\\\\\{b\\}");
  EXPECT_EQ(escape_ass_text("{x}"), "\\{x\\}");
  EXPECT_EQ(escape_ass_text("two\nlines\r"), "two lines ");
  EXPECT_EQ(escape_ass_text("plain"), "plain");
}

TEST(CaptionStyleTest, Tags) {
  EXPECT_EQ(pop_tag("w", 10), "{\\t(0,10,\\fscx125\\fscy125)\\t(10,10,\\fscx100\\fscy100)}w"
                              "{\\fscx100\\fscy100}");
  EXPECT_EQ(pop_tag("w", 100), "{\\t(0,40,\\fscx125\\fscy125)\\t(40,100,\\fscx100\\fscy100)}w"
                               "{\\fscx100\\fscy100}");
  EXPECT_EQ(pop_tag("w", 1000), "{\\t(0,80,\\fscx125\\fscy125)\\t(80,1000,\\fscx100\\fscy100)}w"
                                "{\\fscx100\\fscy100}");
  EXPECT_NE(pop_tag("w", 30).find("\\t(0,15,"), std::string::npos);
  EXPECT_NE(pop_tag("w", 1).find("\\t(0,1,"), std::string::npos);
  EXPECT_EQ(slide_up_tag(1080, 1920, 2, 90, 500), "{\\an2\\move(540,1888,540,1830,0,150)}");
  EXPECT_EQ(slide_up_tag(1920, 1080, 8, 60, 10), "{\\an8\\move(960,92,960,60,0,30)}");
  EXPECT_EQ(slide_up_tag(1921, 1081, 5, 0, 100), "{\\an5\\move(961,573,961,541,0,100)}");
}

TEST(CaptionStyleTest, WrapCaption) {
  const WidthMeasure estimate{nullptr, 10};  // 5.5 a character, spaces 5.5
  const std::string a = "\xD7\x90\xD7\x91\xD7\x92", b = "\xD7\x93\xD7\x94", c = "\xD7\x95";
  EXPECT_EQ(wrap_caption({"x", "{\\1c}y", "z"}, {"x", "y", "z"}, false, estimate, 1),
            "x {\\1c}y z");
  EXPECT_EQ(wrap_caption({}, {}, true, estimate, 100), "{\\q2}");
  // 16.5 + 5.5 + 11 = 33 > 30 closes the first line; 11 + 5.5 + 5.5 = 22 fits.
  EXPECT_EQ(wrap_caption({a, b, c}, {a, b, c}, true, estimate, 30), "{\\q2}" + a + "\\N" + b + " " + c);
  EXPECT_EQ(wrap_caption({a, b, c}, {a, b, c}, true, estimate, 33), "{\\q2}" + a + " " + b + "\\N" + c);
  // Runs: a tagged word stands alone, plain words after it share one run,
  // and the runs of a line are reversed.
  const std::string tagged = "{\\1c&H0000CCFF}" + b;
  EXPECT_EQ(wrap_caption({a, tagged, c, a}, {a, b, c, a}, true, estimate, 1000),
            "{\\q2}" + c + " " + a + " " + tagged + " " + a);
  // Words of scripts written without spaces sit side by side, tags or not;
  // in right-to-left lines no space is measured between them either.
  EXPECT_EQ(wrap_caption({"今", "{\\1c}天", "好", "OK"}, {"今", "天", "好", "OK"}, false, estimate, 1),
            "今{\\1c}天好 OK");
  EXPECT_EQ(wrap_caption({a, "天", "天", c}, {a, "天", "天", c}, true, estimate, 33),
            "{\\q2}" + a + " 天天\\N" + c);
  // Widths come from the plain text, not the tags.
  EXPECT_EQ(wrap_caption({"{\\kf100}" + a}, {a}, true, estimate, 1), "{\\q2}{\\kf100}" + a);
}

TEST(CaptionStyleTest, FontMetrics) {
  const auto metrics = build_caption_font_metrics(kFonts / "DejaVuSans.ttf", 48);
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->units_per_em, 2048);
  EXPECT_EQ(metrics->font_size, 48);
  ASSERT_TRUE(metrics->advances.contains(U'0'));
  EXPECT_EQ(metrics->default_advance, metrics->advances.at(U'0'));
  EXPECT_FALSE(metrics->advances.contains(U'\u4E00'));
  EXPECT_EQ(measure_text(*metrics, "\xE4\xB8\x80"), metrics->default_advance);
  EXPECT_EQ(measure_text(*metrics, "i i"), 2 * metrics->advances.at(U'i') + metrics->advances.at(U' '));
  EXPECT_FALSE(build_caption_font_metrics(kFonts / "LICENSE-DejaVu.txt", 48));
  EXPECT_FALSE(build_caption_font_metrics(kFonts / "missing.ttf", 48));
}

// With the font, spaces are far narrower than the estimate's 0.55 em, so the
// same words fit on one line where the estimate breaks them.
TEST(CaptionStyleTest, FontMetricsChangeTheWrap) {
  const auto metrics = build_caption_font_metrics(kFonts / "NotoSansHebrew-Regular.ttf", 100);
  ASSERT_TRUE(metrics.has_value());
  const std::string word = "\xD7\xA9\xD7\x9C";  // two letters
  const std::vector<std::string> words = {word, word, word};
  const WidthMeasure font{&*metrics, 100};
  const WidthMeasure estimate{nullptr, 100};
  const double font_line =
      3 * measure_text(*metrics, word) / metrics->units_per_em * 100 +
      2 * measure_text(*metrics, " ") / metrics->units_per_em * 100;
  ASSERT_LT(font_line, 430);  // the estimate needs 3 x 110 + 2 x 55 = 440
  EXPECT_EQ(wrap_caption(words, words, true, font, 430), "{\\q2}" + word + " " + word + " " + word);
  EXPECT_EQ(wrap_caption(words, words, true, estimate, 430),
            "{\\q2}" + word + " " + word + "\\N" + word);
}

}  // namespace
}  // namespace rb
