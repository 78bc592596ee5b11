// Looks, light effects and title cards through the real ffmpeg: every text
// must run, and where a look has a measurable effect the pixels must show it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "ffmpeg_frames.h"
#include "render/colour.h"
#include "render/graphic_card.h"
#include "render/looks.h"
#include "render_parts.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::Light;
using rb::testing::RgbFrames;
using rb::testing::RunFfmpegOk;
using rb::testing::TempDir;
using rb::testing::TestProgram;

constexpr int kLooksW = 320;
constexpr int kLooksH = 180;
constexpr int kLooksFps = 25;
const std::string kLooksBase =
    "scale=320:180:force_original_aspect_ratio=increase,crop=320:180,fps=25";
const fs::path kFont = fs::path(RB_RUNTIME_DIR) / "fonts" / "DejaVuSans.ttf";

std::vector<std::string> Colour(const std::string& colour, double seconds) {
  return {"-f", "lavfi", "-t", std::to_string(seconds), "-i",
          "color=c=" + colour + ":s=320x180:r=25"};
}

// The inputs with `graph` as the complex filter, its last pad the output.
std::vector<std::string> WithGraph(std::vector<std::string> inputs, const std::string& graph,
                                   double seconds) {
  for (const std::string& a : {std::string("-filter_complex"), graph + ",format=rgb24[vout]",
                               std::string("-map"), std::string("[vout]"), std::string("-t"),
                               std::to_string(seconds)}) {
    inputs.push_back(a);
  }
  return inputs;
}

class LooksFfmpegTest : public ::testing::Test {
 protected:
  void Run(const std::vector<std::string>& args) { RunFfmpegOk(program_.app(), args); }

  void RunToNull(std::vector<std::string> args) {
    for (const char* a : {"-f", "null", "-"}) args.push_back(a);
    Run(args);
  }

  RgbFrames Frames(std::vector<std::string> args, const TempDir& dir) {
    return RgbFrames(program_.app(), std::move(args), kLooksW, kLooksH, dir);
  }

  TestProgram program_;
};

TEST_F(LooksFfmpegTest, EveryCardTemplateRuns) {
  const std::vector<std::string> names = {
      "statement", "stat", "quote", "underline-title", "two-tone", "boxed", "framed", "rise",
      "slide", "drop", "icon-title", "number-label", "list", "rank", "flow", "date", "unknown"};
  for (const fs::path& font : {kFont, fs::path()}) {
    SCOPED_TRACE(font.empty() ? "fontfile=''" : "shipped font");
    // One ffmpeg, one output per template.
    std::vector<std::string> args = Colour("0x0F1116", 1.5);
    for (const std::string& name : names) {
      GraphicCardSpec card;
      card.template_name = name;
      card.text = "It's 50%: \"big\" \\ news";
      const std::string filters =
          graphic_card_filters(card, kLooksW, kLooksH, 1.5, 24, font.string(), "#FFCC00");
      for (const std::string& a : {std::string("-vf"), kLooksBase + "," + filters,
                                   std::string("-f"), std::string("null"), std::string("-")}) {
        args.push_back(a);
      }
    }
    Run(args);
  }
}

TEST_F(LooksFfmpegTest, EveryLightRunsAtBothEnds) {
  for (const char* kind : {"leak", "bloom", "flash", "glitch"}) {
    for (double seconds : {0.3, 1.5}) {
      SCOPED_TRACE(std::string(kind) + " over " + std::to_string(seconds) + " s");
      std::string chain =
          light_in(kLooksBase, Light(kind, 0.8, 400, 1), kLooksW, kLooksH, kLooksFps, seconds);
      chain = light_out(chain, Light(kind, 0.7, 400, 2), kLooksW, kLooksH, kLooksFps, seconds);
      ASSERT_NE(chain, kLooksBase);
      RunToNull(WithGraph(Colour("0x336699", seconds), chain, seconds));
    }
  }
}

TEST_F(LooksFfmpegTest, AtmosphereAndLeakSourceRun) {
  TempDir dir;
  const fs::path clip = dir / "dust.mp4";
  Run({"-y", "-f", "lavfi", "-i", "testsrc2=s=64x36:r=25:d=0.4", "-pix_fmt", "yuv420p",
               clip.string()});
  AtmosLayerSpec atmos;
  atmos.path = clip.string();
  atmos.loop_ms = 400;
  atmos.opacity = 0.5;
  atmos.flip = true;
  std::vector<std::string> inputs = Colour("black", 1.5);
  for (const std::string& a : {std::string("-stream_loop"), std::string("-1"), std::string("-ss"),
                               std::string("0.100"), std::string("-i"), clip.string()}) {
    inputs.push_back(a);
  }
  RunToNull(WithGraph(inputs, atmosphere_overlay(kLooksBase, atmos, 1, kLooksW, kLooksH), 1.5));

  RunToNull({"-filter_complex",
             light_leak_source(0, kLooksW, kLooksH, kLooksFps, 1.5, 0.25, 1.15) + "[vout]", "-map",
             "[vout]"});
}

// ffmpeg puts a gradient point that lies outside its picture somewhere at
// random, so a leak reaching one row too far drew differently on every run.
TEST_F(LooksFfmpegTest, LeakDrawsTheSameFramesEveryTime) {
  TempDir dir;
  const double seconds = 2;
  std::string chain =
      light_in(kLooksBase, Light("leak", 0.9, 200, 0), kLooksW, kLooksH, kLooksFps, seconds);
  chain = light_out(chain, Light("leak", 0.8, 200, 1), kLooksW, kLooksH, kLooksFps, seconds);
  const std::vector<std::string> args = WithGraph(Colour("0x202830", seconds), chain, seconds);
  const RgbFrames first = Frames(args, dir);
  const RgbFrames second = Frames(args, dir);
  ASSERT_EQ(first.count(), 50u);
  ASSERT_EQ(second.count(), first.count());
  for (std::size_t n = 0; n < first.count(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(first.Frame(n) == second.Frame(n));
  }
  // The leak is there to see at both ends and gone in between.
  EXPECT_GT(first.Mean(2), first.Mean(30) + 20);
  EXPECT_GT(first.Mean(49), first.Mean(30) + 20);
}

TEST_F(LooksFfmpegTest, FlashReadsItsStrengthThenEnds) {
  TempDir dir;
  // Hold 0.5 s, then fade out over 0.25 s.
  const std::string chain =
      light_in(kLooksBase, Light("flash", 0.6, 500, 0), kLooksW, kLooksH, kLooksFps, 1.5);
  const RgbFrames frames = Frames(WithGraph(Colour("black", 1.5), chain, 1.5), dir);
  ASSERT_GE(frames.count(), 30u);
  EXPECT_NEAR(frames.Mean(5), 255 * 0.6, 4);  // t = 0.2
  EXPECT_NEAR(frames.Mean(25), 0, 1);         // t = 1.0
}

TEST_F(LooksFfmpegTest, GradeBlendsAtItsStrength) {
  TempDir dir;
  LookSpec look;
  look.grade = "lutrgb=r=negval:g=negval:b=negval";
  struct Row {
    double strength;
    double mean;
  };
  for (const Row& row : {Row{0.5, 127.5}, Row{1, 191}}) {
    SCOPED_TRACE(row.strength);
    look.strength = row.strength;
    const RgbFrames frames =
        Frames(WithGraph(Colour("0x404040", 0.2), apply_grade(kLooksBase, look), 0.2), dir);
    ASSERT_GE(frames.count(), 1u);
    EXPECT_NEAR(frames.Mean(0), row.mean, 2.5);
  }
}

TEST_F(LooksFfmpegTest, BoxedCardShowsTheAccentAfterItsDelay) {
  TempDir dir;
  GraphicCardSpec card;
  card.template_name = "boxed";
  card.text = "I";
  card.accent_color = "#FF0000";
  const std::string background = card_background(card, "#FF0000");
  ASSERT_EQ(background, "0x1C1116");
  // Box 57 x 50 around the middle (131.5 ... 188.5, 65 ... 115), shown from
  // 0.3 x 0.5 = 0.15 s; the letter stays near x = 160.
  const std::string filters =
      graphic_card_filters(card, kLooksW, kLooksH, 1.5, 20, kFont.string(), "gold");
  const RgbFrames frames =
      Frames(WithGraph(Colour(background, 0.6), kLooksBase + "," + filters, 0.6), dir);
  ASSERT_GE(frames.count(), 10u);
  EXPECT_NEAR(frames.At(0, 140, 72, 0), 0x1C, 6);
  EXPECT_NEAR(frames.At(0, 140, 72, 1), 0x11, 6);
  EXPECT_NEAR(frames.At(10, 140, 72, 0), 255, 6);  // t = 0.4
  EXPECT_NEAR(frames.At(10, 140, 72, 1), 0, 6);
  EXPECT_NEAR(frames.At(10, 140, 72, 2), 0, 6);
  // Outside the box the background stays.
  EXPECT_NEAR(frames.At(10, 20, 20, 0), 0x1C, 6);
}

}  // namespace
}  // namespace rb
