#include "render/caption_style.h"
#include "support/shown_captions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace rb {
namespace {

namespace fs = std::filesystem;
const fs::path kFonts = fs::path(RB_RUNTIME_DIR) / "fonts";

// How a caption is set, as the script writer decides it: right to left or
// not (by its setting or its text), and what leads its lines.
struct Setting {
  bool rtl;
  LineDirection direction;
};
constexpr Setting kLeftToRight{false, LineDirection::kAsWritten};
constexpr Setting kReadsRightToLeft{true, LineDirection::kRightToLeft};
// Set right to left by the setting, the text not reading so.
constexpr Setting kSetRightToLeft{true, LineDirection::kAsWritten};

// The event text of a caption without pop: one plan laid out on the plain
// words, drawn with their tags.
std::string Drawn(const std::vector<std::string>& decorated, const std::vector<std::string>& plain,
                  Setting setting, const WidthMeasure& measure, double max_width) {
  CaptionPlan plan = PlanCaption(plain, setting.rtl, false, measure, max_width);
  plan.direction = setting.direction;
  return DrawCaption(plan, decorated, plain);
}

// DejaVu Sans at 100, which lacks Han: a Han character counts an em, 2,048 of
// its 2,384 units of height.
constexpr double kHanEm = 100.0 * 2048 / 2384;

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

// A sentence reads right to left with more right-to-left letters than
// others, or as many and a right-to-left one first; counts added piece by
// piece decide as the whole text would.
TEST(CaptionStyleTest, ReadsRightToLeft) {
  const std::string hebrew2 = "\xD7\x90\xD7\x91";
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    bool rtl;
  };
  const Row rows[] = {
      {"empty", {}, false},
      {"no letters", {"123 !?"}, false},
      {"more hebrew", {hebrew2 + " a"}, true},
      {"more latin", {hebrew2 + " abc"}, false},
      {"as many, hebrew first", {"12 " + hebrew2 + " ab"}, true},
      {"as many, latin first", {"ab " + hebrew2}, false},
      {"as many, hebrew first, in pieces", {"", "12", hebrew2, "ab"}, true},
      {"as many, latin first, in pieces", {"", "ab", hebrew2}, false},
      {"digits and marks do not count", {"\u200F1948 (" + hebrew2 + ")", "ab"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DirectionCount count;
    std::string whole;
    for (const std::string& piece : row.pieces) {
      DirectionCount part;
      part.Add(piece);
      count.Add(part);
      whole += piece;
    }
    EXPECT_EQ(count.RightToLeft(), row.rtl);
    EXPECT_EQ(ReadsRightToLeft(whole), row.rtl);
  }
}

// With pop, every line of a caption ends in its room for the popped word:
// the line's text again at 125 %, of no width and without outline, the
// style's outline set again after it. A right-to-left line has a mark
// before it, so that its last punctuation stays where it was; a word broken
// across lines pops on each of its pieces.
TEST(CaptionStyleTest, PoppingLinesKeepTheirHeight) {
  const WidthMeasure estimate{nullptr, 100};  // 55 a character
  const std::string rlm = "\u200F", lrm = "\u200E";
  const std::string grow = "{\\t(0,80,\\fscx125\\fscy125)\\t(80,500,\\fscx100\\fscy100)}";
  const std::string back = "{\\fscx100\\fscy100}";
  const std::string a = "\xD7\x90\xD7\x91";
  struct Row {
    const char* name;
    std::vector<std::string> plain;
    std::size_t popping;
    bool rtl;
    LineDirection direction;
    double width;
    std::string text;
  };
  const auto room = [](const std::string& mark, const std::string& line) {
    return mark + "{\\fscx0\\fscy125\\bord0}" + line + "{\\fscx100\\fscy100\\bord4}";
  };
  const Row rows[] = {
      {"one line", {"aa", "bb"}, 0, false, LineDirection::kAsWritten, 1000,
       "{\\q2}" + grow + "aa" + back + " bb" + room("", "aa bb")},
      {"two lines", {"aa", "bb"}, 1, false, LineDirection::kAsWritten, 200,
       "{\\q2}aa" + room("", "aa") + "\\N" + grow + "bb" + back + room("", "bb")},
      {"right to left", {a, a + "."}, 0, true, LineDirection::kRightToLeft, 250,
       "{\\q2}" + rlm + grow + a + back + room(rlm, a) + "\\N" + rlm + a + "." + room(rlm, a + ".")},
      {"left to right beside right-to-left captions", {"aa"}, 0, false, LineDirection::kLeftToRight, 1000,
       "{\\q2}" + lrm + grow + "aa" + back + room(lrm, "aa")},
      {"a word broken across lines", {"abcdefgh"}, 0, false, LineDirection::kAsWritten, 300,
       "{\\q2}" + grow + "abcd" + back + room("", "abcd") + "\\N" + grow + "efgh" + back + room("", "efgh")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> decorated = row.plain;
    decorated[row.popping] = grow + decorated[row.popping] + back;
    CaptionPlan plan = PlanCaption(row.plain, row.rtl, true, estimate, row.width);
    plan.direction = row.direction;
    plan.border = 4;
    EXPECT_EQ(DrawCaption(plan, decorated, row.plain), row.text);
  }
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
  // A back-slash is followed by a word joiner: libass draws it and reads
  // nothing after it as a sequence.
  EXPECT_EQ(escape_ass_text("a\\{b}"), "a\\\u2060\\{b\\}");
  EXPECT_EQ(escape_ass_text("a\\Nb"), "a\\\u2060Nb");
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

TEST(CaptionStyleTest, LinesOfACaption) {
  const WidthMeasure estimate{nullptr, 10};  // 5.5 a character, spaces 5.5
  const std::string a = "\xD7\x90\xD7\x91\xD7\x92", b = "\xD7\x93\xD7\x94", c = "\xD7\x95";
  EXPECT_EQ(Drawn({"x", "{\\1c}y", "z"}, {"x", "y", "z"}, kLeftToRight, estimate, 1), "x {\\1c}y z");
  EXPECT_EQ(Drawn({}, {}, kSetRightToLeft, estimate, 100), "{\\q2}");
  // 16.5 + 5.5 + 11 = 33 > 30 closes the first line; 11 + 5.5 + 5.5 = 22
  // fits. Each line's words are written in the order they are read, the
  // line led by a right-to-left mark: the renderer sets it right to left.
  const std::string rlm = "\u200F";
  EXPECT_EQ(Drawn({a, b, c}, {a, b, c}, kReadsRightToLeft, estimate, 30),
            "{\\q2}" + rlm + a + "\\N" + rlm + b + " " + c);
  // At 33 the first line could take b too, but the lines are balanced:
  // 22 is the narrowest the widest of two lines can be.
  EXPECT_EQ(Drawn({a, b, c}, {a, b, c}, kReadsRightToLeft, estimate, 33),
            "{\\q2}" + rlm + a + "\\N" + rlm + b + " " + c);
  EXPECT_EQ(Drawn({a, b, c}, {a, b, c}, kReadsRightToLeft, estimate, 44),
            "{\\q2}" + rlm + a + " " + b + " " + c);
  // A tagged word takes its place like any other.
  const std::string hl = "{\\1c&H0000CCFF}";
  const std::string tagged = hl + b;
  EXPECT_EQ(Drawn({a, tagged, c, a}, {a, b, c, a}, kReadsRightToLeft, estimate, 1000),
            "{\\q2}" + rlm + a + " " + tagged + " " + c + " " + a);
  // Words of scripts written without spaces sit side by side, tags or not
  // (on a line wide enough: a narrow one is laid out, see the layout test);
  // in right-to-left lines no space is measured between them either.
  EXPECT_EQ(Drawn({"今", "{\\1c}天", "好", "OK"}, {"今", "天", "好", "OK"}, kLeftToRight, estimate, 1000),
            "今{\\1c}天好 OK");
  EXPECT_EQ(Drawn({a, "天", "地", c}, {a, "天", "地", c}, kReadsRightToLeft, estimate, 33),
            "{\\q2}" + rlm + a + "\\N" + rlm + "天地 " + c);
  // Widths come from the plain text, not the tags.
  EXPECT_EQ(Drawn({hl + a}, {a}, kReadsRightToLeft, estimate, 20), "{\\q2}" + rlm + hl + a);
  // Latin text set right to left keeps its order and gets no marks.
  EXPECT_EQ(Drawn({"one", "two"}, {"one", "two"}, kSetRightToLeft, estimate, 1000), "{\\q2}one two");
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
  const std::string rlm = "\u200F";
  ASSERT_LT(CaptionTextWidth(font, word + " " + word + " " + word), 430);  // the estimate needs 440
  EXPECT_EQ(Drawn(words, words, kReadsRightToLeft, font, 430), "{\\q2}" + rlm + word + " " + word + " " + word);
  EXPECT_EQ(Drawn(words, words, kReadsRightToLeft, estimate, 430),
            "{\\q2}" + rlm + word + "\\N" + rlm + word + " " + word);
}

TEST(CaptionStyleTest, ColumnsCountWideCharactersTwice) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t columns;
  };
  const Row rows[] = {
      {"latin", "Hello, world", 12},
      {"han", "今天", 4},
      {"ideographic and full-width marks", "。，！？「」", 12},
      {"kana", "コーヒー", 8},
      {"half-width kana is narrow", "\uFF7A\uFF70", 2},
      {"full-width latin", "\uFF21\uFF22", 4},
      {"hangul", "안녕", 4},
      {"ambiguous quotes count one", "\u201C\u201D", 2},
      {"mixed", "我在2024年", 10},
      {"thai vowel and tone marks take none", "สวัสดีที่", 5},
      {"arabic vowel marks take none", "مَرْحَبًا", 5},
      {"a devanagari vowel sign beside its letter counts, one above it not", "हिंदी", 4},
      {"format characters take none", "\u200fש\u200dל\u2060", 2},
      {"empty", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CountColumns(row.text), row.columns);
  }
  EXPECT_TRUE(IsWideChar(U'\u9AA8'));
  EXPECT_FALSE(IsWideChar(U'a'));
}

// Left-to-right captions the renderer cannot break (joins without a space,
// words wider than the line) are laid out here: at joins, and inside a word
// too wide for a line where Unicode's line breaking allows, never putting
// closing punctuation at the start of a line nor leaving opening punctuation
// at its end. What the renderer can break itself keeps today's text. With
// the font at 100, Han and Kana are 100 wide.
TEST(CaptionStyleTest, LaysOutLinesTheRendererCannotBreak) {
  const auto metrics = build_caption_font_metrics(kFonts / "DejaVuSans.ttf", 100);
  ASSERT_TRUE(metrics.has_value());
  const WidthMeasure font{&*metrics, 100};
  struct Row {
    const char* name;
    std::vector<std::string> words;
    double width;
    std::string text;
  };
  const Row rows[] = {
      {"a han word too wide breaks between characters", {"今天天气很好"}, 350,
       "{\\q2}今天天\\N气很好"},
      {"han words break at their joins", {"今", "天", "天", "气", "很", "好"}, 350,
       "{\\q2}今天天\\N气很好"},
      {"no line starts with a full-width comma or exclamation mark",
       {"今天很好，", "我们走吧！"}, 400, "{\\q2}今天很\\N好，我\\N们走吧！"},
      {"a closing bracket that is a word of its own stays on the line before",
       {"一二三", "」。"}, 300, "{\\q2}一二\\N三」。"},
      {"an opening bracket stays with what follows", {"一二「三"}, 300, "{\\q2}一二\\N「三"},
      {"kana keeps its long-vowel mark", {"コーヒーを飲みませんか？"}, 500,
       "{\\q2}コーヒーを\\N飲みま\\Nせんか？"},
      {"a space at a break is dropped; latin words stay whole",
       {"我", "用", "Python", "写", "代", "码", "很", "快"}, 400,
       "{\\q2}我用\\NPython\\N写代\\N码很快"},
      {"breaks at spaces alone are left to the renderer", {"我", "用", "Python", "写", "代码"}, 400,
       "我用 Python 写代码"},
      {"a caption that fits keeps its text", {"今", "天"}, 1000, "今天"},
      {"a latin word too wide breaks after its hyphen", {"well-known"}, 400, "{\\q2}well-\\Nknown"},
      {"a latin word too wide with nowhere to break breaks between letters",
       {"Donaudampfschiff", "x"}, 300, "{\\q2}Dona\\Nudam\\Npfsc\\Nhiff x"},
      {"an escaped brace stays whole", {"今\\{天"}, 200, "{\\q2}今\\N\\{天"},
      {"no words", {}, 10, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Drawn(row.words, row.words, kLeftToRight, font, row.width), row.text);
  }
}

// Thai is written without spaces between words: a Thai word wider than the
// line breaks where the dictionary ends a word, never inside one.
TEST(CaptionStyleTest, AThaiWordTooWideBreaksBetweenDictionaryWords) {
  const std::string words[] = {"สวัสดี", "ครับ", "วัน", "นี้", "อากาศ", "ดี", "มาก"};
  std::string whole;
  for (const std::string& word : words) whole += word;
  const WidthMeasure estimate{nullptr, 100};  // 55 a character
  const std::string text = Drawn({whole}, {whole}, kLeftToRight, estimate, 700);
  ASSERT_TRUE(text.starts_with("{\\q2}")) << text;
  std::vector<std::string> lines;
  for (std::size_t at = 5, end; at <= text.size(); at = end + 2) {
    end = std::min(text.find("\\N", at), text.size());
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 2u) << text;
  // Each line is whole words of the sentence, in order.
  std::size_t next = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::string rebuilt;
    while (rebuilt.size() < line.size() && next < std::size(words)) rebuilt += words[next++];
    EXPECT_EQ(rebuilt, line);
  }
  EXPECT_EQ(next, std::size(words));
}

// A word broken across lines keeps its tags on every piece, and the words
// around it keep theirs.
TEST(CaptionStyleTest, ABrokenWordKeepsItsTagsOnEachPiece) {
  const auto metrics = build_caption_font_metrics(kFonts / "DejaVuSans.ttf", 100);
  ASSERT_TRUE(metrics.has_value());
  const WidthMeasure font{&*metrics, 100};
  const std::vector<std::string> plain = {"我", "今天天气很好", "吗"};
  // 我今 | 天天气 | 很好吗 in lines of 3.5 ems: the word breaks between its
  // characters as freely as between words, and the last line is as full as
  // the others.
  const auto laid = [&](const std::string& before, const std::string& after) {
    return "{\\q2}我" + before + "今" + after + "\\N" + before + "天天气" + after + "\\N" + before +
           "很好" + after + "吗";
  };
  const std::string hl = "{\\1c&H0000CCFF}", base = "{\\1c&H00FFFFFF}";
  const std::string box_in = hl + "{\\3c&H00202020}{\\bord8}", box_out = "{\\bord3}{\\3c&H00000000}" + base;
  const std::string grow = "{\\t(0,80,\\fscx125\\fscy125)\\t(80,500,\\fscx100\\fscy100)}";
  struct Row {
    const char* name;
    std::string before, after;
  };
  const Row rows[] = {
      {"highlight colour", hl, base},
      {"highlight box", box_in, box_out},
      {"ghost", "{\\alpha&H80&}", "{\\alpha&H00&}"},
      {"pop", grow + hl, base + "{\\fscx100\\fscy100}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> decorated = {"我", row.before + plain[1] + row.after, "吗"};
    EXPECT_EQ(Drawn(decorated, plain, kLeftToRight, font, 3.5 * kHanEm), laid(row.before, row.after));
  }
  // Set right to left, a word too wide for the line breaks the same way;
  // text mostly of Han stays in the order it is written.
  const std::string a = "\xD7\x90\xD7\x91";
  EXPECT_EQ(Drawn({a, hl + "今天天气很好" + base}, {a, "今天天气很好"}, kSetRightToLeft, font, 3.5 * kHanEm),
            "{\\q2}" + a + " " + hl + "今" + base + "\\N" + hl + "天天" + base + "\\N" + hl +
                "气很好" + base);
}

// A karaoke word broken across lines shares its fill among its pieces by
// width, so that the caption's timing does not change: 70 centiseconds over
// pieces one, three and two ems wide. Shares that round up and down still
// add up to the word's fill (and the last line is not left with one
// character).
TEST(CaptionStyleTest, ABrokenKaraokeWordSharesItsFillByWidth) {
  const auto metrics = build_caption_font_metrics(kFonts / "DejaVuSans.ttf", 100);
  ASSERT_TRUE(metrics.has_value());
  const WidthMeasure font{&*metrics, 100};
  const std::vector<std::string> plain = {"我", "今天天气很好", "吗"};
  const CaptionPlan plan = PlanCaption(plain, false, false, font, 3.5 * kHanEm);
  EXPECT_EQ(DrawKaraokeCaption(plan, plain, {{0, 10}, {10, 80}, {80, 90}}, font),
            "{\\q2}{\\kf10}我{\\kf12}今\\N{\\kf35}天天气\\N{\\kf23}很好{\\kf10}吗");
  const std::vector<std::string> seven = {"一二三四五六七"};
  const CaptionPlan narrow = PlanCaption(seven, false, false, font, 2.5 * kHanEm);
  EXPECT_EQ(DrawKaraokeCaption(narrow, seven, {{0, 10}}, font),
            "{\\q2}{\\kf3}一二\\N{\\kf1}三\\N{\\kf3}四五\\N{\\kf3}六七");
  EXPECT_EQ(DrawKaraokeCaption(narrow, seven, {{0, 1}}, font),
            "{\\q2}{\\kf0}一二\\N{\\kf0}三\\N{\\kf1}四五\\N{\\kf0}六七");
}

TEST(CaptionStyleTest, ChineseTextAndItsFace) {
  struct TextRow {
    const char* text;
    bool chinese;
  };
  for (const TextRow& row : {TextRow{"今天天气很好。", true}, TextRow{"我在2024年买了3个苹果！", true},
                             TextRow{"今日はいい天気です。", false}, TextRow{"コーヒー", false},
                             TextRow{"東京ー", false}, TextRow{"Hello.", false}, TextRow{"", false},
                             TextRow{"「你好」", true}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(IsChineseText(row.text), row.chinese);
  }

  const auto metrics = build_caption_font_metrics(kFonts / "DejaVuSans.ttf", 100);
  ASSERT_TRUE(metrics.has_value());
  const std::string sc = "{\\fnNoto Sans CJK SC}", back = "{\\fnDejaVu Sans}";
  struct Row {
    const char* name;
    std::string text;
    std::string named;
  };
  const Row rows[] = {
      {"a han run with its full-width marks", "今天很好，", sc + "今天很好，"},
      {"digits the font draws stay in it", "我在2024年", sc + "我在" + back + "2024" + sc + "年"},
      {"latin and spaces", "用 Python 写", sc + "用" + back + " Python " + sc + "写"},
      {"tags and line breaks leave a run open", "{\\q2}今{\\1c&H0000CCFF}天\\N好{\\1c&H00FFFFFF}",
       "{\\q2}" + sc + "今{\\1c&H0000CCFF}天\\N好{\\1c&H00FFFFFF}"},
      {"an escaped brace closes it", "今\\{天", sc + "今" + back + "\\{" + sc + "天"},
      {"the font's own quotes", "\u201C你\u201D", "\u201C" + sc + "你" + back + "\u201D"},
      {"no han", "Hello {\\kf10}there", "Hello {\\kf10}there"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(NameRunFaces(row.text, RunFaces{&*metrics, nullptr, kChineseFace, "DejaVu Sans", 100}),
              row.named);
  }
}

}  // namespace
}  // namespace rb
