// The caption script burnt in by the real ffmpeg, from folders whose names
// hold an apostrophe and a colon.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "ffmpeg_frames.h"
#include "render/captions_ass.h"
#include "render/filter_expr.h"
#include "render/layer_compositor.h"
#include "support/shown_captions.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

TEST(CaptionsFfmpegTest, BurnsTheCaptionFromOddFolders) {
  rb::testing::TempDir dir;
  rb::testing::TestProgram program;
  const fs::path resources = dir / "re's:dir";
  fs::create_directories(resources / "fonts");
  fs::copy_file(fs::path(RB_RUNTIME_DIR) / "fonts" / "DejaVuSans.ttf",
                resources / "fonts" / "DejaVuSans.ttf");

  RenderRequest job;
  job.width = 320;
  job.height = 180;
  RenderScene scene;
  scene.duration_ms = 1200;
  scene.words = {{"Caption", 200, 600}};
  job.scenes = {scene};
  job.caption.enabled = true;
  job.caption.font = "DejaVu Sans";
  job.caption.size = 160;
  job.caption.color = "#FFFFFF";
  job.caption.outline_color = "#000000";
  job.caption.outline_size = 2;
  job.caption.position = "bottom";
  job.caption.words_per_caption = 3;

  const fs::path script = dir / "sc'r:ipt" / "captions.ass";
  fs::create_directories(script.parent_path());
  rb::testing::WriteFile(script, build_captions_ass(job, nullptr));
  AppContext fonts_app;
  fonts_app.resource_dir = resources;
  const std::string filter = ass_filter_arg(fonts_app, script);
  ASSERT_NE(filter.find("fontsdir="), std::string::npos) << filter;

  const rb::testing::RgbFrames frames(
      program.app(),
      {"-f", "lavfi", "-i", "color=c=black:s=320x180:r=25:d=1.2", "-vf", filter}, 320, 180, dir);
  ASSERT_GE(frames.count(), 26u);
  // The bottom band, inside the caption (0.4 s) and in the gap after it (1.0 s).
  const std::size_t band = 120 * 320 * 3;
  const std::string during = frames.Frame(10).substr(band);
  const std::string after = frames.Frame(25).substr(band);
  EXPECT_NE(during, after);
  EXPECT_EQ(after, std::string(after.size(), '\0'));
}

// Scripts beyond Latin, drawn by the real ffmpeg with the program's fonts
// folder: a small caption band, a frame or two each.
class CaptionScriptsTest : public ::testing::Test {
 protected:
  static constexpr int kW = 480, kH = 120;

  // A job of one scene whose words are one caption each, drawn big.
  static RenderRequest Job(std::vector<WordTiming> words) {
    RenderRequest job;
    job.width = kW;
    job.height = kH;
    RenderScene scene;
    scene.duration_ms = 1000;
    scene.words = std::move(words);
    job.scenes = {scene};
    job.caption.enabled = true;
    job.caption.font = "DejaVu Sans";
    job.caption.size = 400;  // 44 pixels on this 120-pixel picture
    job.caption.color = "#FFFFFF";
    job.caption.outline_color = "#000000";
    job.caption.outline_size = 2;
    job.caption.position = "center";
    return job;
  }

  // Six words of 300 ms, 200 ms apart, one karaoke caption on one line,
  // filled in green.
  static RenderRequest SpokenKaraoke() {
    std::vector<WordTiming> words;
    const char* texts[] = {"one", "two", "three", "four", "five", "six"};
    for (std::uint64_t i = 0; i < std::size(texts); ++i) words.push_back({texts[i], i * 500, i * 500 + 300});
    RenderRequest job = Job(words);
    job.scenes[0].duration_ms = 3000;
    job.caption.size = 150;  // 17 pixels: one line
    job.caption.words_per_caption = 0;
    job.caption.animation = "karaoke";
    job.caption.highlight_color = "#00FF00";
    return job;
  }

  // The frames ffmpeg draws for `job`'s script (measured with `metrics`, or
  // estimated) over `colour`, `seconds` long, at the job's size, blended in
  // RGB (no colour bleeds between neighbouring pixels).
  rb::testing::RgbFrames Draw(const RenderRequest& job, const char* seconds,
                              const CaptionFontMetrics* metrics = nullptr,
                              const char* colour = "black", int fps = 10) {
    return DrawScript(job, build_captions_ass(job, metrics), seconds, colour, fps);
  }

  // The same for a script of the job's size given as it is.
  rb::testing::RgbFrames DrawScript(const RenderRequest& job, const std::string& text,
                                    const char* seconds, const char* colour = "black", int fps = 10) {
    const fs::path script = dir_ / "captions.ass";
    rb::testing::WriteFile(script, text);
    AppContext fonts_app;
    fonts_app.resource_dir = RB_RUNTIME_DIR;
    const auto w = static_cast<int>(job.width), h = static_cast<int>(job.height);
    return rb::testing::RgbFrames(
        program_.app(),
        {"-f", "lavfi", "-i", fmt::format("color=c={}:s={}x{}:r={}:d={}", colour, w, h, fps, seconds),
         "-vf", "format=rgb24," + ass_filter_arg(fonts_app, script)},
        w, h, dir_);
  }

  // The caption font at the job's caption size, in the face libass draws
  // it with (bold).
  static CaptionFontMetrics Metrics(const RenderRequest& job) {
    const std::optional<FontFile> face =
        find_caption_face(fs::path(RB_RUNTIME_DIR) / "fonts", job.caption.font);
    return *build_caption_font_metrics(face->path, job.caption.size, face->index);
  }

  // The runs of columns of frame `n` that hold a bright pixel, left to right,
  // each with the rows it reaches.
  struct Blob {
    int left, width, top, height;
  };
  static std::vector<Blob> Blobs(const rb::testing::RgbFrames& frames, std::size_t n) {
    const auto bright = [&](int x, int y) { return frames.At(n, x, y, 0) > 128; };
    std::vector<Blob> blobs;
    for (int x = 0; x < kW;) {
      int top = kH, bottom = -1;
      const int left = x;
      for (; x < kW; ++x) {
        bool lit = false;
        for (int y = 0; y < kH; ++y) {
          if (!bright(x, y)) continue;
          lit = true;
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
        if (!lit) break;
      }
      if (x > left) blobs.push_back({left, x - left, top, bottom - top + 1});
      ++x;
    }
    return blobs;
  }

  // The lines of caption pixels in frame `n` over a grey of `level`: runs
  // of rows with a pixel that differs clearly from it, each with the first
  // and last column it reaches.
  struct DrawnLine {
    int top, bottom, left, right;
  };
  static std::vector<DrawnLine> DrawnLines(const rb::testing::RgbFrames& frames, std::size_t n,
                                           int level) {
    std::vector<DrawnLine> lines;
    const int w = frames.width(), h = frames.height();
    bool open = false;
    for (int y = 0; y < h; ++y) {
      int left = w, right = -1;
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          if (std::abs(frames.At(n, x, y, c) - level) > 24) {
            left = std::min(left, x);
            right = std::max(right, x);
          }
        }
      }
      if (right < 0) {
        open = false;
        continue;
      }
      if (!open) lines.push_back({y, y, left, right});
      open = true;
      DrawnLine& line = lines.back();
      line.bottom = y;
      line.left = std::min(line.left, left);
      line.right = std::max(line.right, right);
    }
    return lines;
  }

  // The columns of frame `n` holding the highlight's green (left > right:
  // none).
  static std::pair<int, int> Green(const rb::testing::RgbFrames& frames, std::size_t n) {
    std::pair<int, int> span{frames.width(), -1};
    for (int y = 0; y < frames.height(); ++y) {
      for (int x = 0; x < frames.width(); ++x) {
        if (frames.At(n, x, y, 1) > 180 && frames.At(n, x, y, 0) < 90 && frames.At(n, x, y, 2) < 90) {
          span = {std::min(span.first, x), std::max(span.second, x)};
        }
      }
    }
    return span;
  }

  rb::testing::TempDir dir_;
  rb::testing::TestProgram program_;
};

// Han has no face of its own among the shipped fonts: the renderer falls
// back to the CJK face installed with the program's dependencies, so two
// different characters draw two different pictures, not the same box twice.
TEST_F(CaptionScriptsTest, ChineseIsDrawnInGlyphs) {
  RenderRequest job = Job({{"今", 0, 500}, {"天", 500, 1000}});
  job.caption.words_per_caption = 1;
  const rb::testing::RgbFrames frames = Draw(job, "1");
  ASSERT_GE(frames.count(), 10u);
  const std::vector<Blob> first = Blobs(frames, 2), second = Blobs(frames, 7);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(frames.Frame(2), frames.Frame(7));
}

// The renderer breaks lines only at spaces: a long caption of Han, which has
// none, is laid out by the program into lines that stay between the side
// margins, in a plain caption and in karaoke alike: nothing is drawn in the
// outer columns of the picture. Han is measured as the CJK face draws it
// (0.69 em), so the caption takes the fewest lines its drawn width needs,
// and they are balanced.
TEST_F(CaptionScriptsTest, ALongHanCaptionFillsItsLinesInsideThePicture) {
  std::vector<WordTiming> words;
  const std::string sentence = "二零二三年的夏天我们一家人坐了很久的火车去南方一个安静又美丽的小城市。";
  for (std::size_t i = 0; i < sentence.size(); i += 3) {
    words.push_back({sentence.substr(i, 3), i * 10, i * 10 + 30});
  }
  words.pop_back();  // the full stop goes with the character before it
  words.back().word += "。";
  for (const char* animation : {"none", "karaoke"}) {
    SCOPED_TRACE(animation);
    RenderRequest job = Job(words);
    job.width = 180;
    job.height = 320;
    job.caption.size = 140;  // 23 pixels a line; ten Han fill one
    job.caption.outline_size = 3;
    job.caption.position = "bottom";
    job.caption.words_per_caption = 0;
    job.caption.animation = animation;
    const CaptionFontMetrics metrics = Metrics(job);
    const rb::testing::RgbFrames frames = Draw(job, "0.3", &metrics, "0x808080");
    ASSERT_GE(frames.count(), 3u);
    const double line_width = (1080 - 80) * 180 / 1080.0;  // pixels between the margins
    for (std::size_t n = 0; n < frames.count(); ++n) {
      SCOPED_TRACE(n);
      const std::vector<DrawnLine> lines = DrawnLines(frames, n, 0x80);
      int outside = 0, widest = 0, sum = 0;
      for (const DrawnLine& line : lines) {
        outside += line.left < 4 || line.right >= 176 ? 1 : 0;
        widest = std::max(widest, line.right - line.left + 1);
        sum += line.right - line.left + 1;
      }
      EXPECT_EQ(outside, 0);
      // 35 characters of 16 pixels: four lines, full enough that three
      // would not do, none under 40 % of the widest.
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_GT(sum, 3 * 0.85 * line_width);
      for (const DrawnLine& line : lines) EXPECT_GE(line.right - line.left + 1, 0.4 * widest);
    }
  }
}

// A sentence that does not end is cut into pieces: in no frame is the
// caption taller than a third of the picture, with the spoken word popping
// too, and the pieces follow one another. Burmese, whose tall face is drawn
// larger, counts its lines at their drawn height.
TEST_F(CaptionScriptsTest, NoCaptionIsTallerThanAThirdOfThePicture) {
  struct Row {
    const char* name;
    std::array<const char*, 3> words;
    const char* animation;
    const char* numbers = "";  // each third word numbered in these (three-byte) digits
  };
  const std::array<const char*, 3> burmese = {"\u1000\u103B\u103D\u1014\u103A",
                                              "\u1012\u102E\u1014\u1031\u1037",
                                              "\u101E\u103D\u102C\u1038"};
  const char* const myanmar_digits = "\u1040\u1041\u1042\u1043\u1044\u1045\u1046\u1047\u1048\u1049";
  const Row rows[] = {
      {"english", {"and", "then", "onwards"}, "none"},
      {"english, popping", {"and", "then", "onwards"}, "pop"},
      {"burmese", burmese, "none", myanmar_digits},
      {"burmese, popping", burmese, "pop", myanmar_digits},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string_view animation = row.animation;
    std::vector<WordTiming> words;
    for (int i = 0; i < 36; ++i) {
      std::string word = row.words[static_cast<std::size_t>(i % 3)];
      // Numbered, so that no two pieces read the same.
      const auto digit = [&](int d) { return std::string_view(row.numbers).substr(static_cast<std::size_t>(d) * 3, 3); };
      if (i % 3 == 2 && *row.numbers != '\0') word = word + std::string(digit(i / 10)) + std::string(digit(i % 10));
      words.push_back({word, static_cast<std::uint64_t>(i) * 100, static_cast<std::uint64_t>(i) * 100 + 80});
    }
    RenderRequest job = Job(words);
    job.width = 180;
    job.height = 320;
    job.scenes[0].duration_ms = 3600;
    job.caption.size = 160;  // 27 pixels a line: three lines fit a third
    job.caption.position = "bottom";
    job.caption.words_per_caption = 0;
    job.caption.highlight_current_word = animation == "pop";
    job.caption.animation = animation;
    const CaptionFontMetrics metrics = Metrics(job);
    const rb::testing::RgbFrames frames = Draw(job, "3.6", &metrics, "0x808080");
    ASSERT_GE(frames.count(), 30u);
    std::size_t shown = 0;
    for (std::size_t n = 0; n < frames.count(); ++n) {
      SCOPED_TRACE(n);
      const std::vector<DrawnLine> lines = DrawnLines(frames, n, 0x80);
      if (lines.empty()) continue;
      ++shown;
      EXPECT_LE(lines.back().bottom - lines.front().top + 1, 320 / 3);
    }
    EXPECT_GE(shown, frames.count() - 2);
    // More than one piece: the first frame and the last show other words.
    EXPECT_TRUE(frames.Frame(1) != frames.Frame(frames.count() - 2));
  }
}

// Lines as the program measures them against the ink libass draws (at half
// the script's size, size 72): within 3 % for Latin,
// Hebrew, Arabic plain and vocalised, Chinese, Hindi, Thai, Urdu (set in the
// Arabic face that joins its letters) and Burmese (its tall face drawn
// larger), and emoji in the outline emoji face.
TEST_F(CaptionScriptsTest, WidthsAsLibassDrawsThem) {
  const fs::path fonts = fs::path(RB_RUNTIME_DIR) / "fonts";
  const std::optional<FontFile> face = find_caption_face(fonts, "DejaVu Sans");
  ASSERT_TRUE(face.has_value());
  const std::optional<CaptionFontMetrics> metrics = build_caption_font_metrics(face->path, 72, face->index);
  ASSERT_TRUE(metrics.has_value());
  FallbackFaces fallbacks(72);
  ASSERT_TRUE(fallbacks.NameFace(USCRIPT_ARABIC, "Noto Naskh Arabic"));
  const WidthMeasure measure{&*metrics, 72, nullptr, &fallbacks};
  struct Row {
    const char* name;
    const char* text;
  };
  const Row rows[] = {
      {"english", "The quick brown fox jumps over the lazy dog"},
      {"hebrew", "שלום לכולם היום אנחנו הולכים לים עם החברים"},
      {"arabic", "استخدمت خرائط جوجل للوصول إلى المتحف في ذلك"},
      {"vocalised arabic", "كَانَ الطَّقْسُ جَمِيلًا جِدًّا فِي ذَلِكَ الْيَوْمِ"},
      {"chinese", "二零二三年的夏天我们一家人坐了很久的火车去南方"},
      {"hindi", "मैं आज बाज़ार गया और वहाँ से कुछ फल खरीदे"},
      {"thai", "วันนี้ อากาศ ดี มาก เรา ไป เที่ยว ทะเล กัน"},
      {"urdu", "یہ ایک اچھا دن ہے اور ہم باہر جائیں گے"},
      {"burmese", "မင်္ဂလာပါ ကျွန်တော် ဒီနေ့ စျေးကို သွားခဲ့တယ်"},
      {"emoji", "\U0001F44B hello \U0001F30D world"},
  };
  std::string events;
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    const std::string text = NameRunFaces(rows[r].text, RunFaces{&*metrics, &fallbacks, {}, "DejaVu Sans", 72});
    events += fmt::format("Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,{{\\q2\\an7\\pos(20,{})}}{}\n",
                          30 + 150 * r, text);
  }
  const fs::path script = dir_ / "widths.ass";
  rb::testing::WriteFile(
      script,
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1600\nWrapStyle: 2\n"
      "ScaledBorderAndShadow: yes\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, "
      "SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, "
      "Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
      "Style: Default,DejaVu Sans,72,&H00FFFFFF,&H000000FF,&H00000000,&H64000000,1,0,0,0,100,100,0,0,1,0,0,"
      "7,40,40,0,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
      "Effect, Text\n" + events);
  AppContext fonts_app;
  fonts_app.resource_dir = RB_RUNTIME_DIR;
  const rb::testing::RgbFrames frames(
      program_.app(),
      {"-f", "lavfi", "-i", "color=c=black:s=960x800:r=1:d=1", "-vf", ass_filter_arg(fonts_app, script),
       "-frames:v", "1"},
      960, 800, dir_);
  ASSERT_GE(frames.count(), 1u);
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(rows[r].name);
    // The row's band: 150 script rows from just above its line.
    int left = 960, right = -1;
    for (int y = static_cast<int>(5 + 75 * r); y < static_cast<int>(5 + 75 * r + 75); ++y) {
      for (int x = 0; x < 960; ++x) {
        if (frames.At(0, x, y, 0) > 100) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    }
    ASSERT_GE(right, left);
    const double ink = 2.0 * (right - left + 1);
    const double measured = CaptionTextWidth(measure, rows[r].text);
    EXPECT_NEAR(measured / ink, 1.0, 0.03) << measured << " measured, " << ink << " drawn";
  }
}

// Letters of a tall face are drawn as tall as the caption font's like
// letters: a Burmese consonant stands within 15 % of a Hindi one at the
// same size, and an Urdu alef, set in the Arabic face that joins every
// letter of Urdu, within 15 % of an Arabic alef in the caption font. An
// emoji is drawn, not a box.
TEST_F(CaptionScriptsTest, FacesAReaderExpects) {
  const fs::path fonts = fs::path(RB_RUNTIME_DIR) / "fonts";
  const std::optional<FontFile> face = find_caption_face(fonts, "DejaVu Sans");
  ASSERT_TRUE(face.has_value());
  const std::optional<CaptionFontMetrics> metrics = build_caption_font_metrics(face->path, 400, face->index);
  ASSERT_TRUE(metrics.has_value());
  EXPECT_FALSE(JoinsArabic(*metrics->face, "\u06C1\u06D2"));  // heh goal, yeh barree
  EXPECT_TRUE(JoinsArabic(*metrics->face, "\u0628\u0645"));
  // The height of the ink at 0.7 s, when the third word (a letter alone)
  // is shown.
  const auto letter_height = [&](const std::vector<WordTiming>& words) {
    RenderRequest job = Job(words);
    job.caption.words_per_caption = 1;
    const rb::testing::RgbFrames frames = Draw(job, "1", &*metrics);
    const std::vector<DrawnLine> lines = DrawnLines(frames, 7, 0);
    return lines.empty() ? 0 : lines.back().bottom - lines.front().top + 1;
  };
  struct Row {
    const char* name;
    std::vector<WordTiming> words, like;
  };
  const Row rows[] = {
      {"burmese against hindi",
       {{"\u1000", 0, 300}, {"\u1002", 300, 600}, {"\u1019", 600, 1000}},
       {{"\u0915", 0, 300}, {"\u0917", 300, 600}, {"\u092E", 600, 1000}}},
      {"urdu against arabic",
       {{"\u06C1\u06D2", 0, 300}, {"\u06C1", 300, 600}, {"\u0627", 600, 1000}},
       {{"\u0628", 0, 300}, {"\u0647", 300, 600}, {"\u0627", 600, 1000}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int ours = letter_height(row.words), like = letter_height(row.like);
    ASSERT_GT(ours, 0);
    ASSERT_GT(like, 0);
    EXPECT_GE(std::min(ours, like), 0.85 * std::max(ours, like)) << ours << " against " << like;
  }
  RenderRequest job = Job({{"یہ", 0, 500}, {"ہے۔", 500, 1000}});
  EXPECT_NE(build_captions_ass(job, &*metrics).find("{\\fnNoto Naskh Arabic"), std::string::npos);
  job = Job({{"\U0001F44B", 0, 500}, {"\U000F0000", 500, 1000}});  // a private-use one has no glyph
  job.caption.words_per_caption = 1;
  const rb::testing::RgbFrames emoji = Draw(job, "1", &*metrics);
  EXPECT_NE(emoji.Frame(2), emoji.Frame(7));
}

// Han in a caption font without it is drawn with the Simplified Chinese
// face when the job is Chinese: '骨' has the shape the Chinese face gives
// it, not the Japanese one of the renderer's own fallback. A Japanese
// caption keeps the Japanese shape; Han in a Korean job takes the Korean.
TEST_F(CaptionScriptsTest, ChineseHanTakesTheChineseFace) {
  struct Row {
    const char* name;
    std::vector<WordTiming> words;  // the first drawn
    const char* face;
    const char* other;
  };
  for (const Row& row : {Row{"chinese", {{"骨", 0, 1000}}, "Noto Sans CJK SC", "Noto Sans CJK JP"},
                         Row{"japanese", {{"骨です", 0, 1000}}, "Noto Sans CJK JP", "Noto Sans CJK SC"},
                         Row{"korean", {{"骨", 0, 500}, {"뼈입니다", 500, 1000}}, "Noto Sans CJK KR",
                             "Noto Sans CJK SC"}}) {
    SCOPED_TRACE(row.name);
    RenderRequest job = Job(row.words);
    job.caption.words_per_caption = 1;
    const CaptionFontMetrics metrics = Metrics(job);
    const rb::testing::RgbFrames ours = Draw(job, "0.2", &metrics);
    job.caption.font = row.face;
    const rb::testing::RgbFrames face = Draw(job, "0.2");
    job.caption.font = row.other;
    const rb::testing::RgbFrames other = Draw(job, "0.2");
    ASSERT_GE(ours.count(), 1u);
    // The pixels that differ clearly from ours.
    const auto differing = [&](const rb::testing::RgbFrames& drawn) {
      int count = 0;
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) count += std::abs(ours.At(0, x, y, 0) - drawn.At(0, x, y, 0)) > 64;
      }
      return count;
    };
    EXPECT_EQ(differing(face), 0);
    EXPECT_GT(differing(other), 40);  // the strokes that part the two shapes
  }
}

// The caption renderer opens every file of the fonts folder as a font and
// complains of each one that is not.
TEST_F(CaptionScriptsTest, TheFontsFolderHoldsOnlyFonts) {
  const fs::path script = dir_ / "captions.ass";
  rb::testing::WriteFile(script, build_captions_ass(Job({{"a", 0, 100}}), nullptr));
  AppContext fonts_app;
  fonts_app.resource_dir = RB_RUNTIME_DIR;
  const auto run = run_ffmpeg(program_.app(), {"-f", "lavfi", "-i", "color=c=black:s=64x64:d=0.1", "-vf",
                                               ass_filter_arg(fonts_app, script), "-f", "null", "-"});
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_TRUE(run->ok) << last_log_lines(run->log);
  EXPECT_EQ(run->log.find("Error opening memory font"), std::string::npos) << run->log;
}

// A popping word grows to 125 %, and libass makes a line as tall as its
// tallest glyph: every line keeps room for it, so that on every frame of a
// caption each line stands where it stood when no word had grown yet (the
// first frame of each word's event), at the bottom, the top and the centre
// of portrait and landscape pictures alike; only the line holding the
// popping word reaches further, around its place.
TEST_F(CaptionScriptsTest, PoppingWordsMoveNoLine) {
  std::vector<WordTiming> words;
  const char* texts[] = {"When", "the", "morning", "train", "finally", "arrived", "at", "the", "small",
                         "station", "near", "the", "river."};
  for (std::uint64_t i = 0; i < std::size(texts); ++i) words.push_back({texts[i], i * 200, i * 200 + 180});
  struct Row {
    int width, height;
    const char* position;
  };
  for (const Row& row : {Row{180, 320, "bottom"}, Row{180, 320, "top"}, Row{180, 320, "center"},
                         Row{320, 180, "bottom"}}) {
    SCOPED_TRACE(fmt::format("{}x{} {}", row.width, row.height, row.position));
    RenderRequest job = Job(words);
    job.width = static_cast<std::uint32_t>(row.width);
    job.height = static_cast<std::uint32_t>(row.height);
    job.scenes[0].duration_ms = 2600;
    job.caption.size = row.width < row.height ? 150 : 100;  // 25 and 17 pixels a line
    job.caption.position = row.position;
    job.caption.words_per_caption = 0;
    job.caption.highlight_current_word = true;
    job.caption.animation = "pop";
    const CaptionFontMetrics metrics = Metrics(job);
    const rb::testing::RgbFrames frames = Draw(job, "2.6", &metrics, "0x808080");
    ASSERT_GE(frames.count(), 25u);
    // What each frame shows (a caption taller than a third is cut into
    // pieces), from the script's events: the first frame of each piece has
    // no word grown yet.
    std::vector<std::string> shown(frames.count());
    std::istringstream script(build_captions_ass(job, &metrics));
    for (std::string line; std::getline(script, line);) {
      if (!line.starts_with("Dialogue: 0,")) continue;
      const std::size_t comma = line.find(',', 12), text = line.find(",,0,0,0,,");
      const double start = parse_ass_clock(line.substr(12, comma - 12)).value();
      const double end = parse_ass_clock(line.substr(comma + 1, line.find(',', comma + 1) - comma - 1)).value();
      for (std::size_t n = 0; n < frames.count(); ++n) {
        if (n / 10.0 >= start - 1e-9 && n / 10.0 < end - 1e-9) shown[n] = testing::Shown(line.substr(text + 9));
      }
    }
    std::vector<DrawnLine> rest;
    std::size_t most_lines = 0;
    for (std::size_t n = 0; n < 25; ++n) {
      SCOPED_TRACE(n);
      const std::vector<DrawnLine> lines = DrawnLines(frames, n, 0x80);
      if (n == 0 || shown[n] != shown[n - 1]) {
        rest = lines;
        most_lines = std::max(most_lines, lines.size());
        continue;
      }
      ASSERT_EQ(lines.size(), rest.size());
      int grown = 0;
      for (std::size_t l = 0; l < lines.size(); ++l) {
        if (std::abs(lines[l].top - rest[l].top) <= 1 && std::abs(lines[l].bottom - rest[l].bottom) <= 1) continue;
        ++grown;
        EXPECT_LE(lines[l].top, rest[l].top + 1) << "line " << l;
        EXPECT_GE(lines[l].bottom, rest[l].bottom - 1) << "line " << l;
      }
      EXPECT_LE(grown, 1);
    }
    EXPECT_GE(most_lines, 2u);
  }
}

// Right-to-left captions are shown in the order their reader expects, on
// every frame as the highlight moves: a Latin run inside keeps its place
// and its own order, a Hebrew prefix stays on its word's right, a few words
// of an Arabic sentence stay right to left, and karaoke fills the first
// spoken word, on the right, first. Each word is found by the highlight's
// colour in its own event.
TEST_F(CaptionScriptsTest, RightToLeftWordsStandInReadingOrder) {
  struct Row {
    const char* name;
    std::vector<std::string> words;
    std::uint32_t per_caption;
    // The words from left to right as they are seen, by their place in the
    // sentence.
    std::vector<std::size_t> seen;
  };
  const Row rows[] = {
      {"a hebrew prefix on a latin name", {"טסנו", "ל-Tel", "Aviv", "Airport", "ב-2019", "עם", "כל", "המשפחה."}, 0,
       {7, 6, 5, 4, 1, 2, 3, 0}},
      {"a latin run in arabic", {"استخدمت", "Google", "Maps", "للوصول", "إلى", "المتحف."}, 0, {5, 4, 3, 1, 2, 0}},
      {"three words of that sentence", {"استخدمت", "Google", "Maps", "للوصول", "إلى", "المتحف."}, 3, {1, 2, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<WordTiming> words;
    for (std::uint64_t i = 0; i < row.words.size(); ++i) words.push_back({row.words[i], i * 200, i * 200 + 180});
    RenderRequest job = Job(words);
    job.scenes[0].duration_ms = 1600;
    job.caption.size = 150;  // 17 pixels: the sentence fits one line
    job.caption.words_per_caption = row.per_caption;
    job.caption.highlight_current_word = true;
    job.caption.highlight_color = "#00FF00";
    const CaptionFontMetrics metrics = Metrics(job);
    const rb::testing::RgbFrames frames = Draw(job, "1.6", &metrics);
    ASSERT_GE(frames.count(), 2 * row.words.size());
    // Word i is highlighted from i x 0.2 s: frame 2i + 1.
    std::vector<std::pair<int, int>> spans;
    for (std::size_t w = 0; w < row.seen.size(); ++w) {
      spans.push_back(Green(frames, 2 * row.seen[w] + 1));
      ASSERT_LE(spans.back().first, spans.back().second) << row.words[row.seen[w]];
    }
    // Each word seen starts to the right of where the one before it starts
    // (a word split around a Latin run, ל-Tel, reaches across it).
    for (std::size_t w = 1; w < spans.size(); ++w) {
      EXPECT_LT(spans[w - 1].first, spans[w].first)
          << row.words[row.seen[w - 1]] << " before " << row.words[row.seen[w]];
    }
  }
  // Karaoke: the first spoken word, drawn at the right end, fills first.
  RenderRequest job = Job({{"בבוקר", 0, 400}, {"קר", 400, 800}, {"אחד", 800, 1000}});
  job.caption.size = 150;
  job.caption.words_per_caption = 0;
  job.caption.animation = "karaoke";
  job.caption.highlight_color = "#00FF00";
  const CaptionFontMetrics metrics = Metrics(job);
  const rb::testing::RgbFrames frames = Draw(job, "1", &metrics);
  ASSERT_GE(frames.count(), 3u);
  const std::vector<DrawnLine> lines = DrawnLines(frames, 2, 0);
  ASSERT_EQ(lines.size(), 1u);
  const std::pair<int, int> filled = Green(frames, 2);
  ASSERT_LE(filled.first, filled.second);
  EXPECT_GT(filled.first, (lines[0].left + lines[0].right) / 2);
}

// Karaoke keeps time with the voice: six words of 300 ms, 200 ms apart.
// While nobody speaks the fill stands still, and it moves on once the next
// word is spoken: a word is unlit until it is spoken.
TEST_F(CaptionScriptsTest, KaraokeFillsEachWordWhileItIsSpoken) {
  const RenderRequest job = SpokenKaraoke();
  const CaptionFontMetrics metrics = Metrics(job);
  const rb::testing::RgbFrames frames = Draw(job, "3", &metrics, "black", 50);  // a frame each 20 ms
  ASSERT_GE(frames.count(), 150u);
  const auto lit_to = [&](std::uint64_t ms) { return Green(frames, ms / 20).second; };
  EXPECT_LT(lit_to(0), 0);
  for (std::uint64_t k = 1; k < job.scenes[0].words.size(); ++k) {
    SCOPED_TRACE(job.scenes[0].words[k].word);
    const std::uint64_t start = k * 500;
    const int paused = lit_to(start - 140);  // 60 ms after the word before ends
    EXPECT_GT(paused, lit_to(start - 340));
    EXPECT_NEAR(lit_to(start - 40), paused, 1);
    EXPECT_GT(lit_to(start + 100), paused + 3);
  }
}

// A karaoke caption already showing when a time chunk of a long render
// starts fills on from where it was, not from its first word again: the
// chunk's script draws what the whole script draws at the same time.
TEST_F(CaptionScriptsTest, KaraokeGoesOnAcrossAChunkStart) {
  const RenderRequest job = SpokenKaraoke();
  const CaptionFontMetrics metrics = Metrics(job);
  const std::string whole = build_captions_ass(job, &metrics);
  const rb::testing::RgbFrames all = DrawScript(job, whole, "3", "black", 50);
  const rb::testing::RgbFrames chunk = DrawScript(job, chunk_caption_script(whole, 1.2, 3), "1.8", "black", 50);
  ASSERT_GE(chunk.count(), 85u);
  EXPECT_GT(Green(chunk, 0).second, 0);  // two words lit at the chunk's start
  for (std::size_t f = 0; f < 85; f += 6) {
    SCOPED_TRACE(f);
    EXPECT_NEAR(Green(chunk, f).second, Green(all, f + 60).second, 1);
  }
}

// Right-to-left words fill from their right edge, their first letter, as
// left-to-right ones fill from their left: an Arabic and a Hebrew word
// alone in a karaoke caption, a third of the way through its time, are lit
// on their right and unlit on their left, about a third of them lit. The
// letters stay joined: the word's ink is that of the same word drawn
// without karaoke.
TEST_F(CaptionScriptsTest, RightToLeftKaraokeFillsEachWordFromItsRight) {
  for (const char* word : {"\u0627\u0634\u062A\u0631\u0649", "\u05E9\u05DC\u05D5\u05DD"}) {  // اشترى, שלום
    SCOPED_TRACE(word);
    RenderRequest job = Job({{word, 0, 900}});
    job.caption.animation = "karaoke";
    job.caption.highlight_color = "#00FF00";
    const CaptionFontMetrics metrics = Metrics(job);
    const rb::testing::RgbFrames karaoke = Draw(job, "0.9", &metrics);
    job.caption.animation = "none";
    job.caption.color = "#00FF00";
    const rb::testing::RgbFrames plain = Draw(job, "0.9", &metrics);
    ASSERT_GE(karaoke.count(), 4u);
    ASSERT_GE(plain.count(), 4u);
    const std::size_t third = 3;  // 0.3 s
    std::pair<int, int> unlit{kW, -1}, ink{kW, -1};
    int differing = 0, inked = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const bool white = karaoke.At(third, x, y, 0) > 180 && karaoke.At(third, x, y, 2) > 180;
        if (white) unlit = {std::min(unlit.first, x), std::max(unlit.second, x)};
        // Both colours are full green: the green channel is the ink.
        const bool drawn = karaoke.At(third, x, y, 1) > 100;
        if (drawn) ink = {std::min(ink.first, x), std::max(ink.second, x)};
        inked += drawn;
        differing += drawn != (plain.At(third, x, y, 1) > 100);
      }
    }
    const std::pair<int, int> lit = Green(karaoke, third);
    ASSERT_LE(lit.first, lit.second);
    ASSERT_LE(unlit.first, unlit.second);
    EXPECT_GE(lit.first, unlit.second - 1);
    EXPECT_NEAR(lit.second, ink.second, 2);
    EXPECT_NEAR(unlit.first, ink.first, 2);
    const double share = (lit.second - lit.first + 1.0) / (ink.second - ink.first + 1.0);
    EXPECT_GT(share, 0.2);
    EXPECT_LT(share, 0.5);
    EXPECT_GT(inked, 200);
    EXPECT_EQ(differing, 0);
  }
}

// Explicit embeddings, overrides and isolates in a word are left out of the
// script: the writer orders each line itself, and the renderer would order
// the text across the lines the writer measured (and, nested deeper than it
// allows, stops drawing with a crash). A word of 4,253 characters mixing
// Hebrew letters with them, at 1080 x 1920 and size 56, is shown in pieces,
// and in no frame is the caption taller than a third.
TEST_F(CaptionScriptsTest, DirectionControlsKeepCaptionsInsideAThird) {
  const std::u32string letters = U"\u05D0\u05D1\u05D2\u05D3\u05D4\u05D5\u05D6\u05D7";
  const std::u32string controls = U"\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069";
  std::u32string word;
  for (std::size_t i = 0; word.size() < 4253; ++i) {
    word += letters[i % letters.size()];
    // A control after every third letter in the first half; all nine after
    // every other letter in the second, nesting ever deeper.
    if (word.size() < 2000 && i % 3 == 2) word += controls[i / 3 % controls.size()];
    if (word.size() >= 2000 && i % 2 == 1) word += controls;
  }
  word.resize(4253);
  std::string utf8;
  for (const char32_t c : word) AppendUtf8(utf8, c);
  RenderRequest job = Job({{utf8, 0, 20000}});
  job.width = 540;  // the script of a 1080 x 1920 job, drawn at half its size
  job.height = 960;
  job.scenes[0].duration_ms = 20000;
  job.caption.size = 56;
  job.caption.position = "bottom";
  const CaptionFontMetrics metrics = Metrics(job);
  const std::string script = build_captions_ass(job, &metrics);
  EXPECT_GE(testing::CaptionTexts(script).size(), 5u);
  for (const char32_t c : controls) {
    std::string control;
    AppendUtf8(control, c);
    EXPECT_EQ(script.find(control), std::string::npos);
  }
  const rb::testing::RgbFrames frames = Draw(job, "20", &metrics, "0x808080", 1);
  ASSERT_GE(frames.count(), 19u);
  for (std::size_t n = 0; n < frames.count(); ++n) {
    SCOPED_TRACE(n);
    const std::vector<DrawnLine> lines = DrawnLines(frames, n, 0x80);
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.back().bottom - lines.front().top + 1, 960 / 3);
  }
}

// The renderer lays each line out left to right: a right-to-left caption
// must still end at its left edge, full stop included, with or without a
// highlight.
TEST_F(CaptionScriptsTest, ArabicFullStopIsDrawnAtTheLeftEnd) {
  struct Row {
    const char* name;
    std::uint32_t per_caption;
    bool highlight;
    const char* animation;
  };
  for (const Row& row : {Row{"a sentence a caption", 0, false, "none"},
                         Row{"one word a caption", 1, true, "none"},
                         Row{"the last word highlighted", 3, true, "none"},
                         Row{"karaoke", 3, true, "karaoke"}}) {
    SCOPED_TRACE(row.name);
    RenderRequest job = Job({{"مرحبا", 0, 100}, {"بالعالم.", 100, 1000}});
    job.caption.font = "Noto Sans Arabic";
    job.caption.size = 600;
    job.caption.words_per_caption = row.per_caption;
    job.caption.highlight_current_word = row.highlight;
    job.caption.highlight_style = "text";
    job.caption.highlight_color = "#FFFFFF";  // the spoken word as bright as the rest
    job.caption.animation = row.animation;
    const rb::testing::RgbFrames frames = Draw(job, "0.5");
    ASSERT_GE(frames.count(), 5u);
    const std::vector<Blob> blobs = Blobs(frames, 3);
    ASSERT_GE(blobs.size(), 2u);
    // The dot: a small blob on the left, in the lower half of the line; on
    // the right, letters a good deal taller than it.
    int tallest = 0, top = kH, bottom = 0;
    for (const Blob& blob : blobs) {
      tallest = std::max(tallest, blob.height);
      top = std::min(top, blob.top);
      bottom = std::max(bottom, blob.top + blob.height);
    }
    const Blob& dot = blobs.front();
    EXPECT_LE(dot.width * 4, tallest);
    EXPECT_LE(dot.height * 4, tallest);
    EXPECT_GE(dot.top, (top + bottom) / 2);
    EXPECT_GT(blobs.back().height, 2 * dot.height);
  }
}

}  // namespace
}  // namespace rb
