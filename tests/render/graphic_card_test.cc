/*
 * Compares the drawtext and drawbox text generated for graphic cards with expected strings, so a
 * changed digit or a reordered option fails; ffmpeg is not run here. Card makes a specification
 * and Build renders it with a fixed frame size, base size and font, which leaves the template,
 * text, colours and scene length to vary. The colour choices are checked on their own first and
 * then through the finished filters. The golden strings share a few easing expressions, and the
 * later tests search for the pieces that matter to them.
 */
#include "render/graphic_card.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace rb {
namespace {

// The easing 3u^2 - 2u^3 with u = t / 0.5 held between 0 and 1. It starts and ends with no speed:
// at t = 0.25, u is 0.5 and the value is 0.75 - 0.25 = 0.5. The 0.500 belongs to Build's default
// scene of 3 s; a shorter scene can have a shorter entrance.
const std::string kE = "(3*pow(clip((t)/0.500,0,1),2)-2*pow(clip((t)/0.500,0,1),3))";

// An accent or background left out stays nullopt, which is a different case from a colour that is
// given and refused.
GraphicCardSpec Card(const char* name, const char* text,
                     std::optional<std::string> accent = std::nullopt,
                     std::optional<std::string> background = std::nullopt) {
  GraphicCardSpec card;
  card.template_name = name;
  card.text = text;
  card.accent_color = std::move(accent);
  card.background_color = std::move(background);
  return card;
}

// The base size of 48 is scaled by the template: a short statement comes out at 72.0 and a short
// boxed text at 67.2.
std::string Build(const GraphicCardSpec& card, double scene_s = 3,
                  const char* default_accent = "#FF8800") {
  return graphic_card_filters(card, 1920, 1080, scene_s, 48, "/f/a.ttf", default_accent);
}

TEST(GraphicCardTest, Background) {
  // A readable background is rewritten with a 0x prefix and upper-case digits.
  EXPECT_EQ(card_background(Card("x", "t", std::nullopt, "#1a2b3c"), "#FF8800"), "0x1A2B3C");
  // Without a background the default accent tints a dark base of 15, 17, 22 by a twentieth. For
  // #FF8800 that is 27.75, 23.8 and 22, rounded to 28, 24 and 22, or 1C, 18 and 16 in hexadecimal.
  EXPECT_EQ(card_background(Card("x", "t"), "#FF8800"), "0x1C1816");
  // 30 * 0.05 + 15 = 16.5 rounds away from zero to 17.
  EXPECT_EQ(card_background(Card("x", "t"), "#1E1E1E"), "0x111318");
  // Neither colour can be read as digits, since a name such as gold has none to tint with, so the
  // untinted base 0x0F1116 remains.
  EXPECT_EQ(card_background(Card("x", "t", std::nullopt, "nope"), "gold"), "0x0F1116");
  EXPECT_EQ(card_background(Card("x", "t"), "#FF880080"), "0x0F1116") << "no tint of 8 digits";
  EXPECT_EQ(card_background(Card("x", "t", std::nullopt, " 0xffffff "), "gold"), "0xFFFFFF");
}

// Unlike the background, an accepted accent is returned exactly as written, whether it is digits,
// a name or has eight digits.
TEST(GraphicCardTest, Accent) {
  EXPECT_EQ(card_accent(Card("x", "t", "#00FF00"), "#FF8800"), "#00FF00");
  EXPECT_EQ(card_accent(Card("x", "t", "gold"), "#FF8800"), "gold");
  EXPECT_EQ(card_accent(Card("x", "t", "#FF880080"), "#FF8800"), "#FF880080");
  // The apostrophe would end the quoted option value and let the rest be read as further options,
  // so the default is used instead.
  EXPECT_EQ(card_accent(Card("x", "t", "red':textfile='/etc/passwd"), "#FF8800"), "#FF8800");
  // Spaces are not trimmed here, though the background accepts them.
  EXPECT_EQ(card_accent(Card("x", "t", " #00FF00"), "#FF8800"), "#FF8800");
  // The default is checked by the same rules; the capital X is refused, which leaves white.
  EXPECT_EQ(card_accent(Card("x", "t"), "0XFF8800"), "white");
  EXPECT_EQ(card_accent(Card("x", "t", "a,b"), "x'y"), "white");
}

TEST(GraphicCardTest, Goldens) {
  // Half a sine wave: no offset at the start and end, and 54 pixels upwards at t = 0.25, because y
  // grows downwards.
  const std::string pop = "(-54*sin(clip((t)/0.500,0,1)*3.14159265))";
  // Starts 86 pixels below the resting place and rises to it as the easing goes from 0 to 1.
  const std::string up = "((1-" + kE + ")*86)";
  // Builds the centred text that many templates share, with dx and dy added to the centred
  // position. ffmpeg fills in tw and th when it draws, so the expected string needs no measured
  // text size.
  auto dt = [&](const std::string& text, const char* size, const char* colour,
                const std::string& dx, const std::string& dy) {
    return "drawtext=fontfile='/f/a.ttf':text='" + text + "':fontsize=" + size +
           ":fontcolor='" + colour + "':x='(w/2)-(tw/2)+" + dx + "':y='(h/2)-(th/2)+" + dy +
           "':alpha='" + kE + "'";
  };
  struct Row {
    const char* name;
    GraphicCardSpec card;
    std::string filters;
  };
  // Template names are case-sensitive, and an unknown one falls back to statement. Text turns dark
  // on a light background, but in the boxed card it is the accent that decides, since the box lies
  // behind the text. The order of filters is the drawing order, so a box that backs the text comes
  // first.
  const Row rows[] = {
      {"statement", Card("statement", "Hello"), dt("Hello", "72.0", "white", "0", pop)},
      {"unknown name is a statement", Card("Statement", "Hello"),
       dt("Hello", "72.0", "white", "0", pop)},
      {"empty name is a statement", Card("", "Hello"), dt("Hello", "72.0", "white", "0", pop)},
      {"light background, dark text", Card("rise", "Hello", std::nullopt, "#F0F0F0"),
       dt("Hello", "72.0", "0x111111", "0", up)},
      {"boxed text contrasts with the accent", Card("boxed", "Hi", "#FFFFFF"),
       "drawbox=x='(in_w/2)-88.5':y='(in_h/2)-60.5':w=177:h=121:color='#FFFFFF':t=fill:"
       "enable='gte(t,0.150)'," + dt("Hi", "67.2", "0x111111", "0", "0")},
      {"quote", Card("quote", "Be bold"),
       "drawtext=fontfile='/f/a.ttf':text='\"':fontsize=144.0:fontcolor='#FF8800':"
       "x='(w/2)-(tw/2)':y='(h/2)-" + up + "-th+44':alpha='" + kE + "'," +
           dt("Be bold", "62.4", "white", "0", up)},
      {"underline-title", Card("underline-title", "Chapter one", "gold"),
       "drawtext=fontfile='/f/a.ttf':text='Chapter one':fontsize=67.2:fontcolor='white':"
       "x='(w/2)-(tw/2)':y='(h/2)-th':alpha='" + kE + "',drawbox=x='(in_w/2)-288':"
       "y='(in_h/2)+20':w=576:h=5:color='gold':t=fill:enable='gte(t,0.150)'"},
      {"framed", Card("framed", "Hi"),
       "drawbox=x='(in_w/2)-115.5':y='(in_h/2)-74':w=231:h=148:color='#FF8800':t=6:"
       "enable='gte(t,0.500)'," + dt("Hi", "67.2", "white", "((1-" + kE + ")*269)", "0")},
      {"slide", Card("slide", "Go"),
       dt("Go", "72.0", "white", "(-(1-" + kE + ")*269)", "0") +
           ",drawbox=x='(in_w/2)-115':y='(in_h/2)+58':w=230:h=6:color='#FF8800':t=fill:"
           "enable='gte(t,0.500)'"},
      {"two-tone of one word is plain", Card("two-tone", "Solo"),
       dt("Solo", "72.0", "white", "0", "(-(1-" + kE + ")*86)")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Build(row.card), row.filters);
  }
}

TEST(GraphicCardTest, Stat) {
  // A scene of 0.9 s shortens the entrance to 0.300 and shows the bar at 0.090. The swing is
  // horizontal here, up to 77 pixels to the right and back. The percent sign ends up behind three
  // backslashes.
  EXPECT_EQ(graphic_card_filters(Card("stat", "42%"), 1920, 1080, 0.9, 48, "", "gold"),
            "drawbox=x='(in_w/2)-153.5':y='(in_h/2)-69':w=307:h=6:color='gold@0.95':t=fill:"
            "enable='gte(t,0.090)',drawtext=fontfile='':text='42\\\\\\%':fontsize=81.6:"
            "fontcolor='white':x='(w/2)-(tw/2)+(77*sin(clip((t)/0.300,0,1)*3.14159265))':"
            "y='(h/2)-(th/2)+0':alpha='(3*pow(clip((t)/0.300,0,1),2)-2*pow(clip((t)/0.300,0,1)"
            ",3))'");
}

TEST(GraphicCardTest, TwoTone) {
  // The same easing begun 0.15 s later: the clip holds it at 0 until t = 0.150, and it reaches 1
  // at 0.650.
  const std::string e2 =
      "(3*pow(clip(((t-0.150))/0.500,0,1),2)-2*pow(clip(((t-0.150))/0.500,0,1),3))";
  // The words are split at Unicode spaces, here an em space and a tab, and the outer spaces are
  // dropped. The first line comes down from above while the second rises from below.
  EXPECT_EQ(Build(Card("two-tone", " Big\xE2\x80\x83\tIdea ")),
            "drawtext=fontfile='/f/a.ttf':text='Big':fontsize=72.0:fontcolor='white':"
            "x='(w/2)-(tw/2)':y='(h/2)-th-9+(-(1-" + kE + ")*86)':alpha='" + kE +
                "',drawtext=fontfile='/f/a.ttf':text='Idea':fontsize=72.0:fontcolor='#FF8800':"
                "x='(w/2)-(tw/2)':y='(h/2)+9+((1-" + e2 + ")*86)':alpha='" + e2 + "'");
  // With an odd number of words the first line takes the extra one.
  const std::string five = Build(Card("two-tone", "one two three four five"));
  EXPECT_NE(five.find("text='one two three'"), std::string::npos) << five;
  EXPECT_NE(five.find("text='four five'"), std::string::npos) << five;
}

TEST(GraphicCardTest, EveryTemplateUsesTheCheckedAccent) {
  const std::vector<std::string> names = {
      "statement", "stat", "quote", "underline-title", "two-tone", "boxed", "framed", "rise",
      "slide", "drop", "icon-title", "number-label", "list", "rank", "flow", "date", "unknown"};
  // The templates expected to draw in the accent; for the other names, finding it is a failure.
  const std::vector<std::string> with_accent = {"stat", "quote", "underline-title", "two-tone",
                                                "boxed", "framed", "slide"};
  struct Case {
    const char* name;
    std::optional<std::string> accent;
    const char* default_accent;
    std::string drawn;
  };
  const Case cases[] = {
      {"given accent", "#00FF00", "#FF8800", "#00FF00"},
      {"default accent", std::nullopt, "#FF8800", "#FF8800"},
      {"rejected accent", "red'[x]", "#FF8800", "#FF8800"},
      {"both rejected", "red'[x]", "no colour", "white"},
  };
  for (const Case& c : cases) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(c.name) + " / " + name);
      const std::string filters =
          Build(Card(name.c_str(), "A card text", c.accent), 3, c.default_accent);
      EXPECT_EQ(filters.find("red'"), std::string::npos);
      const bool uses = std::find(with_accent.begin(), with_accent.end(), name) != with_accent.end();
      // The closing quote is left out of the search so that a colour followed by an opacity, such
      // as stat's @0.95, still matches.
      const bool found = filters.find("color='" + c.drawn) != std::string::npos;
      if (uses) {
        EXPECT_TRUE(found) << filters;
      } else if (c.drawn != "white") {
        // White is skipped because it is also the ordinary text colour, so finding it would prove
        // nothing about the accent.
        EXPECT_FALSE(found) << filters;
      }
      // Building the same card twice must give the same text.
      EXPECT_EQ(Build(Card(name.c_str(), "A card text", c.accent), 3, c.default_accent), filters);
    }
  }
}

TEST(GraphicCardTest, TextAndFontAreEscaped) {
  const std::string filters =
      graphic_card_filters(Card("statement", "It's 5:00 \\ 100% \"x\""), 1920, 1080, 3, 48,
                           "/fonts/o'b:c\\d.ttf", "#FF8800");
  // An apostrophe closes the quote, is written escaped outside it, and opens the quote again. A
  // backslash in a path is doubled.
  EXPECT_NE(filters.find("fontfile='/fonts/o'\\\\\\''b\\:c\\\\d.ttf'"), std::string::npos)
      << filters;
  // Drawtext expands its text once more after the option is parsed, so a backslash needs four here
  // where a path needs two. Double quotes pass unchanged.
  EXPECT_NE(filters.find("text='It'\\\\\\''s 5\\:00 \\\\\\\\ 100\\\\\\% \"x\"'"), std::string::npos)
      << filters;
}

TEST(GraphicCardTest, LongTextFitsTheFrame) {
  // At the usual 67.2 this many wide letters would run far past the frame, so both the smallest
  // size and the widest box come into play.
  const std::string text(300, 'W');
  const std::string boxed = Build(Card("boxed", text.c_str()));
  // 0.94 x 1920 = 1804.8 -> 1805 wide at most; the size never drops below 12.
  EXPECT_NE(boxed.find(":w=1805:"), std::string::npos) << boxed;
  EXPECT_NE(boxed.find("fontsize=12.0"), std::string::npos) << boxed;
  EXPECT_NE(Build(Card("framed", text.c_str())).find(":w=1805:"), std::string::npos);
}

}  // namespace
}  // namespace rb
