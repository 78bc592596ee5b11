#include "render/captions_ass.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/text.h"
#include "render/filter_expr.h"
#include "render/words.h"
#include "support/shown_captions.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

const std::string kHeader1080 =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\nWrapStyle: 0\n"
    "ScaledBorderAndShadow: yes\nYCbCr Matrix: TV.709\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
    "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
    "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n";
const std::string kEventsHead =
    "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
    "Text\n";
const std::string kHl = "&H0000CCFF";
const std::string kBase = "&H00FFFFFF";

RenderScene Scene(std::uint64_t duration_ms, std::vector<WordTiming> words) {
  RenderScene scene;
  scene.duration_ms = duration_ms;
  scene.words = std::move(words);
  return scene;
}

// 1920 x 1080; "Hello big world." in a 3 s scene, "Bye" in a 2 s one.
RenderRequest CaptionedJob() {
  RenderRequest job;
  job.width = 1920;
  job.height = 1080;
  job.scenes = {Scene(3000, {{"Hello", 0, 400}, {" big ", 500, 900}, {"world.", 1000, 1500}}),
                Scene(2000, {{"Bye", 100, 600}})};
  CaptionSpec& c = job.caption;
  c.enabled = true;
  c.font = "DejaVu Sans";
  c.size = 64;
  c.color = "#FFFFFF";
  c.outline_color = "#000000";
  c.outline_size = 3;
  c.position = "bottom";
  c.words_per_caption = 3;
  c.highlight_current_word = true;
  c.highlight_style = "text";
  c.highlight_color = "#FFCC00";
  c.highlight_bg_color = "#202020";
  return job;
}

std::string Dialogue(const char* start, const char* end, const std::string& text) {
  return std::string("Dialogue: 0,") + start + "," + end + ",Default,,0,0,0,," + text + "\n";
}

std::string Hl(const std::string& word) { return "{\\1c" + kHl + "}" + word + "{\\1c" + kBase + "}"; }

// The event lines of a script.
std::vector<std::string> Events(const std::string& script) {
  std::vector<std::string> lines;
  std::size_t at = script.find("\nDialogue: ");
  while (at != std::string::npos) {
    const std::size_t end = script.find('\n', at + 1);
    lines.push_back(script.substr(at + 1, end - at - 1));
    at = script.find("\nDialogue: ", end);
  }
  return lines;
}

std::string StyleLine(const std::string& script) {
  const std::size_t at = script.find("\nStyle: ");
  return script.substr(at + 1, script.find('\n', at + 1) - at - 1);
}

TEST(CaptionsAssTest, WholeScript) {
  EXPECT_EQ(build_captions_ass(CaptionedJob(), nullptr),
            kHeader1080 +
                "Style: Default,DejaVu Sans,64,&H00FFFFFF,&H000000FF,&H00000000,&H64000000,1,0,0,"
                "0,100,100,0,0,1,3,1,2,40,40,90,1\n" +
                kEventsHead + Dialogue("0:00:00.00", "0:00:00.50", Hl("Hello") + " big world.") +
                Dialogue("0:00:00.50", "0:00:01.00", "Hello " + Hl("big") + " world.") +
                Dialogue("0:00:01.00", "0:00:01.50", "Hello big " + Hl("world.")) +
                Dialogue("0:00:03.10", "0:00:03.60", "Bye"));
}

TEST(CaptionsAssTest, Animations) {
  struct Row {
    const char* name;
    const char* animation;
    const char* style;
    bool highlight;
    std::vector<std::string> events;
  };
  const std::string bg = "{\\1c" + kHl + "}{\\3c&H00202020}{\\bord8}big{\\bord3}{\\3c&H00000000}"
                         "{\\1c" + kBase + "}";
  const std::string ghost = "{\\alpha&H80&}world.{\\alpha&H00&}";
  const Row rows[] = {
      {"none without highlight", "none", "text", false,
       {"Dialogue: 0,0:00:00.00,0:00:01.50,Default,,0,0,0,,Hello big world.",
        "Dialogue: 0,0:00:03.10,0:00:03.60,Default,,0,0,0,,Bye"}},
      {"background box", "none", "background", true,
       {"Dialogue: 0,0:00:00.50,0:00:01.00,Default,,0,0,0,,Hello " + bg + " world."}},
      {"ghost", "ghost", "text", true,
       {"Dialogue: 0,0:00:00.50,0:00:01.00,Default,,0,0,0,,Hello " + Hl("big") + " " + ghost}},
      {"ghost without highlight", "ghost", "text", false,
       {"Dialogue: 0,0:00:00.50,0:00:01.00,Default,,0,0,0,,Hello big " + ghost}},
      // A popping caption is laid out by the program, each line ending in
      // its room for the popped word: its text again at 125 %, of no width
      // and without outline.
      {"pop", "pop", "text", true,
       {"Dialogue: 0,0:00:00.00,0:00:00.50,Default,,0,0,0,,{\\q2}{\\t(0,80,\\fscx125\\fscy125)"
        "\\t(80,500,\\fscx100\\fscy100)}" + Hl("Hello") + "{\\fscx100\\fscy100} big world."
        "{\\fscx0\\fscy125\\bord0}Hello big world.{\\fscx100\\fscy100\\bord3}"}},
      {"pop on a lone word", "pop", "text", false,
       {"Dialogue: 0,0:00:03.10,0:00:03.60,Default,,0,0,0,,{\\q2}{\\t(0,80,\\fscx125\\fscy125)"
        "\\t(80,500,\\fscx100\\fscy100)}Bye{\\fscx100\\fscy100}"
        "{\\fscx0\\fscy125\\bord0}Bye{\\fscx100\\fscy100\\bord3}"}},
      {"slide up", "slide_up", "background", false,
       {"Dialogue: 0,0:00:01.00,0:00:01.50,Default,,0,0,0,,{\\an2\\move(960,1022,960,990,0,150)}"
        "Hello big world."}},
      {"karaoke", "karaoke", "text", true,
       {"Dialogue: 0,0:00:00.00,0:00:01.50,Default,,0,0,0,,{\\kf40}Hello {\\k10}{\\kf40}big "
        "{\\k10}{\\kf50}world.",
        "Dialogue: 0,0:00:03.10,0:00:03.60,Default,,0,0,0,,{\\kf50}Bye"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RenderRequest job = CaptionedJob();
    job.caption.animation = row.animation;
    job.caption.highlight_style = row.style;
    job.caption.highlight_current_word = row.highlight;
    const std::vector<std::string> events = Events(build_captions_ass(job, nullptr));
    for (const std::string& event : row.events) {
      EXPECT_NE(std::find(events.begin(), events.end(), event), events.end()) << event;
    }
  }
}

TEST(CaptionsAssTest, StyleLine) {
  struct Row {
    const char* name;
    const char* animation;
    const char* font;
    const char* position;
    std::string style;
  };
  const Row rows[] = {
      {"karaoke swaps primary and secondary", "karaoke", "DejaVu Sans", "bottom",
       "Style: Default,DejaVu Sans,64,&H0000CCFF,&H00FFFFFF,&H00000000,&H64000000,1,0,0,0,100,"
       "100,0,0,1,3,1,2,40,40,90,1"},
      {"blank font", "none", " \t", "top",
       "Style: Default,Arial,64,&H00FFFFFF,&H000000FF,&H00000000,&H64000000,1,0,0,0,100,100,0,0,"
       "1,3,1,8,40,40,60,1"},
      {"spaces kept", "none", " My Font ", "center",
       "Style: Default, My Font ,64,&H00FFFFFF,&H000000FF,&H00000000,&H64000000,1,0,0,0,100,"
       "100,0,0,1,3,1,5,40,40,0,1"},
      {"line breaks and commas", "none", "Evil\nFont,9\r\n[Events]", "bottom",
       "Style: Default,Evil Font 9  [Events],64,&H00FFFFFF,&H000000FF,&H00000000,&H64000000,1,0,"
       "0,0,100,100,0,0,1,3,1,2,40,40,90,1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RenderRequest job = CaptionedJob();
    job.caption.animation = row.animation;
    job.caption.font = row.font;
    job.caption.position = row.position;
    EXPECT_EQ(StyleLine(build_captions_ass(job, nullptr)), row.style);
  }
}

TEST(CaptionsAssTest, ScriptSize) {
  struct Row {
    std::uint32_t width, height, x, y;
  };
  for (const Row& row : {Row{1080, 1920, 1080, 1920}, Row{1920, 1080, 1920, 1080},
                         Row{1280, 720, 1920, 1080}, Row{607, 1080, 1079, 1920},
                         Row{1281, 1080, 1281, 1080}, Row{1280, 0, 1280, 1080},
                         Row{0, 0, 1, 1080}, Row{1, 4000, 1, 1920}}) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    RenderRequest job = CaptionedJob();
    job.width = row.width;
    job.height = row.height;
    const std::string script = build_captions_ass(job, nullptr);
    EXPECT_NE(script.find("\nPlayResX: " + std::to_string(row.x) + "\nPlayResY: " +
                          std::to_string(row.y) + "\n"),
              std::string::npos);
  }
}

TEST(CaptionsAssTest, GroupsAndTimes) {
  RenderRequest job = CaptionedJob();
  job.caption.highlight_current_word = false;
  struct Row {
    const char* name;
    std::uint32_t per_caption;
    std::vector<RenderScene> scenes;
    std::vector<std::string> events;
  };
  const auto line = [](const char* start, const char* end, const char* text) {
    return std::string("Dialogue: 0,") + start + "," + end + ",Default,,0,0,0,," + text;
  };
  const Row rows[] = {
      {"offset by earlier scenes", 3,
       {Scene(3000, {}), Scene(3000, {{"late", 500, 900}})},
       {line("0:00:03.50", "0:00:03.90", "late")}},
      {"groups of three", 3,
       {Scene(5000, {{"a", 0, 100}, {"b", 100, 200}, {"c", 200, 300}, {"d", 1000, 1100}})},
       {line("0:00:00.00", "0:00:00.30", "a b c"), line("0:00:01.00", "0:00:01.10", "d")}},
      {"sentences, blank words skipped", 0,
       {Scene(5000, {{"Hi", 0, 100}, {" ", 100, 150}, {"there. ", 150, 300}, {"Bye", 400, 500},
                     {"now.", 500, 600}, {"and", 700, 800}})},
       {line("0:00:00.00", "0:00:00.30", "Hi there."), line("0:00:00.40", "0:00:00.60", "Bye now."),
        line("0:00:00.70", "0:00:00.80", "and")}},
      {"never across scenes", 3,
       {Scene(1000, {{"a", 0, 100}, {"b", 200, 300}}), Scene(1000, {{"c", 0, 100}})},
       {line("0:00:00.00", "0:00:00.30", "a b"), line("0:00:01.00", "0:00:01.10", "c")}},
      {"shown at least 0.1 s", 1, {Scene(5000, {{"a", 0, 50}, {"b", 2000, 2100}})},
       {line("0:00:00.00", "0:00:00.10", "a"), line("0:00:02.00", "0:00:02.10", "b")}},
      {"cut at the next start", 1, {Scene(5000, {{"a", 0, 50}, {"b", 80, 300}})},
       {line("0:00:00.00", "0:00:00.08", "a"), line("0:00:00.08", "0:00:00.30", "b")}},
      {"a caption after a later one's start is dropped", 1,
       {Scene(5000, {{"a", 1000, 1200}, {"b", 500, 700}})},
       {line("0:00:00.50", "0:00:00.70", "b")}},
      {"same start dropped", 1,
       {Scene(5000, {{"a", 500, 1200}, {"b", 500, 700}})},
       {line("0:00:00.50", "0:00:00.70", "b")}},
      // 1.005 x 100 is just below 100.5 and 2.005 x 100 is 200.5 exactly.
      {"seconds through the clock's arithmetic", 1, {Scene(5000, {{"a", 1005, 2005}})},
       {line("0:00:01.00", "0:00:02.01", "a")}},
      {"words squeezed into the scene", 3, {Scene(1000, {{"a", 0, 1000}, {"b", 1000, 2000}})},
       {line("0:00:00.00", "0:00:01.00", "a b")}},
      {"braces escaped", 1, {Scene(1000, {{"{x}", 0, 500}})},
       {line("0:00:00.00", "0:00:00.50", "\\{x\\}")}},
      {"line breaks in a word", 1, {Scene(1000, {{"a\nDialogue: 0", 0, 500}})},
       {line("0:00:00.00", "0:00:00.50", "a Dialogue: 0")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    job.caption.words_per_caption = row.per_caption;
    job.scenes = row.scenes;
    EXPECT_EQ(Events(build_captions_ass(job, nullptr)), row.events);
  }
}

// Words one after another, 400 ms each.
std::vector<WordTiming> Spoken(const std::vector<std::string>& texts) {
  std::vector<WordTiming> words;
  for (std::size_t i = 0; i < texts.size(); ++i) words.push_back({texts[i], i * 400, i * 400 + 350});
  return words;
}

// Right-to-left captions are written in the order they are read, each line
// led by a right-to-left mark, in a script whose style has Encoding -1: the
// renderer then orders each whole line by itself, so a Latin run or a
// number inside keeps its place and the tags (the highlight, karaoke's fill)
// follow their words. Whether a caption reads right to left is decided on
// its sentence: a few words of an Arabic sentence that are mostly Latin
// stay right to left, and a sentence with as many letters of each takes the
// direction of its first. In such a script a left-to-right caption is led
// by a left-to-right mark (its first letter would otherwise decide); a
// script without right-to-left captions keeps Encoding 1 and no marks.
TEST(CaptionsAssTest, RightToLeft) {
  const std::string a = "\xD7\x90\xD7\x91", b = "\xD7\x92\xD7\x93", c = "\xD7\x94\xD7\x95";
  const std::string rlm = "\u200F", lrm = "\u200E";
  const std::string turned = "\\frx180\\fry180\\frz180", unturned = "{\\frx0\\fry0\\frz0}";
  const std::string used = "\xD8\xA7\xD8\xB3\xD8\xAA\xD8\xAE\xD8\xAF\xD9\x85\xD8\xAA";  // استخدمت
  const std::string to_reach = "\xD9\x84\xD9\x84\xD9\x88\xD8\xB5\xD9\x88\xD9\x84";    // للوصول
  const std::string museum = "\xD8\xA7\xD9\x84\xD9\x85\xD8\xAA\xD8\xAD\xD9\x81.";    // المتحف.
  const std::string he_i = "\xD7\x90\xD7\xA0\xD7\x99", he_love = "\xD7\x90\xD7\x95\xD7\x94\xD7\x91";
  const std::string he_at = "\xD7\x90\xD7\xAA", he_book = "\xD7\x94\xD7\xA1\xD7\xA4\xD7\xA8";
  const std::string he_very = "\xD7\x9E\xD7\x90\xD7\x95\xD7\x93.";
  struct Row {
    const char* name;
    std::vector<std::string> words;
    std::uint32_t per_caption;
    const char* animation;
    bool highlight;
    const char* direction;
    int encoding;
    std::vector<std::string> texts;
  };
  const Row rows[] = {
      {"a sentence in reading order", {a, b, c + "."}, 0, "none", false, "auto", -1,
       {"{\\q2}" + rlm + a + " " + b + " " + c + "."}},
      {"karaoke fills the words in the order they are spoken, each from its right", {a, b, c + "."}, 0,
       "karaoke", false, "auto", -1,
       {"{\\q2}" + rlm + "{\\kf35" + turned + "}" + a + unturned + " {\\k5}{\\kf35" + turned + "}" + b +
        unturned + " {\\k5}{\\kf35" + turned + "}" + c + "." + unturned}},
      {"a quote, a number and a Latin run need no marks of their own",
       {"\"" + he_love, "2019", "New", "York", he_book, c + "."}, 0, "none", false, "auto", -1,
       {"{\\q2}" + rlm + "\"" + he_love + " 2019 New York " + he_book + " " + c + "."}},
      {"the highlight moves in reading order", {a, b}, 0, "none", true, "auto", -1,
       {"{\\q2}" + rlm + Hl(a) + " " + b, "{\\q2}" + rlm + a + " " + Hl(b)}},
      {"three words of an Arabic sentence, mostly Latin, stay right to left",
       {used, "Google", "Maps", to_reach, museum}, 3, "none", false, "auto", -1,
       {"{\\q2}" + rlm + used + " Google Maps", "{\\q2}" + rlm + to_reach + " " + museum}},
      {"as many Hebrew letters as Latin ones, Hebrew first",
       {he_i, he_love, he_at, he_book, "The", "Lord", "of", "the", "Rings", he_very}, 0, "none", false, "auto", -1,
       {"{\\q2}" + rlm + he_i + " " + he_love + " " + he_at + " " + he_book + " The Lord of the Rings " +
        he_very}},
      {"as many of each, Latin first", {"The", "Lord", "of", "the", "Rings", he_i, he_love, he_at, he_book, he_very},
       0, "none", false, "auto", 1,
       {"The Lord of the Rings " + he_i + " " + he_love + " " + he_at + " " + he_book + " " + he_very}},
      {"a left-to-right sentence beside a right-to-left one", {"Hello", "world.", a, b + "."}, 0, "none", false,
       "auto", -1, {lrm + "Hello world.", "{\\q2}" + rlm + a + " " + b + "."}},
      {"set left to right by the setting", {a, b + "."}, 0, "none", false, "ltr", 1, {a + " " + b + "."}},
      {"Latin set right to left by the setting keeps its order", {"one", "two", "three."}, 0, "none", true,
       "rtl", 1, {"{\\q2}" + Hl("one") + " two three.", "{\\q2}one " + Hl("two") + " three.",
                  "{\\q2}one two " + Hl("three.")}},
      {"a lone highlighted word", {a + ".", "one."}, 0, "none", true, "rtl", -1,
       {"{\\q2}" + rlm + a + ".", lrm + "one."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RenderRequest job = CaptionedJob();
    job.caption.words_per_caption = row.per_caption;
    job.caption.animation = row.animation;
    job.caption.highlight_current_word = row.highlight;
    job.caption.direction = row.direction;
    job.scenes = {Scene(5000, Spoken(row.words))};
    const std::string script = build_captions_ass(job, nullptr);
    EXPECT_TRUE(StyleLine(script).ends_with(fmt::format(",40,40,90,{}", row.encoding))) << StyleLine(script);
    std::vector<std::string> texts;
    for (const std::string& event : Events(script)) {
      const std::string text = event.substr(event.find(",,0,0,0,,") + 9);
      if (texts.empty() || texts.back() != text) texts.push_back(text);
    }
    EXPECT_EQ(texts, row.texts);
  }
  // A narrow script breaks lines, each led by its mark: 2 x 1920 leaves a
  // 1-pixel line, a letter each.
  RenderRequest job = CaptionedJob();
  job.caption.highlight_current_word = false;
  job.scenes = {Scene(3000, Spoken({a, b}))};
  job.width = 1;
  job.height = 1000;
  EXPECT_EQ(Events(build_captions_ass(job, nullptr))[0],
            "Dialogue: 0,0:00:00.00,0:00:00.75,Default,,0,0,0,,{\\q2}" + rlm + "\xD7\x90\\N" + rlm +
                "\xD7\x91\\N" + rlm + "\xD7\x92\\N" + rlm + "\xD7\x93");
}

// Chinese and Japanese are written without spaces: their words, cut apart
// by the narration's timings, are put back side by side. A Latin word among
// them keeps a space on each side. Thai words are the writer's tokens and
// keep the space between them.
TEST(CaptionsAssTest, ScriptsWrittenWithoutSpaces) {
  RenderRequest job = CaptionedJob();
  job.scenes = {Scene(6000, {{"今", 0, 300}, {"天", 300, 600}, {"很", 600, 900}, {"好，", 900, 1200},
                             {"Python", 1200, 1500}, {"很", 1500, 1800}, {"好。", 1800, 2100},
                             {"你", 2300, 2600}, {"呢？", 2600, 2900}})};
  job.caption.words_per_caption = 0;
  job.caption.highlight_current_word = false;
  EXPECT_EQ(Events(build_captions_ass(job, nullptr)),
            (std::vector<std::string>{
                "Dialogue: 0,0:00:00.00,0:00:02.10,Default,,0,0,0,,今天很好， Python 很好。",
                "Dialogue: 0,0:00:02.30,0:00:02.90,Default,,0,0,0,,你呢？"}));

  job.scenes = {Scene(3000, {{"今", 0, 300}, {"天", 300, 600}, {"好。", 600, 900}})};
  job.caption.highlight_current_word = true;
  EXPECT_EQ(Events(build_captions_ass(job, nullptr))[1],
            "Dialogue: 0,0:00:00.30,0:00:00.60,Default,,0,0,0,,今" + Hl("天") + "好。");
  job.caption.animation = "karaoke";
  EXPECT_EQ(Events(build_captions_ass(job, nullptr)),
            std::vector<std::string>{"Dialogue: 0,0:00:00.00,0:00:00.90,Default,,0,0,0,,"
                                     "{\\kf30}今{\\kf30}天{\\kf30}好。"});

  job.scenes = {Scene(3000, {{"สวัสดีครับ", 0, 1000}, {"วันนี้อากาศดีมาก", 1000, 2500}})};
  EXPECT_EQ(Events(build_captions_ass(job, nullptr)),
            std::vector<std::string>{"Dialogue: 0,0:00:00.00,0:00:02.50,Default,,0,0,0,,"
                                     "{\\kf100}สวัสดีครับ {\\kf150}วันนี้อากาศดีมาก"});
  job.caption.animation = "none";
  EXPECT_EQ(Events(build_captions_ass(job, nullptr))[1],
            "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,สวัสดีครับ " +
                Hl("วันนี้อากาศดีมาก"));
  job.caption.highlight_current_word = false;
  EXPECT_EQ(Events(build_captions_ass(job, nullptr)),
            std::vector<std::string>{"Dialogue: 0,0:00:00.00,0:00:02.50,Default,,0,0,0,,"
                                     "สวัสดีครับ วันนี้อากาศดีมาก"});
}

// With a caption per sentence, every script's full stops and question and
// exclamation marks, and the ellipsis, end a sentence as '.', '!' and '?'
// do, closing brackets and quotes after them included, as they end the
// SRT's cues.
TEST(CaptionsAssTest, SentenceMarksOfOtherScripts) {
  RenderRequest job = CaptionedJob();
  job.caption.words_per_caption = 0;
  job.caption.highlight_current_word = false;
  for (const std::string mark : {"。", "！", "？", "؟", "۔", ".", "!", "?", "…", "।", "॥",
                                 "။", "።", "։", "‼", "。》",
                                 ".\u00a0›"}) {
    SCOPED_TRACE(mark);
    job.scenes = {Scene(3000, {{"a" + mark, 0, 300}, {"b", 300, 600}, {"c", 600, 900}})};
    EXPECT_EQ(Events(build_captions_ass(job, nullptr)).size(), 2u);
  }
  for (const std::string mark : {"，", "、", ","}) {
    SCOPED_TRACE(mark);
    job.scenes = {Scene(3000, {{"a" + mark, 0, 300}, {"b", 300, 600}, {"c", 600, 900}})};
    EXPECT_EQ(Events(build_captions_ass(job, nullptr)).size(), 1u);
  }
}

// A caption setting a user picks, as a row of a table.
struct CaptionSetting {
  const char* name;
  std::uint32_t per_caption;
  bool highlight;
  const char* style;
  const char* animation;
};

// The caption font's advances at size 56.
CaptionFontMetrics DejaVu56() {
  return build_caption_font_metrics(fs::path(RB_RUNTIME_DIR) / "fonts" / "DejaVuSans.ttf", 56).value();
}

// The words one after another, one every 400 ms, each 300 ms long.
std::vector<WordTiming> EveryFourTenths(const std::vector<std::string>& words) {
  std::vector<WordTiming> timed;
  for (std::size_t i = 0; i < words.size(); ++i) timed.push_back({words[i], i * 400, i * 400 + 300});
  return timed;
}

// A 720 x 1280 job with captions of size 56 in `setting`, one scene of
// `scene_ms` holding `words`.
RenderRequest PortraitJob(const CaptionSetting& setting, std::vector<WordTiming> words,
                          std::uint64_t scene_ms) {
  RenderRequest job = CaptionedJob();
  job.width = 720;
  job.height = 1280;
  job.caption.size = 56;
  job.caption.words_per_caption = setting.per_caption;
  job.caption.highlight_current_word = setting.highlight;
  job.caption.highlight_style = setting.style;
  job.caption.animation = setting.animation;
  job.scenes = {Scene(scene_ms, std::move(words))};
  return job;
}

// A karaoke syllable as the renderer reads an event: from `start_cs` to
// `end_cs` after the event starts, filling `text` (none for the time before
// a word).
struct Syllable {
  std::int64_t start_cs, end_cs;
  std::string text;
};

// The syllables of an event's text, and the text before the first one.
std::vector<Syllable> Syllables(std::string_view text) {
  std::vector<Syllable> syllables{{0, 0, ""}};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "\\N") {
      ++i;
    } else if (text[i] == '{') {
      const std::size_t close = text.find('}', i);
      for (std::size_t k = text.find("\\k", i); k < close; k = text.find("\\k", k + 1)) {
        std::size_t digits = k + 2;
        while (!std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
        const std::int64_t length = std::stoll(std::string(text.substr(digits)));
        const std::int64_t start = syllables.back().end_cs;
        syllables.push_back({start, start + length, ""});
      }
      i = close;
    } else {
      syllables.back().text += text[i];
    }
  }
  return syllables;
}

// Karaoke keeps time with the voice: six words of 300 ms, 200 ms apart, and
// 150 words of a sentence cut for its height, the fill of each word starts
// within 10 ms of the word, however many words and pauses come before it,
// and ends within 10 ms of its end; the pause before a word is a syllable of
// no text. So it is in right-to-left captions, where a right-to-left word
// fills from its right edge, and where words break across lines (a script a
// pixel wide: a letter a line), each piece of a word filling its share.
TEST(CaptionsAssTest, KaraokeKeepsTimeWithTheVoice) {
  const std::string he = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";  // שלום
  std::vector<std::string> sentence;
  for (int i = 0; i < 150; ++i) sentence.push_back(i % 3 == 0 ? "and" : i % 3 == 1 ? "then" : "walked");
  struct Row {
    const char* name;
    std::vector<std::string> words;
    std::uint32_t width, height;
    std::uint32_t per_caption;
    std::size_t events;  // at least
  };
  const Row rows[] = {
      {"six words", {"one", "two", "three", "four", "five", "six"}, 1920, 1080, 0, 1},
      {"six hebrew words", {he, he, he, he, he, he}, 1920, 1080, 0, 1},
      {"a hebrew word among latin ones", {"one", he, "three", "four", he, "six"}, 1920, 1080, 0, 1},
      {"six words broken into letters", {"one", "two", "three", "four", "five", "six"}, 1, 1000, 0, 1},
      {"three words a caption", {"one", "two", "three", "four", "five", "six"}, 1920, 1080, 3, 2},
      {"a sentence cut for its height", sentence, 1080, 1920, 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RenderRequest job = CaptionedJob();
    job.width = row.width;
    job.height = row.height;
    job.caption.animation = "karaoke";
    job.caption.words_per_caption = row.per_caption;
    std::vector<WordTiming> words;
    std::string all;  // the words as they are filled
    for (std::size_t i = 0; i < row.words.size(); ++i) {
      words.push_back({row.words[i], i * 500 + 30, i * 500 + 330});
      all += row.words[i];
    }
    job.scenes = {Scene(words.back().end_ms + 1000, words)};
    const std::vector<std::string> events = Events(build_captions_ass(job, nullptr));
    ASSERT_GE(events.size(), row.events);
    // When each letter of the words starts and ends filling, in ms.
    std::vector<std::int64_t> starts, ends;
    for (const std::string& event : events) {
      const std::int64_t event_ms =
          std::llround(*parse_ass_clock(event.substr(12, event.find(',', 12) - 12)) * 1000);
      for (const Syllable& syllable : Syllables(event.substr(event.find(",,0,0,0,,") + 9))) {
        for (std::size_t i = 0; i < syllable.text.size();) {
          const std::size_t at = i;
          const char32_t c = NextChar(syllable.text, i);
          if (c == U' ' || TakesNoRoom(c)) continue;
          ASSERT_FALSE(syllable.start_cs == 0 && syllable.end_cs == 0) << "unfilled " << syllable.text.substr(at);
          starts.push_back(event_ms + 10 * syllable.start_cs);
          ends.push_back(event_ms + 10 * syllable.end_cs);
          starts.resize(starts.size() + (i - at - 1), starts.back());
          ends.resize(ends.size() + (i - at - 1), ends.back());
        }
      }
    }
    ASSERT_EQ(starts.size(), all.size());
    std::size_t at = 0;
    for (const WordTiming& w : words) {
      SCOPED_TRACE(fmt::format("{} at {} ms", w.word, w.start_ms));
      const std::size_t last = at + w.word.size() - 1;
      EXPECT_NEAR(starts[at], static_cast<std::int64_t>(w.start_ms), 10);
      EXPECT_NEAR(ends[last], static_cast<std::int64_t>(w.end_ms), 10);
      // Its pieces fill one after another.
      for (std::size_t b = at + 1; b <= last; ++b) {
        EXPECT_TRUE(starts[b] == starts[b - 1] ? ends[b] == ends[b - 1] : starts[b] == ends[b - 1]) << b;
      }
      at = last + 1;
    }
  }
  // A word that starts before the one before it ends fills when that one
  // is filled; a word of 5 ms fills for a centisecond, one of 1,234 ms for
  // 123.
  RenderRequest job = CaptionedJob();
  job.caption.animation = "karaoke";
  job.scenes = {Scene(5000, {{"a", 0, 400}, {"b", 300, 600}, {"c", 600, 605}, {"d", 1000, 2234}})};
  job.caption.words_per_caption = 0;
  EXPECT_EQ(Events(build_captions_ass(job, nullptr)),
            std::vector<std::string>{"Dialogue: 0,0:00:00.00,0:00:02.23,Default,,0,0,0,,"
                                     "{\\kf40}a {\\kf20}b {\\kf1}c {\\k39}{\\kf123}d"});
}

// Long Chinese and Japanese captions, as the offline voices cut them (a word
// a Han character; whole clauses of Japanese), at 720 x 1280 and size 56 with
// the caption font's advances: in every setting each line of every event
// fits between the side margins, the words read as written once the tags
// and line breaks are taken out, karaoke lasts as long as its words, and the
// Chinese ones name the Chinese face for their Han.
TEST(CaptionsAssTest, LongCaptionsWrittenWithoutSpacesFitTheirLines) {
  const CaptionFontMetrics metrics = DejaVu56();
  FallbackFaces fallbacks(56);
  const WidthMeasure measure{&metrics, 56, nullptr, &fallbacks};
  const auto timed = [](const std::vector<std::string>& texts, std::uint64_t each_ms) {
    std::vector<WordTiming> words;
    for (std::size_t i = 0; i < texts.size(); ++i) words.push_back({texts[i], i * each_ms, (i + 1) * each_ms});
    return words;
  };
  std::vector<std::string> chinese;
  const std::string first = "二零二三年的夏天我们一家人坐了很久的火车去南方一个安静又美丽的小城市看望住在那里的爷爷奶奶。";
  for (std::size_t i = 0; i < first.size();) {
    const std::size_t at = i;
    NextChar(first, i);
    chinese.push_back(first.substr(at, i - at));
  }
  chinese.pop_back();  // the full stop goes with the character before it
  chinese.back() += "。";
  for (const char* word : {"他", "们", "的", "房", "子", "离", "海", "边", "很", "近。"}) chinese.push_back(word);
  const std::vector<std::string> japanese = {
      "昨日の夕方、", "私たちは駅の近くにある小さな喫茶店で久しぶりに会った古い友人と長い時間話しました。",
      "窓の外では冷たい雨が静かに降り続いていました。", "友人は「", "また会おう」", "と言いました。"};
  struct Language {
    const char* name;
    std::vector<std::string> words;
    bool chinese;
  };
  for (const Language& language : {Language{"chinese", chinese, true}, Language{"japanese", japanese, false}}) {
    std::string paragraph;
    for (const std::string& word : language.words) paragraph += word;
    for (const CaptionSetting& setting :
         {CaptionSetting{"a sentence a caption", 0, false, "text", "none"},
          CaptionSetting{"three words highlighted", 3, true, "text", "none"},
          CaptionSetting{"a sentence in a box, word by word", 0, true, "background", "none"},
          CaptionSetting{"karaoke", 3, true, "text", "karaoke"}, CaptionSetting{"pop", 0, true, "text", "pop"},
          CaptionSetting{"ghost", 3, false, "text", "ghost"},
          CaptionSetting{"slide up", 0, false, "text", "slide_up"}}) {
      SCOPED_TRACE(std::string(language.name) + ", " + setting.name);
      const RenderRequest job = PortraitJob(setting, timed(language.words, 500), 60000);
      std::uint64_t karaoke = 0;
      const std::vector<std::string> events = Events(build_captions_ass(job, &metrics));
      ASSERT_FALSE(events.empty());
      bool laid_out = false;
      for (const std::string& event : events) {
        const std::string text = event.substr(event.find(",,0,0,0,,") + 9);
        EXPECT_EQ(text.find("{\\fnNoto Sans CJK SC}") != std::string::npos, language.chinese) << text;
        laid_out = laid_out || text.find("\\N") != std::string::npos;
        std::string shown;
        for (std::size_t at = 0, end; at <= text.size(); at = end + 2) {
          end = std::min(text.find("\\N", at), text.size());
          std::string line;
          bool hidden = false;
          for (std::size_t i = at; i < end; ++i) {
            if (text[i] == '{') {
              const std::size_t close = text.find('}', i);
              const std::string_view tag = std::string_view(text).substr(i, close - i);
              if (tag.starts_with("{\\kf")) karaoke += std::stoull(std::string(tag.substr(4)));
              hidden = testing::DrawnAtNoWidth(tag, hidden);
              i = close;
            } else if (!hidden) {
              line += text[i];
            }
          }
          EXPECT_LE(CaptionTextWidth(measure, line), 1000) << line;
          shown += line;
        }
        EXPECT_NE(paragraph.find(shown), std::string::npos) << text;
        if (setting.per_caption == 0) {
          EXPECT_TRUE(shown.ends_with("。")) << text;
        }
      }
      // Three Han characters fit on a line; the rest does not.
      EXPECT_EQ(laid_out, setting.per_caption == 0 || !language.chinese);
      if (std::string_view(setting.animation) == "karaoke") {
        EXPECT_EQ(karaoke, language.words.size() * 50);
      }
    }
  }
}

// A sentence closed inside quotes or brackets, with the no-break spaces that
// French puts before them, ends its caption as the SRT ends its cue.
TEST(CaptionsAssTest, SentencesClosedInsideQuotes) {
  RenderRequest job = CaptionedJob();
  job.caption.words_per_caption = 0;
  job.caption.highlight_current_word = false;
  const std::vector<std::string> words = {"He", "said", "\"stop.\"", "Then", "she", "left.",
                                          "C'est", "la", "fin\u00a0!\u00a0»", "Voilà", "tout."};
  std::vector<WordTiming> timed;
  for (std::size_t i = 0; i < words.size(); ++i) timed.push_back({words[i], i * 300, i * 300 + 250});
  job.scenes = {Scene(4000, timed)};
  EXPECT_EQ(Events(build_captions_ass(job, nullptr)),
            (std::vector<std::string>{
                "Dialogue: 0,0:00:00.00,0:00:00.85,Default,,0,0,0,,He said \"stop.\"",
                "Dialogue: 0,0:00:00.90,0:00:01.75,Default,,0,0,0,,Then she left.",
                "Dialogue: 0,0:00:01.80,0:00:02.65,Default,,0,0,0,,C'est la fin\u00a0!\u00a0»",
                "Dialogue: 0,0:00:02.70,0:00:03.25,Default,,0,0,0,,Voilà tout."}));
}

// What libass shows of an event's text, by its own rules: "{...}" is a
// block of tags, "\\N" breaks the line (kept as a line feed), "\\n" and "\\h"
// are spaces, "\\{" and "\\}" braces, and any other back-slash is drawn as it
// is. Format characters (joiners, direction marks), which show nothing, are
// left out, and so is text drawn at no width.
std::string ShownByLibass(std::string_view text) {
  std::string out;
  bool hidden = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      const std::size_t close = text.find('}', i);
      if (close != std::string_view::npos) hidden = testing::DrawnAtNoWidth(text.substr(i, close - i), hidden);
      i = close == std::string_view::npos ? text.size() : close + 1;
      continue;
    }
    if (hidden) {
      NextChar(text, i);
      continue;
    }
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == 'N' || next == 'n' || next == 'h' || next == '{' || next == '}') {
        out += next == 'N' ? '\n' : next == 'n' || next == 'h' ? ' ' : next;
        i += 2;
        continue;
      }
    }
    const std::size_t at = i;
    if (u_charType(static_cast<UChar32>(NextChar(text, i))) != U_FORMAT_CHAR) {
      out += text.substr(at, i - at);
    }
  }
  return out;
}

// Back-slashes and braces in the words are drawn as written, in every
// caption setting: no tag of the program's is drawn as text, and nothing
// typed becomes a line break, a space or a tag.
TEST(CaptionsAssTest, BackSlashesAreDrawnAsWritten) {
  const CaptionFontMetrics metrics = DejaVu56();
  struct Words {
    const char* name;
    std::vector<std::string> words;
    std::string shown;
  };
  const Words sets[] = {
      {"chinese", {"我们\\去海边。"}, "我们\\去海边。"},
      {"a drive", {"C:\\", "drive", "full"}, "C:\\ drive full"},
      {"sequences typed", {"a\\Nb", "c\\nd", "e\\hf", "\\{x\\}"}, "a\\Nb c\\nd e\\hf \\{x\\}"},
      {"a back-slash last", {"end\\", "{\\b1}"}, "end\\ {\\b1}"},
  };
  const CaptionSetting settings[] = {
      {"a sentence a caption", 0, false, "text", "none"},
      {"three words, highlighted", 3, true, "text", "none"},
      {"a box", 0, true, "background", "none"},
      {"karaoke", 0, true, "text", "karaoke"},
      {"pop", 0, true, "text", "pop"},
      {"ghost", 0, false, "text", "ghost"},
  };
  for (const Words& set : sets) {
    for (const CaptionSetting& setting : settings) {
      SCOPED_TRACE(std::string(set.name) + ", " + setting.name);
      const RenderRequest job = PortraitJob(setting, EveryFourTenths(set.words), 4000);
      // Each caption's words as written.
      std::vector<std::string> captions;
      const std::size_t per = setting.per_caption > 0 ? setting.per_caption : set.words.size();
      for (std::size_t i = 0; i < set.words.size(); i += per) {
        captions.push_back(JoinAsWritten(set.words, i, std::min(i + per, set.words.size())));
      }
      EXPECT_EQ(JoinAsWritten(captions, 0, captions.size()), set.shown);
      std::vector<std::string> shown;
      for (const std::string& event : Events(build_captions_ass(job, &metrics))) {
        const std::string text = ShownByLibass(event.substr(event.find(",,0,0,0,,") + 9));
        if (shown.empty() || shown.back() != text) shown.push_back(text);
      }
      EXPECT_EQ(shown, captions);
    }
  }
}

// Marks are drawn as written while the marks on a letter stand no taller
// than a line: Biblical Hebrew with four marks on a letter keeps its accent,
// in every caption setting; a pile of fifty stacked marks keeps its first
// few, and the letters after it.
TEST(CaptionsAssTest, MarksDrawnAsWrittenUnlessTheyPileUp) {
  const CaptionFontMetrics metrics = DejaVu56();
  std::string pile = "a";
  for (int i = 0; i < 50; ++i) pile += "\u0301";
  struct Words {
    const char* name;
    std::vector<std::string> words;
    std::size_t fewest, most;  // marks shown
  };
  const Words sets[] = {
      {"hebrew with an accent under a pointed letter",
       {"\u05D5\u05B7\u05D9\u05B4\u05BC\u05D1\u05B6\u05DF",
        "\u05DC\u05B0\u05D0\u05B4\u05E9\u05B8\u05BC\u05C1\u0591\u05D4"},
       10, 10},
      {"vocalised arabic",
       {"\u0628\u0650\u0633\u0652\u0645\u0650", "\u0671\u0644\u0644\u0651\u064E\u0647\u0650"}, 6, 6},
      {"a pile of fifty", {pile + "b", "word"}, 2, 6},
  };
  for (const CaptionSetting& setting : {CaptionSetting{"a sentence a caption", 0, false, "text", "none"},
                                        CaptionSetting{"highlighted", 0, true, "text", "none"},
                                        CaptionSetting{"karaoke", 0, true, "text", "karaoke"}}) {
    SCOPED_TRACE(setting.name);
    for (const Words& set : sets) {
      SCOPED_TRACE(set.name);
      const RenderRequest job = PortraitJob(setting, EveryFourTenths(set.words), 4000);
      const std::vector<std::string> events = Events(build_captions_ass(job, &metrics));
      ASSERT_FALSE(events.empty());
      for (const std::string& event : events) {
        const std::string shown = ShownByLibass(event.substr(event.find(",,0,0,0,,") + 9));
        std::size_t marks = 0;
        for (std::size_t i = 0; i < shown.size();) {
          marks += u_charType(static_cast<UChar32>(NextChar(shown, i))) == U_NON_SPACING_MARK ? 1 : 0;
        }
        EXPECT_GE(marks, set.fewest) << shown;
        EXPECT_LE(marks, set.most) << shown;
        if (set.fewest == set.most) {
          for (const std::string& word : set.words) EXPECT_NE(shown.find(word), std::string::npos) << word;
        } else {
          EXPECT_NE(shown.find("\u0301b"), std::string::npos) << shown;
        }
      }
    }
  }
}

// A caption per sentence of a sentence that does not end (a run-on of 150
// words, a Thai scene written without full stops) is cut at word joins into
// pieces, each shown from its first word until the next piece takes its
// place, the last until the caption ends; together they show every word as
// written, and each piece takes at most the lines a third of the picture
// holds. With the highlight, each piece's words are highlighted in turn.
TEST(CaptionsAssTest, CaptionsTallerThanAThirdAreCut) {
  const CaptionFontMetrics metrics = DejaVu56();
  std::vector<std::string> english;
  // Numbered, so that no two pieces read the same.
  for (int i = 0; i < 150; ++i) {
    english.push_back(i % 4 == 0 ? "and" : i % 4 == 1 ? "then" : i % 4 == 2 ? "we" : "walked" + std::to_string(i));
  }
  std::vector<std::string> thai;
  for (int i = 0; i < 60; ++i) {
    thai.push_back(i % 3 == 0 ? "\u0E27\u0E31\u0E19\u0E19\u0E35\u0E49\u0E2D\u0E32\u0E01\u0E32\u0E28\u0E14\u0E35"
                   : i % 3 == 1 ? "\u0E40\u0E23\u0E32\u0E44\u0E1B\u0E17\u0E30\u0E40\u0E25"
                                : "\u0E17\u0E35\u0E48\u0E19\u0E31\u0E48\u0E19\u0E2A\u0E27\u0E22" + std::to_string(i));
  }
  struct Row {
    const char* name;
    std::vector<std::string> words;
    CaptionSetting setting;
  };
  const Row rows[] = {
      {"english run-on", english, {"a sentence a caption", 0, false, "text", "none"}},
      {"english run-on, highlighted", english, {"highlighted", 0, true, "text", "none"}},
      {"thai", thai, {"a sentence a caption", 0, false, "text", "none"}},
      {"thai, karaoke", thai, {"karaoke", 0, true, "text", "karaoke"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<WordTiming> timed = EveryFourTenths(row.words);
    const std::uint64_t last_end = timed.back().end_ms;
    const RenderRequest job = PortraitJob(row.setting, timed, last_end + 1000);
    // The pieces: each one's shown text, start and end.
    struct Shown {
      std::string text;
      std::string start, end;
    };
    std::vector<Shown> pieces;
    for (const std::string& event : Events(build_captions_ass(job, &metrics))) {
      const std::string text = ShownByLibass(event.substr(event.find(",,0,0,0,,") + 9));
      const std::string start = event.substr(12, 10), end = event.substr(23, 10);
      if (!pieces.empty() && pieces.back().text == text && pieces.back().end == start) {
        pieces.back().end = end;
      } else {
        pieces.push_back({text, start, end});
      }
    }
    ASSERT_GE(pieces.size(), 2u);
    std::string all;
    FallbackFaces fallbacks(56);
    LineBreaker breaker;
    const WidthMeasure measure{&metrics, 56, &breaker, &fallbacks};
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      SCOPED_TRACE(pieces[p].text);
      std::string flat = pieces[p].text;
      std::replace(flat.begin(), flat.end(), '\n', ' ');
      all += (p > 0 ? " " : "") + flat;
      if (p + 1 < pieces.size()) {
        EXPECT_EQ(pieces[p].end, pieces[p + 1].start);
      } else {
        EXPECT_EQ(pieces[p].end, fmt::format("0:00:{:02}.{:02}", last_end / 1000, last_end % 1000 / 10));
      }
      // At most eleven lines of 56 in a third of 1,920, laid out as the
      // renderer or the program breaks them.
      const std::vector<std::string> piece_words = [&] {
        std::vector<std::string> out(1);
        for (char c : flat) {
          if (c == ' ') {
            out.emplace_back();
          } else {
            out.back() += c;
          }
        }
        return out;
      }();
      CaptionWords words;
      words.text.assign(piece_words.begin(), piece_words.end());
      words.spaces = SpacesBefore(words.text);
      EXPECT_LE(LayOutCaptionLines(words, measure, 1000).size() * 56, 1920 / 3);
    }
    EXPECT_EQ(all, JoinAsWritten(row.words, 0, row.words.size()));
  }
}

// The face Han is set in is chosen once for the job: the Japanese face of
// the renderer's own fallback when Kana make up a real share (a fifth) of
// its Han and Kana, so that a caption of Han alone in a Japanese job keeps
// the Japanese forms of its neighbours, also in a paragraph heavy with
// kanji; else the Korean face when Hangul make up a real share of its Han
// and Hangul; else the Chinese face, in every caption of a Chinese job, also
// when it quotes a Japanese or Korean word.
TEST(CaptionsAssTest, OneGlyphFormPerJob) {
  const CaptionFontMetrics metrics = DejaVu56();
  struct Row {
    const char* name;
    std::vector<std::string> words;
    std::string_view face;  // empty: the renderer's own
  };
  const auto repeated = [](std::string_view sentence, int times, std::string_view quoted) {
    std::vector<std::string> words(static_cast<std::size_t>(times), std::string(sentence));
    words.emplace_back(quoted);
    return words;
  };
  const std::string_view paragraph =
      "二零二三年的夏天我们一家人坐了很久的火车去南方一个安静又美丽的小城市看望住在那里的爷爷奶奶。";
  const Row rows[] = {
      {"chinese with one kana word among 200 han", repeated("我们去海边看日出。", 25, "ありがとう"), kChineseFace},
      // 5 Kana among 140 Han and Kana: 3.6 %.
      {"chinese with one kana word among 135 han", repeated(paragraph, 3, "ありがとう"), kChineseFace},
      {"chinese with one hangul word", repeated(paragraph, 3, "감사합니다"), kChineseFace},
      {"japanese with a caption of kanji only", {"東京", "大学", "医学部。", "今日は", "晴れです。"}, {}},
      {"japanese, the kanji caption alone in its scene", {"直接骨董店舗。", "行きましょう。"}, {}},
      // 16 Kana among 60 Han and Kana.
      {"japanese heavy with kanji",
       {"政府は本日、", "経済対策の一環として", "中小企業向け支援策を発表した。", "対象企業数は",
        "全国約三百万社に上る見込み。", "財源は国債発行で賄う方針。"},
       {}},
      {"korean with hanja", {"骨은", "直接", "말했습니다。", "大韓民國"}, kKoreanFace},
      {"korean without hanja", {"오늘", "아침에", "시장에", "갔습니다.", "좋았어요."}, {}},
      {"chinese", {"我们", "去", "海边。", "你呢？"}, kChineseFace},
      {"no han", {"Hello.", "World."}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RenderRequest job =
        PortraitJob({"a sentence a caption", 0, false, "text", "none"}, EveryFourTenths(row.words), 4000);
    const std::vector<std::string> events = Events(build_captions_ass(job, &metrics));
    ASSERT_GE(events.size(), 2u);
    for (const std::string& event : events) {
      const bool han = IsChineseText(event) || event.find("\u4E00") != std::string::npos ||
                       event.find("\u76F4") != std::string::npos;  // 直
      for (const std::string_view face : {kChineseFace, kKoreanFace}) {
        SCOPED_TRACE(face);
        const bool named = event.find(fmt::format("{{\\fn{}}}", face)) != std::string::npos;
        EXPECT_EQ(named, han && face == row.face) << event;
      }
    }
  }
}

TEST(CaptionsAssTest, WritesTheScratchFile) {
  const RenderRequest job = CaptionedJob();
  rb::testing::TestContext context;
  const AppContext& app = context.app();
  const auto path = write_captions_ass(app, job, fs::path(RB_RUNTIME_DIR) / "fonts" /
                                                     "DejaVuSans.ttf");
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, context.root() / "tmp" / "reelbinder" / "tmp" / "captions.ass");
  EXPECT_EQ(rb::testing::ReadFile(*path), build_captions_ass(job, nullptr));
}

// The writer answers "cancelled" once the render's token is, and leaves no
// caption script behind: at once with a token cancelled before it starts
// (an older script is removed too), and when the token is cancelled while
// it writes one long caption (10,000 Chinese words in one sentence, small
// and highlighted: an event a word), as it looks at the token for the 100th
// time, between two of those events.
TEST(CaptionsAssTest, ACancelEndsTheWriter) {
  rb::testing::TestContext context;
  const AppContext& app = context.app();
  const fs::path font = fs::path(RB_RUNTIME_DIR) / "fonts" / "DejaVuSans.ttf";
  const fs::path old = *write_captions_ass(app, CaptionedJob(), font);
  ASSERT_TRUE(fs::exists(old));
  const CancelToken cancelled;
  cancelled.Cancel();
  const auto at_once = write_captions_ass(app, CaptionedJob(), font, cancelled);
  ASSERT_FALSE(at_once.has_value());
  EXPECT_EQ(at_once.error().message, "cancelled");
  EXPECT_FALSE(fs::exists(old));

  RenderRequest job = CaptionedJob();
  job.width = 1920;
  job.height = 1080;
  job.caption.size = 16;
  job.caption.words_per_caption = 0;
  job.caption.highlight_current_word = true;
  std::vector<WordTiming> words;
  const char* const characters[] = {"二", "零", "年", "的", "夏", "天", "我", "们", "去", "海", "边"};
  for (std::uint64_t n = 0; n < 10000; ++n) words.push_back({characters[n % 11], n * 200, n * 200 + 180});
  job.scenes = {Scene(2000000, std::move(words))};
  ASSERT_TRUE(write_captions_ass(app, CaptionedJob(), font).has_value());
  const auto answer = write_captions_ass(app, job, font, CancelToken::CancelledOnCheck(100));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "cancelled");
  EXPECT_FALSE(fs::exists(old));
}

TEST(CaptionsAssTest, FilterTexts) {
  rb::testing::TempDir dir;
  const fs::path resources = dir / "re's:x";
  fs::create_directories(resources / "fonts");
  AppContext app;
  app.resource_dir = resources;
  EXPECT_EQ(ass_filter_arg(app, "/w/tmp/captions.ass"),
            "ass='/w/tmp/captions.ass':fontsdir='" + dir.path().string() +
                "/re'\\\\\\''s\\:x/fonts'");
  EXPECT_EQ(join_filter_texts("eq=gamma=1.1", "ass='a'"), "eq=gamma=1.1,ass='a'");
  EXPECT_EQ(join_filter_texts(std::nullopt, "ass='a'"), "ass='a'");
  EXPECT_EQ(join_filter_texts("eq=gamma=1.1", std::nullopt), "eq=gamma=1.1");
  EXPECT_EQ(join_filter_texts(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace rb
